// The provider retry back-offs being waited out right now, for the main session and per
// sub-agent, and their wire form for the state route.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/state/provider_waits.hpp"
#include "core/wire/state_entries.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::provider_health {

struct ActiveBackoffEntry {
  core::PromptId prompt_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t delay_ms = 0;
  rt::Instant deadline;
  std::string error_type;
  std::optional<std::string> error_summary;

  core::ActiveBackoff wire(rt::Instant now) const;
};

struct ActiveBackoffProjection {
  std::optional<ActiveBackoffEntry> main;
  std::map<std::string, ActiveBackoffEntry> subagents;   // ordered by handle bytes

  std::optional<core::ActiveBackoff> wire_main(rt::Instant now) const;
  std::vector<core::SubagentBackoffEntry> wire_subagents(rt::Instant now) const;
};

namespace backoff_projection {
void publish(rt::Locked<ActiveBackoffProjection>& projection, const std::optional<std::string>& subagent_handle,
             ActiveBackoffEntry entry);
void clear(rt::Locked<ActiveBackoffProjection>& projection, const std::optional<std::string>& subagent_handle);
}  // namespace backoff_projection

}  // namespace ow::daemon::provider_health
