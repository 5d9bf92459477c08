// POST /interrogative/{id}/respond: reads the answer and hands it to the respond steps.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/interrogative_respond.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> interrogative_respond(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  std::string id;
  if (auto it = request.params.find("id"); it != request.params.end()) id = it->second;
  OW_CO_TRY_OR(auto parsed, co_await read_json<core::InterrogativeResponseRequest>(request), std::move(error));
  co_return co_await interrogative::respond_to_interrogative(std::move(state), std::move(id), std::move(parsed));
}

void describe_interrogative_respond(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{boost::json::object{{"name", "id"},
                                                                           {"in", "path"},
                                                                           {"description", "Interrogative ID"},
                                                                           {"required", true},
                                                                           {"schema", boost::json::object{{"type", "string"}}}}};
  boost::json::object body = json_response(operation, "", rl::ops_of<core::InterrogativeResponseRequest>());
  body.erase("description");
  body["required"] = true;
  operation.members["requestBody"] = std::move(body);
  boost::json::object& responses = operation.members["responses"].is_object()
                                       ? operation.members["responses"].as_object()
                                       : operation.members["responses"].emplace_object();
  responses["200"] = boost::json::object{{"description", "Response accepted. Correlated requests include an operation result."}};
  add_json_response(operation, "400", "Response kind is invalid for the pending interrogative.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "No pending interrogative with that ID.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "The correlated operation payload conflicts with a prior request.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "410", "The correlated operation window has expired.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace ow::daemon::routes
