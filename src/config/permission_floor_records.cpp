#include "base/record/define.hpp"
#include "config/permission_floor.hpp"
#include "config/record_options.hpp"

namespace ow::config {

using R = PermissionRecommendationYaml;
OW_RL_DEFINE(PermissionRecommendationYaml,
  record<R>("PermissionRecommendationYaml",
    field_omitted_at_default<&R::version>("version"),
    field<&R::allow>("allow", skip_if_empty),
    field_omitted_at_default<&R::filesystem>("filesystem")))

}  // namespace ow::config
