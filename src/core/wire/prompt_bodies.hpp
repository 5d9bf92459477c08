// Bodies of POST /prompt (the request with its pasted images, the 202 acceptance with the
// resolved references, the hook denial) and the 409 body of an edit-format-locked switch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/options/model_selection.hpp"
#include "core/state/pending_input.hpp"
#include "core/sync/client_operation.hpp"
#include "core/wire/prompt_image.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::core {

struct PromptRequest {
  std::string content;   // may be blank only when an image is attached
  std::vector<PromptImagePart> images;
  std::optional<std::uint32_t> max_tool_turns;   // 0 means unset
  std::optional<ClientOperationContextV1> operation_context;
  // The override in force: absent for both a missing value and 0.
  std::optional<std::uint32_t> effective_max_tool_turns() const {
    if (max_tool_turns && *max_tool_turns == 0) return std::nullopt;
    return max_tool_turns;
  }
  friend bool operator==(const PromptRequest&, const PromptRequest&) = default;
};
OW_RL_DECLARE(PromptRequest);

struct ResolvedPromptReference {
  std::string kind;   // "skill", "subagent", "file", "model" or "model_group"
  std::string name;
  std::optional<std::string> file_kind;   // "image" for image files and pasted images
  std::optional<SelectionTargetV1> target;
  friend bool operator==(const ResolvedPromptReference&, const ResolvedPromptReference&) = default;
};
OW_RL_DECLARE(ResolvedPromptReference);

// A started prompt carries its references; a queued one carries queued_item instead.
struct PromptAccepted {
  PromptId prompt_id;
  SessionId session_id;
  std::vector<ResolvedPromptReference> resolved_references;
  std::optional<PendingTurnInputItem> queued_item;
  std::optional<ClientOperationResultV1> operation_result;
  friend bool operator==(const PromptAccepted&, const PromptAccepted&) = default;
};
OW_RL_DECLARE(PromptAccepted);

struct PreUserPromptDenied {
  PromptId prompt_id;
  std::string reason;
  std::string blocked_by_hook;
  // A missing or blank reason becomes the generic text; a missing hook name "unknown".
  static PreUserPromptDenied from_hook(PromptId prompt_id, std::optional<std::string_view> reason,
                                       std::optional<std::string_view> hook);
  friend bool operator==(const PreUserPromptDenied&, const PreUserPromptDenied&) = default;
};
OW_RL_DECLARE(PreUserPromptDenied);

struct EditFormatLockedResponse {
  std::string code = "edit_format_locked";
  std::string session_format;
  std::string target_format;
  std::string resolution;
  static EditFormatLockedResponse make(std::string session_format, std::string target_format);
  friend bool operator==(const EditFormatLockedResponse&, const EditFormatLockedResponse&) = default;
};
OW_RL_DECLARE(EditFormatLockedResponse);

// Per-prompt limits on pasted images.
inline constexpr std::uint64_t kMaxPastedImageBytes = 5'000'000;
inline constexpr std::size_t kMaxPromptImages = 20;
inline constexpr std::uint64_t kMaxPromptImageBytes = 20'000'000;

// The first image check of POST /prompt for the image at 1-based `position`: media type,
// then size. Returns the 422 refusal, or nothing when the image passes.
std::optional<ErrorBody> check_pasted_image(std::size_t position, const PromptImagePart& image);

// "pasted-image-{n}.{ext}", ext from the media type ("jpeg" for anything unlisted).
std::string pasted_image_label(std::uint64_t n, std::string_view media_type);

// The per-prompt count and size limits over pasted images and image references together.
std::optional<ErrorBody> check_prompt_image_totals(std::size_t count, std::uint64_t total_bytes);

}  // namespace ow::core
