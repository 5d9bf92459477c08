#include "core/state/public_blocks.hpp"

namespace ow::core {

bool bounded_text_is_empty(const PublicBoundedTextV1& text) { return text.text.empty() && !text.truncated; }

}  // namespace ow::core
