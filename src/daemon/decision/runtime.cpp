#include "daemon/decision/runtime.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "build_settings/build_settings.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/decision/system_one.hpp"

namespace ow::daemon::decision {

namespace {

using Known = core::DecisionErrorCodeV1::Known;

std::string without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::string typesafe_endpoint() {
  return without_trailing_slashes(build_settings::decision_typesafe_url()) + std::string(kSystemOnePath);
}

namespace typesafe {
DecisionBackendSettings backend_settings(const config::DecisionBackendConfig& backend) {
  return DecisionBackendSettings{{}, backend.key.value_or(""), backend.model.value_or(std::string(kTypesafeDefaultModel)),
                                 typesafe_endpoint()};
}
}  // namespace typesafe

namespace system_one {
std::expected<DecisionBackendSettings, std::string> endpoint_url(const config::DecisionBackendConfig& backend) {
  const std::string_view base = backend.base_url ? base::trim_unicode_whitespace(*backend.base_url) : std::string_view();
  if (base.empty())
    return std::unexpected(std::string(
        "the `systemone` family requires `base_url` \u2014 set `base_url` to the origin before `/v1`; the endpoint "
        "appends `/v1/systemone`, for example `https://decisions.example.com`"));
  OW_TRY(config::validate_systemone_base_url(base));
  return DecisionBackendSettings{{}, backend.key.value_or(""), backend.model.value_or(""),
                                 without_trailing_slashes(base) + std::string(kSystemOnePath)};
}
}  // namespace system_one

ActiveDecisionBackend resolve_active_backend(const config::Config& config,
                                             const std::optional<std::string>& typesafe_endpoint_override) {
  if (!config.integrations || !config.integrations->decisions) return {ActiveDecisionBackend::NotConfigured{}};
  const config::DecisionIntegrationConfig& decisions = *config.integrations->decisions;
  if (!decisions.active) return {ActiveDecisionBackend::NotConfigured{}};
  const std::string name(base::trim_unicode_whitespace(*decisions.active));
  if (name.empty()) return {ActiveDecisionBackend::NotConfigured{}};
  const auto found = decisions.backends.find(name);
  if (found == decisions.backends.end()) return {ActiveDecisionBackend::NotConfigured{}};
  const config::DecisionBackendConfig& backend = found->second;
  if (backend.type == "typesafe") {
    DecisionBackendSettings settings = typesafe::backend_settings(backend);
    settings.instance = name;
    if (typesafe_endpoint_override) settings.override_endpoint(*typesafe_endpoint_override);
    return {ActiveDecisionBackend::Typesafe{std::move(settings)}};
  }
  if (backend.type == "systemone") {
    auto settings = system_one::endpoint_url(backend);
    if (!settings)
      return {ActiveDecisionBackend::Misconfigured{fmt::format("active decision backend {} has an unusable `base_url`: {}",
                                                               core::debug_quote(name), settings.error())}};
    settings->instance = name;
    return {ActiveDecisionBackend::SystemOne{std::move(*settings)}};
  }
  return {ActiveDecisionBackend::Misconfigured{
      fmt::format("active decision backend {} has type {}, which is not implemented; v1 supports `typesafe` and `systemone`",
                  core::debug_quote(name), core::debug_quote(backend.type))}};
}

bool decision_backend_configured(const config::Config& config) {
  return !std::holds_alternative<ActiveDecisionBackend::NotConfigured>(resolve_active_backend(config, std::nullopt).v);
}

DecisionFailure unconfigured_failure() {
  return DecisionFailure::of(Known::not_configured,
                             "no active decision backend is configured; set integrations.decisions.active to exactly one "
                             "configured backend (v1 supports the `typesafe` and `systemone` backend types)");
}

DecisionTransportContext transport_context(const AdmittedDecisionBackend& admitted) {
  using Policy = core::DecisionDistributionTolerancePolicyV1;
  if (const auto* t = std::get_if<ActiveDecisionBackend::Typesafe>(&admitted.backend)) {
    return DecisionTransportContext{Policy{Policy::Strict{}}, "typesafe", t->settings.instance, t->settings.model,
                                    t->settings.endpoint, t->settings.key, DecisionBackendLimits{16, 32, 10, 65536}};
  }
  const auto& s = std::get<ActiveDecisionBackend::SystemOne>(admitted.backend);
  return DecisionTransportContext{Policy{Policy::FixedDecimal{4}}, "systemone", s.settings.instance, s.settings.model,
                                  s.settings.endpoint, s.settings.key, DecisionBackendLimits{16, 32, 32, 65536}};
}

DecisionRuntime DecisionRuntime::from_config_snapshot(std::shared_ptr<const config::EffectiveConfig> config,
                                                      const web::TrustRoots& trust_store) {
  return DecisionRuntime{std::nullopt, [config = std::move(config)] { return config; },
                         std::make_shared<rt::Snapshot<httpc::Client>>(web::default_web_http_client(trust_store))};
}

std::expected<std::variant<AdmittedDecisionBackend, NotConfiguredBackend>, DecisionFailure> DecisionRuntime::admit() const {
  const std::shared_ptr<const config::EffectiveConfig> config = config_slot ? config_slot() : nullptr;
  std::shared_ptr<const httpc::Client> client = client_slot ? client_slot->load() : nullptr;
  if (!config) return NotConfiguredBackend{};
  ActiveDecisionBackend active = resolve_active_backend(config->config, typesafe_endpoint_override);
  const bool send_header = config->config.send_session_header();
  if (auto* t = std::get_if<ActiveDecisionBackend::Typesafe>(&active.v))
    return AdmittedDecisionBackend{std::move(*t), std::move(client), send_header};
  if (auto* s = std::get_if<ActiveDecisionBackend::SystemOne>(&active.v))
    return AdmittedDecisionBackend{std::move(*s), std::move(client), send_header};
  if (auto* m = std::get_if<ActiveDecisionBackend::Misconfigured>(&active.v))
    return std::unexpected(DecisionFailure::of(Known::invalid_configuration, std::move(m->message)));
  return NotConfiguredBackend{};
}

rt::Task<std::expected<core::DecisionResponseV1, DecisionFailure>> DecisionRuntime::evaluate(
    core::DecisionRequestV1 request, Budget budget, std::string conversation_id) const {
  OW_CO_TRY(auto admitted, admit());
  if (std::holds_alternative<NotConfiguredBackend>(admitted)) co_return std::unexpected(unconfigured_failure());
  AdmittedDecisionBackend backend = std::move(std::get<AdmittedDecisionBackend>(admitted));
  if (!backend.client) co_return std::unexpected(DecisionFailure::of(Known::internal, "no HTTP client is available"));
  const DecisionTransportContext context = transport_context(backend);
  OW_CO_TRY(std::ignore, preflight(request, context.limits));
  if (budget <= Budget::zero()) co_return std::unexpected(budget_expired_failure(context));
  OW_CO_TRY(auto body, system_one::encode_request(request, context.model));
  OW_CO_TRY(auto response, co_await send_request(context, backend.client, boost::json::serialize(body), budget,
                                        backend.send_session_header, std::move(conversation_id)));
  OW_CO_TRY(auto bytes, co_await read_bounded_body(context, std::move(response), budget));
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(bytes, ec);
  if (ec)
    co_return std::unexpected(malformed_body(
        context, sanitize_upstream_message(fmt::format("{} response body was not valid JSON: {}", context.provider, ec.message()))));
  co_return system_one::decode_response(request, context.provider, context.instance, context.model,
                                        context.tolerance_policy, parsed);
}

}  // namespace ow::daemon::decision
