// Field tables of startup.json.
#include "base/record/define.hpp"
#include "daemon/process_files/startup_status.hpp"

namespace ow::daemon::startup_status {

OW_RL_DEFINE(StartupStatusCreator,
  string_enum<StartupStatusCreator>("StartupStatusCreator",
    value(StartupStatusCreator::parent_cli, "parent_cli")))

using S = StartupStatus;

OW_RL_DEFINE(StartupStatus,
  tagged_union<&S::v>("StartupStatus", tag("state"),
    alt<0>("starting", "Starting",
      field<&S::Starting::session_id>("session_id"),
      field<&S::Starting::created_by>("created_by")),
    alt<1>("migrating", "Migrating",
      field<&S::Migrating::session_id>("session_id"),
      field<&S::Migrating::phase>("phase"),
      field<&S::Migrating::records_done>("records_done"),
      field<&S::Migrating::records_total>("records_total", null_when_absent),
      field<&S::Migrating::sublogs_done>("sublogs_done"),
      field<&S::Migrating::sublogs_total>("sublogs_total", null_when_absent),
      field<&S::Migrating::bytes_staged>("bytes_staged")),
    alt<2>("ready", "Ready",
      field<&S::Ready::session_id>("session_id"),
      field<&S::Ready::pid>("pid"),
      field<&S::Ready::port>("port"),
      field<&S::Ready::credential_file_path>("credential_file_path")),
    alt<3>("failed", "Failed",
      field<&S::Failed::session_id>("session_id"),
      field<&S::Failed::pid>("pid", null_when_absent),
      field<&S::Failed::message>("message"),
      field<&S::Failed::log_path>("log_path")),
    alt<4>("unknown", "Unknown", unit, catch_all)))

}  // namespace ow::daemon::startup_status
