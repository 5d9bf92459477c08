// Field table of credential.json.
#include "base/record/define.hpp"
#include "daemon/process_files/credential.hpp"

namespace ow::daemon::credential {

OW_RL_DEFINE(DaemonCredential,
  record<DaemonCredential>("DaemonCredential",
    doc("The bearer credential of one session daemon (`credential.json`, mode 0600)."),
    field<&DaemonCredential::version>("version"),
    field<&DaemonCredential::kind>("kind"),
    field<&DaemonCredential::token>("token")))

}  // namespace ow::daemon::credential
