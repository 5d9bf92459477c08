#include "base/try.hpp"
#include "daemon/agent_loop/safe_points/pasted_images.hpp"

#include <limits>

#include "core/wire/prompt_bodies.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using services::PromptError;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool allowed_media_type(const std::string& t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

}  // namespace

std::expected<void, PromptError> validate_pasted_image_admission(const std::vector<core::PromptImagePart>& images) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    const core::PromptImagePart& image = images[i];
    if (!allowed_media_type(image.media_type))
      return std::unexpected(PromptError{PromptError::UnsupportedImageMediaType{image.media_type}});
    const std::uint64_t size = image.data.data.size();
    if (size > core::kMaxPastedImageBytes)
      return std::unexpected(PromptError{PromptError::PastedImageTooLarge{i, size, core::kMaxPastedImageBytes}});
  }
  return {};
}

std::expected<std::vector<core::Message>, PromptError> CheckedPastedImageMinting::validate_and_mint_pasted_images_with_counter(
    const std::vector<core::PromptImagePart>& images, const core::PromptId& prompt_id, bool supports_images,
    std::string_view model_name, prompt::ImageCounters& counters, std::uint64_t& next_label, base::Timestamp now) const {
  OW_TRY(validate_pasted_image_admission(images));
  std::vector<core::Message> messages;
  prompt::ImageCounters counted = counters;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const core::PromptImagePart& image = images[i];
    const std::string label = core::pasted_image_label(saturating_add(next_label, i), image.media_type);
    if (!supports_images)
      return std::unexpected(PromptError{PromptError::ImageRequiresVision{std::string(model_name), label}});
    counted.count = saturating_add(counted.count, 1);
    if (counted.count > core::kMaxPromptImages)
      return std::unexpected(PromptError{PromptError::ImageRefCountLimit{counted.count, core::kMaxPromptImages}});
    const std::uint64_t size = image.data.data.size();
    counted.bytes = saturating_add(counted.bytes, size);
    if (counted.bytes > core::kMaxPromptImageBytes)
      return std::unexpected(PromptError{PromptError::ImageRefAggregateLimit{counted.bytes, core::kMaxPromptImageBytes}});
    core::Message::ImageReference reference;
    reference.path = label;
    reference.media_type = image.media_type;
    reference.data = image.data;
    reference.file_size_bytes = size;
    reference.prompt_id = prompt_id;
    reference.emitted_at = now;
    messages.push_back(core::Message{std::move(reference)});
  }
  counters = counted;
  next_label = saturating_add(next_label, images.size());
  return messages;
}

}  // namespace ow::daemon::agent_loop::safe_points
