// Field tables and codecs of the session state values.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/state_values.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

OW_RL_DEFINE(ScratchPad,
  string_enum<ScratchPad>("ScratchPad",
    doc("Identifies which scratch pad a [`StateDelta::ScratchWrite`] or\n"
        "[`StateDelta::ScratchClear`] targets.\n\n"
        "- `Session`: persists for the entire session lifetime, survives compaction\n"
        "  and `/clear`. Replayed via the ungated catch-all in `replay_state`.\n"
        "- `Context`: cleared on compaction or `/clear` (same lifecycle as the\n"
        "  context window). Replayed with `barrier_index` gating."),
    value(ScratchPad::session, "session"),
    value(ScratchPad::context, "context")))

OW_RL_DEFINE(FlagMode,
  string_enum<FlagMode>("FlagMode",
    value(FlagMode::included, "included"),
    value(FlagMode::referenced, "referenced")))

OW_RL_DEFINE(LockSource,
  string_enum<LockSource>("LockSource",
    doc("Records why the session's edit-format lock was acquired.\n\n"
        "`Initial` means the lock was captured from the active model's `edit_format`\n"
        "on the first turn of the session. `PostCompaction` means the lock was\n"
        "re-acquired after a compaction fencepost cleared the previous lock.\n"
        "`ModelSwitch` means the lock was updated because the user switched models\n"
        "to a different edit format. This source is used for both clean swaps\n"
        "(old tools unused) and retained swaps (old tools retained alongside new)."),
    value(LockSource::initial, "initial"),
    value(LockSource::post_compaction, "post_compaction"),
    value(LockSource::model_switch, "model_switch")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<ConversationUpdateText>) {
  static const TextCodecOps ops({
      "ConversationUpdateText",
      [](const void* v) { return static_cast<const ConversationUpdateText*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto t = ConversationUpdateText::read_lenient(text);
        if (!t) return t.error().display();
        *static_cast<ConversationUpdateText*>(v) = std::move(*t);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

OW_RL_DEFINE(ConversationUpdateV1,
  record<ConversationUpdateV1>("ConversationUpdateV1",
    field<&ConversationUpdateV1::text>("text"),
    field<&ConversationUpdateV1::emitted_at>("emitted_at")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<GitDirectoryV1>) {
  static const TextCodecOps ops({
      "GitDirectoryV1",
      [](const void* v) { return static_cast<const GitDirectoryV1*>(v)->path().string(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto d = GitDirectoryV1::make(std::filesystem::path(text));
        if (!d) return std::string(display(d.error()));
        *static_cast<GitDirectoryV1*>(v) = std::move(*d);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

OW_RL_DEFINE(TrackedPlanV1,
  record<TrackedPlanV1>("TrackedPlanV1",
    doc("A plan file captured in a durable plan-epoch seal snapshot.\n\n"
        "`name` is the plan file base name. `fingerprint` is the lowercase blake3\n"
        "hex digest of the file bytes."),
    field<&TrackedPlanV1::name>("name"),
    field<&TrackedPlanV1::fingerprint>("fingerprint")))

OW_RL_DEFINE(FileObservation,
  record<FileObservation>("FileObservation",
    field<&FileObservation::exists>("exists"),
    field<&FileObservation::len>("len"),
    field<&FileObservation::modified_unix_nanos>("modified_unix_nanos")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<SessionStateDomain>) {
  static const TextCodecOps ops({
      "SessionStateDomain",
      [](const void* v) { return static_cast<const SessionStateDomain*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<SessionStateDomain*>(v) = SessionStateDomain(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Coarse invalidation domain for fields returned by `GET /state`.\n\n"
                             "The wire representation is a transparent string so future daemons can add\n"
                             "domains without making older clients classify `session_state_changed` as a\n"
                             "malformed known event. Clients should ignore domains they do not understand.");
      },
  });
  return ops;
}

}  // namespace ow::core
