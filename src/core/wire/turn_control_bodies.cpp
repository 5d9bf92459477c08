#include "core/wire/turn_control_bodies.hpp"

namespace ow::core {

QueueRevisionConflictResponse QueueRevisionConflictResponse::make(std::uint64_t expected, std::uint64_t current) {
  return {"queue_revision_conflict",
          "queued input changed: expected revision " + std::to_string(expected) + ", current revision " +
              std::to_string(current),
          expected, current};
}

}  // namespace ow::core
