// An image pasted into a prompt, carried inline. Also travels inside queued-input items and
// daemon events, so it has a JSON Schema besides its component schema.
#pragma once

#include <string>

#include "base/record/decl.hpp"

namespace ow::core {

struct PromptImagePart {
  std::string media_type;   // compared byte for byte by the prompt route
  rl::Bytes data;           // canonical padded standard base64 on the wire
  friend bool operator==(const PromptImagePart&, const PromptImagePart&) = default;
};
OW_RL_DECLARE(PromptImagePart);

}  // namespace ow::core
