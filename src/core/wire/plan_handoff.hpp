// The operator's verdict on a submitted plan, and the session's adventurous hand-off flag as
// GET and POST /adventurous-handoff report it.
#pragma once

#include <string>
#include <variant>

#include "base/record/decl.hpp"

namespace ow::core {

// Externally tagged: three bare strings and {"refuse": {"feedback": "..."}}.
struct PlanHandoffDecision {
  struct ImplementNewContext {
    friend bool operator==(const ImplementNewContext&, const ImplementNewContext&) = default;
  };
  struct ImplementCurrentContext {
    friend bool operator==(const ImplementCurrentContext&, const ImplementCurrentContext&) = default;
  };
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Refuse {
    std::string feedback;
    friend bool operator==(const Refuse&, const Refuse&) = default;
  };
  std::variant<ImplementNewContext, ImplementCurrentContext, Cancel, Refuse> v;
  friend bool operator==(const PlanHandoffDecision&, const PlanHandoffDecision&) = default;
};
OW_RL_DECLARE(PlanHandoffDecision);

// `enabled` is the raw flag; whether hand-offs are automatic also depends on the active
// facet exposing handoff_plan.
struct AdventurousHandoffResponse {
  bool enabled = false;
  friend bool operator==(const AdventurousHandoffResponse&, const AdventurousHandoffResponse&) = default;
};
OW_RL_DECLARE(AdventurousHandoffResponse);

}  // namespace ow::core
