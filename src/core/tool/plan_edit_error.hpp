// EditPlanError: every way an edit of the active plan can fail. The two old_string failures
// carry the plan writer's diagnostics beside the message; display() never includes them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ow::core {

struct EditPlanError {
  struct NoActivePlan {};
  struct ReadFailed {};
  struct WriteFailed {};
  struct OldStringNotFound {
    std::string diagnostics;
  };
  struct OldStringAmbiguous {
    std::uint64_t count = 0;   // occurrences found, 2 or more
    std::string diagnostics;
  };
  struct BlankResult {};
  struct PlanSealed {};
  std::variant<NoActivePlan, ReadFailed, WriteFailed, OldStringNotFound, OldStringAmbiguous, BlankResult, PlanSealed>
      v;

  std::string display() const;
};

}  // namespace ow::core
