#include "base/record/define.hpp"
#include "config/permission_matcher.hpp"

namespace ow::config {

OW_RL_DEFINE(PermissionMatcherKind,
  string_enum<PermissionMatcherKind>("PermissionMatcherKind",
    value(PermissionMatcherKind::standard, "standard"), value(PermissionMatcherKind::bypass, "bypass"),
    value(PermissionMatcherKind::bypass_plus, "bypass_plus"), value(PermissionMatcherKind::autonomous, "autonomous")))

using AP = AutonomousPermissionMatcherConfig;
OW_RL_DEFINE(AutonomousPermissionMatcherConfig,
  record<AP>("AutonomousPermissionMatcherConfig",
    field<&AP::classifier_model>("classifier_model"),
    field<&AP::classifier_rules>("classifier_rules"),
    field<&AP::max_consecutive_denials>("max_consecutive_denials")))

}  // namespace ow::config
