#include "daemon/routes/api_doc.hpp"

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::daemon::routes {
namespace json = boost::json;

namespace {

// The document's method keys, in the generator's order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMethods = {{
    {"GET", "get"},
    {"POST", "post"},
    {"PUT", "put"},
    {"DELETE", "delete"},
    {"OPTIONS", "options"},
    {"HEAD", "head"},
    {"PATCH", "patch"},
    {"TRACE", "trace"},
}};

std::size_t method_index(const RouteDeclaration& route) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i].first == route.method) return i;
  throw std::logic_error("route declared with an unknown method: " + std::string(route.method) + " " +
                         std::string(route.path));
}

// Responses keyed by status in ascending order, whatever order a description added them in.
void sort_responses(json::object& operation) {
  auto* responses = operation.if_contains("responses");
  if (responses == nullptr || !responses->is_object()) return;
  std::map<std::string, json::value, std::less<>> by_status;
  for (auto& [status, response] : responses->as_object()) by_status[std::string(status)] = std::move(response);
  json::object sorted;
  for (auto& [status, response] : by_status) sorted[status] = std::move(response);
  *responses = std::move(sorted);
}

json::object operation_of(const RouteDeclaration& route, std::vector<const rl::TypeOps*>& schemas) {
  json::object operation;
  operation["tags"] = json::array{json::string(kDaemonTag)};
  operation["operationId"] = route.operation_id;
  if (route.describe) {
    OperationDescription description;
    route.describe(description);
    for (auto& [key, value] : description.members) operation[key] = std::move(value);
    sort_responses(operation);
    schemas.insert(schemas.end(), description.schemas.begin(), description.schemas.end());
  }
  return operation;
}

}  // namespace

void add_json_response(OperationDescription& operation, std::string_view status, std::string_view description,
                       const rl::TypeOps& body) {
  json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = json::object{};
  json::value schema = rl::SchemaGen(rl::Dialect::openapi).ref(body.schema_name());
  json::object content{{"application/json", json::object{{"schema", std::move(schema)}}}};
  responses.as_object()[status] = json::object{{"description", description}, {"content", std::move(content)}};
  operation.schemas.push_back(&body);
}

namespace {

// The frame: the information block, empty paths and components, the tag.
json::object document_frame() {
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = json::object{{"title", "ostrawind daemon"},
                             {"version", "0.1.0"},
                             {"description", "Per-session daemon HTTP + SSE API."}};
  doc["paths"] = json::object{};
  doc["components"] = json::object{{"schemas", json::object{}}};
  doc["tags"] = json::array{json::object{{"name", kDaemonTag}, {"description", "Daemon lifecycle and event stream."}}};
  return doc;
}

}  // namespace

json::object api_doc_openapi() {
  json::object doc = document_frame();
  doc["components"] = rl::openapi_components(base_component_types());
  return doc;
}

ApiRouter api_router(std::span<const RouteDeclaration> routes) {
  json::object doc = document_frame();
  // Paths in ascending order of their text; in each path item the methods in the generator's order.
  std::map<std::string, std::array<std::optional<json::object>, kMethods.size()>, std::less<>> paths;
  // The base types first, then what each operation refers to: one generation for the whole set.
  const auto base = base_component_types();
  std::vector<const rl::TypeOps*> schemas(base.begin(), base.end());
  for (const RouteDeclaration& route : routes) {
    auto& item = paths[std::string(route.path)];
    item[method_index(route)] = operation_of(route, schemas);
  }
  json::object& out = doc["paths"].as_object();
  for (auto& [path, item] : paths) {
    json::object methods;
    for (std::size_t i = 0; i < item.size(); ++i)
      if (item[i]) methods[kMethods[i].second] = std::move(*item[i]);
    out[path] = std::move(methods);
  }
  doc["components"] = rl::openapi_components(schemas);
  return ApiRouter{routes, std::move(doc)};
}

ApiRouter api_router() { return api_router(declared_routes()); }

json::value full_openapi_spec() { return std::move(api_router().document); }

}  // namespace ow::daemon::routes
