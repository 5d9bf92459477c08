#include "fenrock/api/api_doc.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <boost/json.hpp>

#include "base/record/json_tree.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/state/public_history.hpp"
#include "fenrock/api/bodies.hpp"
#include "fenrock/api/route_table.hpp"
#include "fenrock/wire/fleet.hpp"
#include "fenrock/wire/services.hpp"

namespace ow::fenrock::api {

namespace json = boost::json;

namespace {

json::value literal(std::string_view text) { return rl::dom_from_node(rl::parse_json_text(text).value().root()); }

json::value reference(const rl::TypeOps& type) {
  return json::object{{"$ref", "#/components/schemas/" + std::string(type.schema_name())}};
}

json::value json_content(json::value schema) {
  return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

json::value parameter_object(const Parameter& p) {
  json::object o{{"name", p.name}, {"in", p.in}};
  if (!p.description.empty()) o["description"] = p.description;
  o["required"] = p.required;
  o["schema"] = literal(p.schema_json);
  return o;
}

json::value operation_object(const Operation& op) {
  json::array tags;
  for (auto t : op.tags) tags.emplace_back(t);
  json::object o{{"tags", std::move(tags)}};
  if (!op.summary.empty()) o["summary"] = op.summary;
  if (!op.description.empty()) o["description"] = op.description;
  o["operationId"] = op.operation_id;
  if (!op.parameters.empty()) {
    json::array params;
    for (const auto& p : op.parameters) params.push_back(parameter_object(p));
    o["parameters"] = std::move(params);
  }
  if (op.request_body)
    o["requestBody"] = json::object{{"content", json_content(reference(op.request_body()))}, {"required", true}};
  std::vector<const Response*> by_status;
  for (const auto& r : op.responses) by_status.push_back(&r);
  std::stable_sort(by_status.begin(), by_status.end(), [](auto* a, auto* b) { return a->status < b->status; });
  json::object responses;
  for (const Response* r : by_status) {
    json::object answer{{"description", r->description}};
    if (r->body) {
      json::value schema = reference(r->body());
      if (r->array_of_body) schema = json::object{{"type", "array"}, {"items", std::move(schema)}};
      answer["content"] = json_content(std::move(schema));
    }
    responses[r->status] = std::move(answer);
  }
  o["responses"] = std::move(responses);
  return o;
}

template <class... T>
std::vector<const rl::TypeOps*> types() {
  return {&rl::ops_of<T>()...};
}

// The registered schemas, grouped as the API's modules own them; what each refers to joins it.
std::vector<const rl::TypeOps*> registered_schemas() {
  std::vector<const rl::TypeOps*> all;
  for (auto group : {
           types<HealthResponse, VersionResponse, UnauthorizedResponse, ForbiddenResponse,
                 ServiceUnavailableResponse>(),
           types<CreateConfigurationRequest, UpdateConfigurationRequest, ConfigurationResponse,
                 ConfigurationDetailResponse, ValidationErrorResponse, ConflictErrorResponse>(),
           types<RegisterProjectRequest, UpdateProjectRequest, HookStatus, ProjectResponse, ProjectListResponse,
                 ProjectCapabilitiesDefaults, ProjectCapabilitiesResponse, ConfigurationUnavailableResponse>(),
           types<CreateSessionRequest, SessionResponse, TransitionResponse, ServiceCredentialAuditEntry,
                 SessionListResponse>(),
           types<wire::ServicesIdentityResponse, wire::ServicesCapabilitiesResponse,
                 wire::ServicesReadinessResponse>(),
           types<wire::FleetAvailabilityV1, wire::FleetCatalogPageV1, wire::FleetCatalogV1, wire::FleetErrorV1,
                 wire::FleetEventV1, wire::FleetEventsV1, wire::FleetFreshnessV1, wire::FleetHistoryResponseV1,
                 wire::FleetProjectV1, wire::FleetSessionV1>(),
           types<core::PublicAttachmentChunkV1, core::PublicHistoryPageV1>(),
       })
    all.insert(all.end(), group.begin(), group.end());
  // Then what the operations name; already present, so the set does not change.
  for (const Operation& op : route_table()) {
    if (op.request_body) all.push_back(&op.request_body());
    for (const auto& r : op.responses)
      if (r.body) all.push_back(&r.body());
  }
  return all;
}

constexpr std::array<std::string_view, 4> kMethodOrder = {"get", "put", "post", "delete"};

}  // namespace

json::value FenrockApiDoc::openapi() {
  std::map<std::string_view, std::vector<const Operation*>> by_path;   // byte order of the path text
  for (const Operation& op : route_table()) by_path[op.path].push_back(&op);
  json::object paths;
  for (const auto& [path, ops] : by_path) {
    json::object item;
    for (std::string_view method : kMethodOrder)
      for (const Operation* op : ops)
        if (op->method == method) item[method] = operation_object(*op);
    paths[path] = std::move(item);
  }
  const std::vector<const rl::TypeOps*> schemas = registered_schemas();
  json::object doc{
      {"openapi", "3.1.0"},
      {"info", json::object{{"title", "Ostrawind Fenrock API"}, {"description", ""}, {"version", "0.0.0"}}},
  };
  doc["paths"] = std::move(paths);
  doc["components"] = rl::openapi_components(schemas);
  return doc;
}

}  // namespace ow::fenrock::api
