// Outcomes shared by the channels and primitives.
#pragma once

namespace ow::rt {

// The other side is gone (or the primitive was closed).
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};

}  // namespace ow::rt
