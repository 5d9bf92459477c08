// Field table of the migration phase, as startup.json writes it.
#include "base/record/define.hpp"
#include "session_history/startup_wait.hpp"

namespace ow::session_history {

OW_RL_DEFINE(MigrationProgressPhase,
  string_enum<MigrationProgressPhase>("MigrationProgressPhase",
    value(MigrationProgressPhase::staging, "staging"),
    value(MigrationProgressPhase::main_log, "main_log"),
    value(MigrationProgressPhase::subagents, "subagents"),
    value(MigrationProgressPhase::copy_siblings, "copy_siblings"),
    value(MigrationProgressPhase::validate, "validate"),
    value(MigrationProgressPhase::publish, "publish")))

}  // namespace ow::session_history
