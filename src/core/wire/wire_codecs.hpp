// Field codecs of the wire bodies that the record layer does not provide itself.
#pragma once

#include "base/record/decl.hpp"

namespace ow::core {

// A std::optional<std::uint64_t> documented as a machine-word size or index (no format).
const rl::TypeOps& optional_usize();

}  // namespace ow::core
