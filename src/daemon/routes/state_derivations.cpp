#include "daemon/routes/state_derivations.hpp"

#include <algorithm>
#include <array>

#include "daemon/agent_loop/stream_attempt/pre_send_guards.hpp"
#include "daemon/usage/usage_accounting.hpp"

namespace ow::daemon::routes {

namespace {
using M = core::Message;
}  // namespace

bool state_env_allowed(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kExact = {"HOME", "USER", "LOGNAME", "PATH", "SHELL",
                                                             "LANG", "TERM", "TZ",      "TMPDIR"};
  if (std::find(kExact.begin(), kExact.end(), name) != kExact.end()) return true;
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

LatestTextAndSummary extract_latest_text_and_summary(std::span<const core::Message> log) {
  LatestTextAndSummary out;
  for (std::size_t i = log.size(); i-- > 0;) {
    const auto& v = log[i].value;
    if (std::holds_alternative<M::NativeCompactionBoundaryV1>(v) || std::holds_alternative<M::PortableContextTransitionV1>(v))
      break;
    if (const auto* a = std::get_if<M::Assistant>(&v); a && !out.most_recent_assistant_text) {
      std::string text;
      for (const auto& block : a->blocks)
        if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) text += t->text;
      if (!text.empty()) out.most_recent_assistant_text = std::move(text);
    } else if (const auto* f = std::get_if<M::CompactionFencepost>(&v); f && !out.latest_compaction_summary) {
      out.latest_compaction_summary = f->summary;
    }
    if (out.most_recent_assistant_text && out.latest_compaction_summary) break;
  }
  return out;
}

std::optional<core::NativeContextStateV1> native_context_state(std::span<const core::Message> log) {
  const std::optional<agent_loop::NativeOccupancy> occupancy = agent_loop::native_occupancy(log);
  if (!occupancy) return std::nullopt;
  const M::NativeCompactionBoundaryV1* boundary = nullptr;
  for (std::size_t i = log.size(); i-- > 0 && !boundary;)
    if (const auto* b = std::get_if<M::NativeCompactionBoundaryV1>(&log[i].value);
        b && b->boundary.compaction_id == occupancy->boundary_id)
      boundary = b;
  if (!boundary) return std::nullopt;
  core::NativeContextStateV1 out;
  out.boundary_id = boundary->boundary.compaction_id;
  out.emitted_at = boundary->boundary.emitted_at;
  out.protocol = boundary->boundary.protocol;
  out.compaction_usage = boundary->boundary.usage;
  using Kind = agent_loop::NativeOccupancy::Kind;
  switch (occupancy->kind) {
    case Kind::unmeasured: out.occupancy.value = core::NativeOccupancyStateV1::Unmeasured{}; break;
    case Kind::needs_portable_conversion:
      out.occupancy.value = core::NativeOccupancyStateV1::NeedsPortableConversion{};
      break;
    case Kind::measured: {
      // The newest observation of this boundary carries the measurement.
      core::NativeOccupancyStateV1::Measured measured;
      for (std::size_t i = log.size(); i-- > 0;)
        if (const auto* o = std::get_if<M::NativeMeasurementObservationV1>(&log[i].value);
            o && o->observation.boundary_id == occupancy->boundary_id) {
          measured.input_tokens = o->observation.input_tokens;
          measured.suffix_baseline_tokens = o->observation.suffix_baseline_tokens;
          break;
        }
      out.occupancy.value = measured;
      break;
    }
  }
  return out;
}

std::optional<core::ContextUsageSnapshot> context_usage_snapshot(
    const std::optional<usage::UsageSnapshot>& stable, const std::optional<state::RequestOverheadRecord>& estimate,
    bool window_known, std::uint32_t window, std::optional<std::uint32_t> max_output_tokens,
    std::optional<std::uint32_t> output_reserve, model_options::AccountingFamily family) {
  if (!window_known || window == 0) return std::nullopt;
  core::ContextUsageSnapshot out;
  if (stable) {
    out.used_tokens = usage::used_context_tokens(*stable, family == model_options::AccountingFamily::InputIncludesCache);
    out.source = stable->source;
    if (estimate) out.fixed_overhead_tokens = estimate->fixed_overhead_tokens;
  } else if (estimate) {
    const std::uint64_t total = std::uint64_t{estimate->history_tokens} + estimate->fixed_overhead_tokens;
    out.used_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    out.source = core::UsageSource::estimated;
    out.fixed_overhead_tokens = estimate->fixed_overhead_tokens;
  } else {
    return std::nullopt;
  }
  out.limit_tokens = window;
  // The reservation the turn loop shapes with: what the served model reports, else the model's.
  const std::optional<std::uint32_t> reservation = output_reserve ? output_reserve : max_output_tokens;
  if (auto limit = agent_loop::effective_input_limit(window, reservation))
    out.effective_limit_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, UINT32_MAX));
  out.usage_includes_fixed_overhead = out.source == core::UsageSource::provider;
  return out;
}

std::optional<core::MainProviderWaitSnapshot> main_provider_wait_snapshot(
    const provider_health::ProviderStreamLiveness& cell, std::optional<base::Timestamp> last_activity_at) {
  const std::optional<std::string_view> phase = provider_health::wire_phase(cell.phase);
  if (!phase) return std::nullopt;
  core::MainProviderWaitSnapshot out;
  out.prompt_id = cell.identity;
  out.phase = std::string(*phase);
  out.provider_attempt = cell.attempt;
  out.first_turn_started_at = cell.first_attempt_started_at;
  out.last_activity_at = last_activity_at;
  out.retry_wait = cell.retry_wait;
  return out;
}

std::optional<core::ActiveCooldown> active_cooldown_at(const std::optional<provider_health::ActiveCooldown>& cooldown,
                                                       rt::Instant now) {
  if (!cooldown || cooldown->deadline <= now) return std::nullopt;
  const auto left = cooldown->deadline - now;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return core::ActiveCooldown{cooldown->provider, static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                                      static_cast<std::uint64_t>(nanos.count()) / 1'000'000};
}

}  // namespace ow::daemon::routes
