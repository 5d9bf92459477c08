// Provider-facing parts of the state read model: the model that actually served a request
// (also carried by the provider stream's turn chunks), an in-flight provider retry wait and the
// live state of the main provider attempt. Kept light so stream and wire records can embed them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::core {

// The model that answered when the selected model hands each request to one of several.
struct ServedModelSnapshot {
  std::string model;
  std::optional<std::string> display_name;
  std::string route;
  std::optional<std::uint32_t> max_prompt_tokens;
  std::optional<std::uint32_t> max_output_tokens;

  // display_name when present (even empty), else model.
  const std::string& label() const;
  // max_output_tokens unless absent or 0.
  std::optional<std::uint32_t> output_reserve() const;
  // max_prompt_tokens plus the output reserve, saturating; absent without a prompt limit.
  std::optional<std::uint32_t> context_window() const;

  friend bool operator==(const ServedModelSnapshot&, const ServedModelSnapshot&) = default;
};
OW_RL_DECLARE(ServedModelSnapshot);

struct ActiveBackoff {
  PromptId prompt_id;
  std::uint32_t attempt = 0;   // counted from 1
  std::uint32_t max_retries = 0;
  std::uint64_t delay_ms = 0;
  std::uint64_t remaining_ms = 0;   // 0 at or after the deadline
  std::string error_type;           // an open set
  std::optional<std::string> error_summary;
  friend bool operator==(const ActiveBackoff&, const ActiveBackoff&) = default;
};
OW_RL_DECLARE(ActiveBackoff);

struct MainProviderWaitSnapshot {
  std::optional<PromptId> prompt_id;
  std::string phase;   // awaiting_first_response, streaming, tool_phase, retry_wait, or newer
  std::uint64_t provider_attempt = 0;
  std::optional<rl::Timestamp> first_turn_started_at;
  std::optional<rl::Timestamp> last_activity_at;
  std::optional<SnapshotRetryWait> retry_wait;
  friend bool operator==(const MainProviderWaitSnapshot&, const MainProviderWaitSnapshot&) = default;
};
OW_RL_DECLARE(MainProviderWaitSnapshot);

}  // namespace ow::core
