// What clients exchange about the active model's request options: one typed mutation of one
// option, and the on-demand snapshot of declarations, defaults, assignments and effective values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/request_option_declaration.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::core {

struct ModelOptionMutation {
  struct Set {
    RequestOptionKey key;
    RequestOptionValue value;
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Remove {
    RequestOptionKey key;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  struct Inherit {
    RequestOptionKey key;
    friend bool operator==(const Inherit&, const Inherit&) = default;
  };
  std::variant<Set, Remove, Inherit> v;
  friend bool operator==(const ModelOptionMutation&, const ModelOptionMutation&) = default;
};
OW_RL_DECLARE(ModelOptionMutation);

// A projection computed on demand; every member may be missing when read.
struct ModelOptionsStateSnapshotV1 {
  std::vector<RequestOptionDeclaration> declarations;
  RequestOptionAssignmentMap defaults;
  RequestOptionAssignmentMap assignments;
  EffectiveRequestOptions effective;
  std::vector<std::string> diagnostics;
  std::vector<std::string> quarantined;
  NondefaultExplicitOptions nondefault_explicit;
  std::optional<InferenceOutcomeV1> last_observed;
  friend bool operator==(const ModelOptionsStateSnapshotV1&, const ModelOptionsStateSnapshotV1&) = default;
};
OW_RL_DECLARE(ModelOptionsStateSnapshotV1);

}  // namespace ow::core
