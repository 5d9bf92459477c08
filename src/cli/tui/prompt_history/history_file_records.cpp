#include "base/record/define.hpp"
#include "cli/tui/prompt_history/history_file.hpp"

namespace ow::cli::tui {

OW_RL_DEFINE(PromptHistoryKind,
  string_enum<PromptHistoryKind>("InputKind",
    value(PromptHistoryKind::prompt, "prompt"), value(PromptHistoryKind::command, "command"),
    value(PromptHistoryKind::slash, "slash")))

using V2 = PromptHistoryRecordV2;
OW_RL_DEFINE(PromptHistoryRecordV2,
  record<V2>("PromptHistoryRecordV2", deny_unknown_fields,
    field<&V2::text>("text"),
    field<&V2::kind>("kind"),
    field<&V2::command_shared>("command_shared", skip_if_false),
    field<&V2::seq>("seq")))

OW_RL_DEFINE(PromptHistoryRecordV1,
  record<PromptHistoryRecordV1>("PromptHistoryRecordV1", deny_unknown_fields,
    field<&PromptHistoryRecordV1::prompt>("prompt")))

}  // namespace ow::cli::tui
