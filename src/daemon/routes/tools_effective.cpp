#include "daemon/routes/tools_effective.hpp"

#include <set>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "config/model_groups.hpp"
#include "config/request_options.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/permissions/policy_name_evaluator.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tool_registry/catalog_projection.hpp"
#include "daemon/tool_registry/exposure_plan.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tools/flag_tools.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"

namespace ow::daemon::routes {

namespace {

using Governing = std::expected<GoverningModel, ToolsEffectiveError>;

ToolsEffectiveError unresolvable(const std::string& facet, const std::string& pin, std::string reason) {
  return ToolsEffectiveError{ToolsEffectiveError::UnresolvableFacetModel{facet, pin, std::move(reason)}};
}

std::string missing_from_models(const std::string& key) {
  return "model '" + key + "' resolved but is missing from the config models map";
}

struct ToolsEffectiveQuery {
  std::optional<std::string> facet;
};
constexpr std::array<QueryField<ToolsEffectiveQuery>, 1> kQueryFields{{{"facet", &ToolsEffectiveQuery::facet}}};

httpd::Response error_response(const ToolsEffectiveError& error) {
  const core::ErrorBody body{std::string(error.code()), error.message(), std::nullopt};
  return httpd::Response::json(error.status(), rl::to_json(body));
}

std::vector<std::string> as_list(const std::set<std::string, std::less<>>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

int ToolsEffectiveError::status() const { return std::holds_alternative<Internal>(v) ? 500 : 422; }

std::string_view ToolsEffectiveError::code() const {
  if (std::holds_alternative<UnknownFacet>(v)) return "unknown_facet";
  if (std::holds_alternative<UnresolvableFacetModel>(v)) return "unresolvable_facet_model";
  return "internal_error";
}

std::string ToolsEffectiveError::message() const {
  if (const auto* unknown = std::get_if<UnknownFacet>(&v)) return "facet '" + unknown->name + "' is not registered";
  if (const auto* pin = std::get_if<UnresolvableFacetModel>(&v))
    return "facet '" + pin->facet + "' pins model '" + pin->pin +
           "', which cannot be resolved in the current configuration: " + pin->reason;
  return std::get<Internal>(v).message;
}

Governing governing_model_for_facet(const std::optional<std::string>& pin, const std::string& active_model,
                                    const config::Config& config, const model_routing::ModelRoutingCatalog& routing,
                                    const std::string& facet) {
  if (!pin) {
    const auto it = config.models.find(active_model);
    if (it == config.models.end())
      return Governing(std::unexpect, ToolsEffectiveError{ToolsEffectiveError::Internal{
                                          "active model '" + active_model + "' is not present in the config models map"}});
    return GoverningModel{active_model, it->second, std::nullopt};
  }
  if (config::parse_group_reference(*pin)) {
    auto selection = model_routing::resolve_consumer_selection(routing, config, *pin);
    if (!selection) return Governing(std::unexpect, unresolvable(facet, *pin, std::move(selection.error())));
    const std::string& key = selection->model.name;
    const auto it = config.models.find(key);
    if (it == config.models.end()) return Governing(std::unexpect, unresolvable(facet, *pin, missing_from_models(key)));
    const config::ParsedSelector routed{core::InferenceBehavior::make(key), selection->model.parsed.options};
    return GoverningModel{key, it->second, routed.to_canonical_string()};
  }
  auto resolved = config::resolve_qualified_model(*pin, config);
  if (!resolved) return Governing(std::unexpect, unresolvable(facet, *pin, resolved.error().display()));
  const auto it = config.models.find(resolved->name);
  if (it == config.models.end())
    return Governing(std::unexpect, unresolvable(facet, *pin, missing_from_models(resolved->name)));
  auto parsed = config::parse_selector(*pin, config::request_option_capabilities_for_model(config, it->second));
  if (!parsed)
    return Governing(std::unexpect, ToolsEffectiveError{ToolsEffectiveError::Internal{
                                        "facet '" + facet + "' model pin '" + *pin +
                                        "' could not be rendered: " + parsed.error().display()}});
  return GoverningModel{resolved->name, it->second, parsed->to_canonical_string()};
}

httpd::Task<httpd::Response> tools_effective(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  auto query = extract_query(request, kQueryFields);
  if (!query) co_return std::move(query.error());

  // Every input is a snapshot or a copy taken under a short lock; nothing here is written back.
  const std::shared_ptr<const services::FacetRegistry> facets = state->services.facet_registry.load();
  const std::string facet_name = query->facet ? *query->facet : state->session.active_facet.get();
  std::optional<services::FacetDefinition> facet = facets ? facets->get(facet_name) : std::nullopt;
  if (!facet) co_return error_response(ToolsEffectiveError{ToolsEffectiveError::UnknownFacet{facet_name}});

  const std::shared_ptr<const config::EffectiveConfig> config = state->models.config.load();
  const std::string active_model = state->models.active_model.get().model;
  const std::shared_ptr<const model_routing::ModelRoutingCatalog> routing =
      model_routing::ModelRoutingCatalog::of(state->models.routing_catalog.load());
  auto governing = governing_model_for_facet(facet->model, active_model, config->config, *routing, facet_name);
  if (!governing) co_return error_response(governing.error());
  // The copy only: a model whose provider cannot defer tools is planned with eager loading.
  (void)provider_setup::apply_capability_downgrade(governing->model_config, config->config);

  const std::shared_ptr<const core::PermissionEvaluator> permissions =
      permissions::policy_name_evaluator(state->permission_state.slots.policy->load());
  const std::set<std::string> revealed_tools =
      state->session.session_state.with([](const core::DurableSessionState& s) { return s.revealed_tools; });
  const core::RevealedNames revealed(revealed_tools.begin(), revealed_tools.end());

  // Each definition is awaited in turn on this request's task.
  const tool_registry::ToolDefinitionMap definitions =
      co_await tool_registry::tool_definitions(state->services.tool_registry.load());

  std::set<std::string, std::less<>> extra_tools;
  std::set<std::string, std::less<>> extra_undeferred;
  if (const std::shared_ptr<const services::SkillRegistry> skills = state->services.skill_registry.load()) {
    if (auto exposure = templating::model_skill_exposure(*facet, skills.get(), *permissions,
                                                         skill_registry::compile_skill_access)) {
      extra_tools.insert(exposure->extra_tools.begin(), exposure->extra_tools.end());
      extra_undeferred.insert(exposure->extra_undeferred_tools.begin(), exposure->extra_undeferred_tools.end());
    }
  }
  const std::shared_ptr<const core::ToolMap> tools = state->services.tool_registry.load();
  tools::scratch::insert_automatic_scratch_extras(extra_tools, *tools, facet->effective_tools);
  tools::insert_conversation_update_extra(extra_tools, extra_undeferred, *tools, facet->effective_tools);

  const tool_registry::FacetToolSelection selection{facet->effective_tools, facet->undeferred_tools};
  const core::ToolExposureConfig exposure_config = tool_registry::exposure_config(config->config);
  const std::vector<std::string> extra_allowed = as_list(extra_tools);
  const std::vector<std::string> extra_undeferred_list = as_list(extra_undeferred);
  const tool_registry::ExposurePlanInputs inputs{selection,
                                                 governing->model_config.tool_loading,
                                                 permissions.get(),
                                                 revealed,
                                                 definitions,
                                                 exposure_config,
                                                 std::nullopt,
                                                 extra_allowed,
                                                 extra_undeferred_list};
  core::ToolsEffectiveResponse response;
  response.facet = facet_name;
  response.model = std::move(governing->model);
  response.model_selection = std::move(governing->model_selection);
  response.plan = tool_registry::build_exposure_plan(inputs);
  co_return httpd::Response::json(200, rl::to_json(response));
}

void describe_tools_effective(OperationDescription& operation) {
  operation.members["summary"] =
      "Inspect the resolved tool exposure plan for a facet. Without `?facet=`\n"
      "this reports the active facet. A named facet's plan is computed against\n"
      "the model a switch to that facet would activate (its `ostrawind.model`\n"
      "pin when present, otherwise the active model). The call never mutates\n"
      "the active facet or model slots and does not acquire the turn slot.";
  operation.members["parameters"] =
      boost::json::array{optional_query_text("facet", "Facet to inspect. Defaults to the active facet.")};
  add_json_response(operation, "200", "Resolved exposure plan for the selected facet.",
                    rl::ops_of<core::ToolsEffectiveResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "422", "Unknown facet, or a facet model pin that cannot be resolved.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Internal resolution error.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
