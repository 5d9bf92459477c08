// Field table of StateDelta: 23 kinds in declaration order, tag `type` first.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/state_delta.hpp"

namespace ow::core {

using D = StateDelta;

OW_RL_DEFINE(StateDelta,
  tagged_union<&D::v>("StateDelta",
    alt<0>("conversation_update", "ConversationUpdate",
      field<&D::ConversationUpdate::text>("text")),
    alt<1>("flag_important", "FlagImportant",
      field<&D::FlagImportant::path>("path"),
      field<&D::FlagImportant::mode>("mode")),
    alt<2>("unflag_important", "UnflagImportant",
      field<&D::UnflagImportant::path>("path")),
    alt<3>("todo_create", "TodoCreate",
      field<&D::TodoCreate::id>("id"),
      field<&D::TodoCreate::title>("title"),
      field<&D::TodoCreate::description>("description"),
      field<&D::TodoCreate::dependencies>("dependencies")),
    alt<4>("todo_update", "TodoUpdate",
      field<&D::TodoUpdate::id>("id"),
      field<&D::TodoUpdate::status>("status", null_when_absent),
      field<&D::TodoUpdate::title>("title", null_when_absent),
      field<&D::TodoUpdate::description>("description", null_when_absent)),
    alt<5>("todo_complete", "TodoComplete",
      field<&D::TodoComplete::id>("id")),
    alt<6>("todo_deleted", "TodoDeleted",
      field<&D::TodoDeleted::id>("id")),
    alt<7>("env_update", "EnvUpdate",
      field<&D::EnvUpdate::env_vars>("env_vars")),
    alt<8>("tool_reveal", "ToolReveal",
      field<&D::ToolReveal::names>("names"),
      field<&D::ToolReveal::source>("source")),
    alt<9>("session_edit_format_locked", "SessionEditFormatLocked",
      doc("Persists the session-level edit-format lock: `format` is the locked edit\n"
          "format and `source` records why the lock was taken. Replay restores the\n"
          "session's edit format from it."),
      field<&D::SessionEditFormatLocked::format>("format"),
      field<&D::SessionEditFormatLocked::source>("source")),
    alt<10>("session_edit_format_retained", "SessionEditFormatRetained",
      doc("Persists the complete set of retained edit formats: formats whose tools\n"
          "stay registered because they were used earlier in the conversation."),
      field<&D::SessionEditFormatRetained::formats>("formats")),
    alt<11>("subagent_exit_mode", "SubagentExitMode",
      field<&D::SubagentExitMode::kind>("kind")),
    alt<12>("file_touched", "FileTouched",
      field<&D::FileTouched::path>("path"),
      field<&D::FileTouched::observation>("observation")),
    alt<13>("git_metadata_observed", "GitMetadataObserved",
      field<&D::GitMetadataObserved::fingerprint>("fingerprint")),
    alt<14>("git_metadata_observed_v1", "GitMetadataObservedV1",
      field<&D::GitMetadataObservedV1::git_dir>("git_dir"),
      field<&D::GitMetadataObservedV1::fingerprint>("fingerprint")),
    alt<15>("scratch_write", "ScratchWrite",
      doc("Writes `value` under `key` into the scratch pad `pad`, replacing any\n"
          "earlier value. Size limits are enforced where the delta is made; applying\n"
          "and replaying never check them."),
      field<&D::ScratchWrite::pad>("pad"),
      field<&D::ScratchWrite::key>("key"),
      field<&D::ScratchWrite::value>("value")),
    alt<16>("scratch_clear", "ScratchClear",
      doc("Clears all entries of the scratch pad `pad`."),
      field<&D::ScratchClear::pad>("pad")),
    alt<17>("goal_metadata_changed", "GoalMetadataChanged",
      doc("Persists a change to the active goal's metadata so it survives compaction\n"
          "and `/clear`. Whole-goal replace: the current goal becomes `goal`, or no\n"
          "goal when `goal` is absent."),
      field<&D::GoalMetadataChanged::transition>("transition"),
      field<&D::GoalMetadataChanged::goal>("goal")),
    alt<18>("pushd", "Pushd",
      doc("Pushes a resolved absolute directory onto the session's working-directory\n"
          "stack."),
      field<&D::Pushd::path>("path")),
    alt<19>("popd", "Popd", unit,
      doc("Pops the top of the session's working-directory stack.")),
    alt<20>("active_plan_set", "ActivePlanSet",
      doc("Records the active plan file path when `write_plan` writes a new plan.\n\n"
          "Plan-epoch replay takes the latest `active_plan_set`, seal or context clear:\n"
          "an `active_plan_set` restores that draft as the active plan, a seal restores\n"
          "the epoch as approved, and a context clear resets the epoch."),
      field<&D::ActivePlanSet::path>("path")),
    alt<21>("plan_epoch_sealed_v1", "PlanEpochSealedV1",
      doc("Seals the current plan epoch on a `handoff_plan` approval: the draft at\n"
          "`path` becomes immutable and the next `write_plan` allocates a fresh plan\n"
          "file. Older form, read from old logs only.\n\n"
          "Plan-epoch replay takes the latest `active_plan_set`, seal or context clear:\n"
          "an `active_plan_set` restores that draft as the active plan, a seal restores\n"
          "the epoch as approved, and a context clear resets the epoch."),
      field<&D::PlanEpochSealedV1::path>("path")),
    alt<22>("plan_epoch_sealed_v2", "PlanEpochSealedV2",
      doc("Seals the current plan epoch with the plan-directory snapshot taken at\n"
          "handoff approval, sorted by name."),
      field<&D::PlanEpochSealedV2::path>("path"),
      field<&D::PlanEpochSealedV2::tracked_plans>("tracked_plans"))))

}  // namespace ow::core
