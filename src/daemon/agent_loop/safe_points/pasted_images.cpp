#include "daemon/agent_loop/safe_points/pasted_images.hpp"

#include <limits>

namespace ow::daemon::agent_loop::safe_points {
namespace {

// "image/png" names its file "….png"; a type without a subtype keeps the whole text.
std::string_view extension_for(std::string_view media_type) {
  const auto slash = media_type.find('/');
  return slash == std::string_view::npos ? media_type : media_type.substr(slash + 1);
}

std::string label_for(std::uint64_t label, const core::PromptImagePart& image) {
  return "pasted-image-" + std::to_string(label) + "." + std::string(extension_for(image.media_type));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<std::vector<core::Message>, services::PromptError>
MinimalPastedImageMinting::validate_and_mint_pasted_images_with_counter(
    const std::vector<core::PromptImagePart>& images, const core::PromptId& prompt_id, bool supports_images,
    std::string_view model_name, prompt::ImageCounters& counters, std::uint64_t& next_label,
    base::Timestamp now) const {
  std::vector<core::Message> messages;
  if (images.empty()) return messages;
  if (!supports_images) {
    return std::unexpected(services::PromptError{
        services::PromptError::ImageRequiresVision{std::string(model_name), label_for(next_label, images.front())}});
  }
  prompt::ImageCounters counted = counters;
  std::uint64_t label = next_label;
  for (const core::PromptImagePart& image : images) {
    core::Message::ImageReference reference;
    reference.path = label_for(label, image);
    reference.media_type = image.media_type;
    reference.data = image.data;
    reference.file_size_bytes = image.data.data.size();
    reference.prompt_id = prompt_id;
    reference.emitted_at = now;
    counted.count = saturating_add(counted.count, 1);
    counted.bytes = saturating_add(counted.bytes, reference.file_size_bytes);
    label = saturating_add(label, 1);
    messages.push_back(core::Message{std::move(reference)});
  }
  counters = counted;
  next_label = label;
  return messages;
}

}  // namespace ow::daemon::agent_loop::safe_points
