#include "daemon/routes/operation_parts.hpp"

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "daemon/routes/api_doc.hpp"

namespace ow::daemon::routes {

boost::json::object json_response(OperationDescription& operation, std::string_view description,
                                  const rl::TypeOps& type) {
  operation.schemas.push_back(&type);
  rl::SchemaGen gen(rl::Dialect::openapi);
  boost::json::object media{{"schema", gen.ref_or_inline(type)}};
  return boost::json::object{{"description", description},
                             {"content", boost::json::object{{"application/json", std::move(media)}}}};
}

void add_json_array_response(OperationDescription& operation, std::string_view status, std::string_view description,
                             const rl::TypeOps& item) {
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  boost::json::object schema{{"type", "array"}, {"items", rl::SchemaGen(rl::Dialect::openapi).ref(item.schema_name())}};
  boost::json::object content{{"application/json", boost::json::object{{"schema", std::move(schema)}}}};
  responses.as_object()[status] = boost::json::object{{"description", description}, {"content", std::move(content)}};
  operation.schemas.push_back(&item);
}

boost::json::object optional_query_text(std::string_view name, std::string_view description) {
  return boost::json::object{{"name", name},
                             {"in", "query"},
                             {"description", description},
                             {"required", false},
                             {"schema", boost::json::object{{"type", "string"}}}};
}

}  // namespace ow::daemon::routes
