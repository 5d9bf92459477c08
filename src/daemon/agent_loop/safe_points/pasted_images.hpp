// Pasted images become image_reference messages of the prompt that carries them: checked at
// admission (media type, then size, image by image), then labelled from the session's counter
// and counted toward the prompt's image budget, which file references continue. Used by the
// prompt route and by the drain of queued input.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "core/wire/prompt_image.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/services/prompt_route.hpp"

namespace ow::daemon::agent_loop::safe_points {

class PastedImageMinting {
 public:
  virtual ~PastedImageMinting() = default;
  // One image_reference message per image, in order, named "pasted-image-N.<ext>" with N
  // taken from `next_label` (the session's label, held under the application state's lock, and
  // advanced only on success), each counted into `counters`; no images: no messages.
  virtual std::expected<std::vector<core::Message>, services::PromptError>
  validate_and_mint_pasted_images_with_counter(const std::vector<core::PromptImagePart>& images,
                                               const core::PromptId& prompt_id, bool supports_images,
                                               std::string_view model_name, prompt::ImageCounters& counters,
                                               std::uint64_t& next_label, base::Timestamp now) const = 0;
};

// Each image in order: one of the four allowed media types, then at most 5,000,000 bytes.
std::expected<void, services::PromptError> validate_pasted_image_admission(const std::vector<core::PromptImagePart>& images);

// Admission again, then per image: vision, then the count (20) and byte (20,000,000) budget.
// A refusal changes neither the counters nor the label; success consumes one label per image.
class CheckedPastedImageMinting final : public PastedImageMinting {
 public:
  std::expected<std::vector<core::Message>, services::PromptError> validate_and_mint_pasted_images_with_counter(
      const std::vector<core::PromptImagePart>& images, const core::PromptId& prompt_id, bool supports_images,
      std::string_view model_name, prompt::ImageCounters& counters, std::uint64_t& next_label,
      base::Timestamp now) const override;
};

}  // namespace ow::daemon::agent_loop::safe_points
