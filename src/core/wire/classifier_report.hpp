// The display-only report of a classifier consultation that answered unsure, attached to the
// permission prompt that follows it. It never grants or withholds anything.
#pragma once

#include "base/record/decl.hpp"
#include "core/wire/classifier.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::core {

struct PermissionClassifierUnsureReportV1 {
  ClassifierRiskLevelTolerantV1 risk_level;
  ClassifierPermissivenessLevelTolerantV1 user_permissiveness_level;
  ClassifierExplanation explanation;
  // Both levels as known values; the caller has validated the explanation.
  static PermissionClassifierUnsureReportV1 make(ClassifierRiskLevel risk, ClassifierPermissivenessLevel permissiveness,
                                                 ClassifierExplanation explanation);
  friend bool operator==(const PermissionClassifierUnsureReportV1&, const PermissionClassifierUnsureReportV1&) = default;
};
OW_RL_DECLARE(PermissionClassifierUnsureReportV1);

}  // namespace ow::core
