// Records of the session state read models that wire bodies embed but that are not built
// beside the state types yet. Each has the shape and component name of the real record and
// is swapped for it once that exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/wire/prompt_image.hpp"

namespace ow::core::wire_standin {

// One input queued for the running turn.
struct PendingTurnInputItem {
  PendingTurnInputId id;
  PromptId admission_prompt_id;
  std::string content;
  std::vector<PromptImagePart> images;
  friend bool operator==(const PendingTurnInputItem&, const PendingTurnInputItem&) = default;
};
OW_RL_DECLARE(PendingTurnInputItem);

// An in-flight provider retry backoff.
struct ActiveBackoff {
  PromptId prompt_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_retries = 0;
  std::uint64_t delay_ms = 0;
  std::uint64_t remaining_ms = 0;
  std::string error_type;   // open set: any text is kept
  std::optional<std::string> error_summary;
  friend bool operator==(const ActiveBackoff&, const ActiveBackoff&) = default;
};
OW_RL_DECLARE(ActiveBackoff);

}  // namespace ow::core::wire_standin
