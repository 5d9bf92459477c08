// The pasted images of queued input become image_reference messages of the drained prompt.
// MinimalPastedImageMinting stands in until the prompt route's own validation lands: it refuses
// images for a model without image input and otherwise labels each image from the session's
// counter, counting it toward the prompt's image totals.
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
  // One image_reference message per image, in order, named "pasted-image-N.<subtype>" with N
  // taken from `next_label` (the session's label, held under the application state's lock, and
  // advanced only on success), each counted into `counters`; no images: no messages.
  virtual std::expected<std::vector<core::Message>, services::PromptError>
  validate_and_mint_pasted_images_with_counter(const std::vector<core::PromptImagePart>& images,
                                               const core::PromptId& prompt_id, bool supports_images,
                                               std::string_view model_name, prompt::ImageCounters& counters,
                                               std::uint64_t& next_label, base::Timestamp now) const = 0;
};

class MinimalPastedImageMinting final : public PastedImageMinting {
 public:
  std::expected<std::vector<core::Message>, services::PromptError> validate_and_mint_pasted_images_with_counter(
      const std::vector<core::PromptImagePart>& images, const core::PromptId& prompt_id, bool supports_images,
      std::string_view model_name, prompt::ImageCounters& counters, std::uint64_t& next_label,
      base::Timestamp now) const override;
};

}  // namespace ow::daemon::agent_loop::safe_points
