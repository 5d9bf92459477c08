#include "core/wire/classifier_report.hpp"

namespace ow::core {

PermissionClassifierUnsureReportV1 PermissionClassifierUnsureReportV1::make(ClassifierRiskLevel risk,
                                                                           ClassifierPermissivenessLevel permissiveness,
                                                                           ClassifierExplanation explanation) {
  PermissionClassifierUnsureReportV1 r;
  r.risk_level.v = risk;
  r.user_permissiveness_level.v = permissiveness;
  r.explanation = std::move(explanation);
  return r;
}

}  // namespace ow::core
