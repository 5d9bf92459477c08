#include "base/record/define.hpp"
#include "config/permissions_settings.hpp"

namespace ow::config {

using PS = PermissionSettingsConfig;
OW_RL_DEFINE(PermissionSettingsConfig,
  record<PS>("PermissionSettingsConfig",
    doc("Secret-protection settings under the `permissions` block."),
    deny_unknown_fields,
    field<&PS::secret_words>("secret_words", skip_if_empty,
      doc("Values withheld from the environment exposed to tools and redacted from tool output.")),
    field<&PS::secret_files>("secret_files", skip_if_empty,
      doc("Files the agent asks before reading and redacts from search results."))))

}  // namespace ow::config
