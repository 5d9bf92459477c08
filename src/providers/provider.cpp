#include "providers/provider.hpp"

#include <ctime>

#include <fmt/format.h>

#include "base/random.hpp"
#include "core/options/text_quote.hpp"
#include "providers/bounds.hpp"
#include "rt/clock.hpp"

namespace ow::providers {

ProviderError other_error(std::string code, std::string message) {
  return ProviderError{core::ProviderError::Other{std::move(code), std::move(message)}};
}

EphemeralId EphemeralId::generate() {
  const auto utc = std::chrono::time_point_cast<std::chrono::milliseconds>(rt::current_clock().utc_now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(utc);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const auto offset = std::chrono::seconds(local.tm_gmtoff);
  std::uint8_t bytes[3];
  base::fill_random(bytes);
  return generate_with(std::chrono::sys_time<std::chrono::milliseconds>(utc.time_since_epoch() + offset), bytes[0],
                       bytes[1], bytes[2]);
}

EphemeralId EphemeralId::generate_with(std::chrono::sys_time<std::chrono::milliseconds> local, std::uint8_t a,
                                       std::uint8_t b, std::uint8_t c) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> time(local - day);
  return EphemeralId(fmt::format("eph-{:04}{:02}{:02}_{:02}{:02}{:02}{:03}_{:02x}{:02x}{:02x}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count(),
                                 time.subseconds().count(), a, b, c));
}

TurnRequest TurnRequest::make(std::vector<core::Message> messages, config::ModelConfig model,
                              std::optional<std::string> catalog_model_name) {
  TurnRequest r;
  r.resolved_selection = core::ResolvedSelectionV1{model.name, std::nullopt, {}, std::nullopt};
  r.messages = std::move(messages);
  r.model = std::move(model);
  r.catalog_model_name = std::move(catalog_model_name);
  return r;
}

void TurnRequest::set_turn_identity(ProviderTurnIdentity identity) { turn_identity = std::move(identity); }

void TurnRequest::set_resolved_selection(core::ResolvedSelectionV1 selection) {
  selection_route = selection.copilot;
  resolved_selection = std::move(selection);
}

void TurnRequest::force_tool_choice(core::ToolChoice choice) {
  tool_choice = std::move(choice);
  reasoning_effort.reset();
  if (resolved_selection) resolved_selection->effective_options = {};
  selection_effort.reset();
}

NativeCompactionRequest NativeCompactionRequest::responses_trigger_v1(TurnRequest request) {
  auto context = request.native_compaction_context;
  return {std::move(request), std::move(context), NativeCompactionProtocol::responses_trigger_v1};
}

ProviderRequestDiagnostics ProviderRequestDiagnostics::unsupported(std::string provider_family) {
  ProviderRequestDiagnostics d;
  d.provider_family = std::move(provider_family);
  d.collection_status = RequestDiagnosticsCollectionStatus::unsupported;
  return d;
}

Task<std::expected<NativeCompactionResult, ProviderError>> Provider::native_compact(NativeCompactionRequest) {
  co_return std::unexpected(other_error("native_compaction_unsupported",
                                        "this provider does not support the requested native compaction protocol"));
}

ProviderRequestDiagnostics Provider::request_diagnostics(const TurnRequest&) const {
  return ProviderRequestDiagnostics::unsupported("unsupported");
}

std::optional<std::vector<core::TestRuleStat>> Provider::test_rule_stats() const { return std::nullopt; }

Task<std::expected<std::vector<std::string>, ProviderError>> Provider::list_models() {
  co_return std::unexpected(other_error("list_models_unsupported", "this provider does not support model catalog listing"));
}

Task<std::expected<DiscoveredCatalogListing, ProviderError>> Provider::discover_model_catalog() {
  co_return std::unexpected(
      other_error("model_catalog_unsupported", "this provider does not support dynamic model catalog discovery"));
}

Task<std::expected<std::optional<std::string>, ProviderError>> Provider::verified_account_login() {
  co_return std::optional<std::string>{};
}

Task<WarmOutcome> Provider::warm_prompt_cache(std::shared_ptr<const TurnRequest>) {
  co_return std::unexpected(
      other_error("cache_warming_unsupported", "this provider family does not support prompt cache warming"));
}

Task<void> Provider::shutdown() { co_return; }

std::expected<void, ProviderError> check_thinking_disable_supported(const TurnRequest& request) {
  if (!request.reasoning_effort || !request.reasoning_effort->is_none_level()) return {};
  const auto* thinking = request.model.reasoning ? request.model.reasoning->thinking() : nullptr;
  if (!thinking || !thinking->can_disable) return {};
  return std::unexpected(other_error(
      "thinking_disable_unsupported",
      fmt::format("model {} has Thinking reasoning (can_disable: true) but this adapter has no wire-level "
                  "thinking-disable mechanism; reasoning cannot be disabled",
                  request.model.provider_name)));
}

std::string bound_refusal_reason(std::string_view reason) { return std::string(first_chars(reason, 200)); }

}  // namespace ow::providers
