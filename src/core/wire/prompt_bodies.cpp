#include "base/text_space.hpp"
#include "core/wire/prompt_bodies.hpp"

#include <string>

namespace ow::core {

namespace {

}  // namespace

PreUserPromptDenied PreUserPromptDenied::from_hook(PromptId prompt_id, std::optional<std::string_view> reason,
                                                   std::optional<std::string_view> hook) {
  PreUserPromptDenied d;
  d.prompt_id = prompt_id;
  d.reason = reason && !base::is_ascii_blank(*reason) ? std::string(*reason) : "pre_user_prompt hook blocked prompt";
  d.blocked_by_hook = hook ? std::string(*hook) : "unknown";
  return d;
}

EditFormatLockedResponse EditFormatLockedResponse::make(std::string session_format, std::string target_format) {
  return {"edit_format_locked", std::move(session_format), std::move(target_format),
          "Start a new session or trigger POST /compact to reset the lock."};
}

std::optional<ErrorBody> check_pasted_image(std::size_t position, const PromptImagePart& image) {
  const std::string& t = image.media_type;
  if (t != "image/png" && t != "image/jpeg" && t != "image/gif" && t != "image/webp")
    return ErrorBody{"unsupported_image_media_type", "unsupported pasted image media type '" + t + "'", {}};
  const std::uint64_t size = image.data.data.size();
  if (size > kMaxPastedImageBytes)
    return ErrorBody{"image_too_large",
                     "pasted image " + std::to_string(position) + " is " + std::to_string(size) +
                         " bytes, exceeding the " + std::to_string(kMaxPastedImageBytes) + "-byte limit",
                     {}};
  return std::nullopt;
}

std::string pasted_image_label(std::uint64_t n, std::string_view media_type) {
  std::string_view ext = "jpeg";
  if (media_type == "image/png") ext = "png";
  else if (media_type == "image/gif") ext = "gif";
  else if (media_type == "image/webp") ext = "webp";
  return "pasted-image-" + std::to_string(n) + "." + std::string(ext);
}

std::optional<ErrorBody> check_prompt_image_totals(std::size_t count, std::uint64_t total_bytes) {
  if (count > kMaxPromptImages)
    return ErrorBody{"too_many_image_refs",
                     "prompt contains " + std::to_string(count) + " image references, exceeding the " +
                         std::to_string(kMaxPromptImages) + "-image limit",
                     {}};
  if (total_bytes > kMaxPromptImageBytes)
    return ErrorBody{"image_ref_aggregate_limit",
                     "total image reference size is " + std::to_string(total_bytes) + " bytes, exceeding the " +
                         std::to_string(kMaxPromptImageBytes) + "-byte aggregate limit",
                     {}};
  return std::nullopt;
}

}  // namespace ow::core
