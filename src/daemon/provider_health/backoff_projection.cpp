#include "daemon/provider_health/backoff_projection.hpp"

#include <chrono>
#include <limits>

namespace ow::daemon::provider_health {

core::ActiveBackoff ActiveBackoffEntry::wire(rt::Instant now) const {
  std::uint64_t remaining_ms = 0;
  if (deadline > now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    remaining_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);   // a steady-clock span always fits
  }
  return core::ActiveBackoff{prompt_id, attempt, max_retries, delay_ms, remaining_ms, error_type, error_summary};
}

std::optional<core::ActiveBackoff> ActiveBackoffProjection::wire_main(rt::Instant now) const {
  if (!main) return std::nullopt;
  return main->wire(now);
}

std::vector<core::SubagentBackoffEntry> ActiveBackoffProjection::wire_subagents(rt::Instant now) const {
  std::vector<core::SubagentBackoffEntry> out;
  out.reserve(subagents.size());
  for (const auto& [handle, entry] : subagents) out.push_back(core::SubagentBackoffEntry{handle, entry.wire(now)});
  return out;
}

namespace backoff_projection {

void publish(rt::Locked<ActiveBackoffProjection>& projection, const std::optional<std::string>& subagent_handle,
             ActiveBackoffEntry entry) {
  projection.with([&](ActiveBackoffProjection& p) {
    if (subagent_handle) {
      p.subagents.insert_or_assign(*subagent_handle, std::move(entry));
    } else {
      p.main = std::move(entry);
    }
  });
}

void clear(rt::Locked<ActiveBackoffProjection>& projection, const std::optional<std::string>& subagent_handle) {
  projection.with([&](ActiveBackoffProjection& p) {
    if (subagent_handle) {
      p.subagents.erase(*subagent_handle);
    } else {
      p.main.reset();
    }
  });
}

}  // namespace backoff_projection
}  // namespace ow::daemon::provider_health
