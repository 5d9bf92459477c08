#include "base/record/define.hpp"
#include "cli/tui/interrogative_takeover/permission_choices.hpp"
#include "config/record_options.hpp"

namespace ow::cli::tui {

using R = PermissionRecommendationYaml;
OW_RL_DEFINE(PermissionRecommendationYaml,
  record<R>("PermissionRecommendationYaml",
    config::field_omitted_at_default<&R::version>("version"),
    field<&R::allow>("allow", skip_if_empty),
    config::field_omitted_at_default<&R::filesystem>("filesystem")))

}  // namespace ow::cli::tui
