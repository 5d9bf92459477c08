#include "core/tool/plan_edit_error.hpp"

namespace ow::core {

std::string EditPlanError::display() const {
  switch (v.index()) {
    case 0: return "no active plan has been written; call write_plan first";
    case 1: return "active plan could not be read";
    case 2: return "active plan could not be written";
    case 3: return "old_string was not found in the active plan";
    case 4:
      return "old_string appeared " + std::to_string(std::get<OldStringAmbiguous>(v).count) +
             " times in the active plan; it must appear exactly once";
    case 5: return "the edited active plan must contain non-whitespace content";
    default: return "the active plan has been approved and sealed; start a new plan with write_plan instead";
  }
}

}  // namespace ow::core
