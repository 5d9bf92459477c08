// POST /prompt: a prompt of the developer's starts a turn (or is refused); the model's output
// streams over /events, never in this answer.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/prompt_submission.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {

httpd::Task<httpd::Response> prompt(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  OW_CO_TRY_OR(auto parsed, co_await read_json<core::PromptRequest>(request, kPromptBodyLimit), std::move(error));
  PromptRouteServices services = PromptRouteServices::production();
  co_return co_await submit_prompt(std::move(state), std::move(parsed), std::move(services));
}

void describe_prompt(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "", rl::ops_of<core::PromptRequest>());
  body.erase("description");
  body["required"] = true;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "202", "Prompt accepted; model output streams via /events.",
                    rl::ops_of<core::PromptAccepted>());
  add_json_response(operation, "409",
                    "Slash command rejected while busy (unsupported_busy_command) or pending input queue is full "
                    "(turn_input_queue_full). When the turn slot is held for a normal prompt, the daemon auto-queues "
                    "and returns 202 instead.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "422",
                    "The active facet is not registered, or the prompt content is empty or all whitespace "
                    "(empty_prompt_content).",
                    rl::ops_of<core::ErrorBody>());
  // One answer per status: the second 422 is the one the document keeps.
  add_json_response(operation, "422", "A pre-user-prompt hook denied the prompt before it was enqueued.",
                    rl::ops_of<core::PreUserPromptDenied>());
  add_json_response(operation, "500", "Internal error starting the provider turn.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
