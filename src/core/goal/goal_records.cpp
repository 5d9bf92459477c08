// Field tables of the goal vocabulary and records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/goal/goal.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace {

// Goal timestamps name RFC 3339 in their type error; otherwise the shared timestamp codec.
class Rfc3339Ops final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::timestamp; }
  void write(const void* v, rl::Serializer& s) const override { base().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::string) rl::fail_invalid_type(n, "an RFC 3339 formatted date and time string");
    base().read(v, n, c);
  }
  boost::json::value schema(rl::SchemaGen& g) const override { return base().schema(g); }

 private:
  static const rl::TypeOps& base() { return rl::ops_of<rl::Timestamp>(); }
};

const rl::TypeOps& rfc3339() {
  static const Rfc3339Ops ops;
  return ops;
}

class OptionalRfc3339Ops final : public rl::OptionalOpsBase {
  using O = std::optional<rl::Timestamp>;

 public:
  const rl::TypeOps* element() const override { return &rfc3339(); }
  bool has_value(const void* v) const override { return static_cast<const O*>(v)->has_value(); }
  const void* value(const void* v) const override { return &**static_cast<const O*>(v); }
  void* emplace(void* v) const override { return &static_cast<O*>(v)->emplace(); }
  void reset(void* v) const override { static_cast<O*>(v)->reset(); }
};

const rl::TypeOps& optional_rfc3339() {
  static const OptionalRfc3339Ops ops;
  return ops;
}

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<GoalId>) {
  static const TextCodecOps ops({
      "GoalId",
      [](const void* v) { return static_cast<const GoalId*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<GoalId*>(v) = GoalId(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Stable identifier for a saved-session goal.\n\n"
                             "Opaque on the wire: a plain JSON string. Two goals are equal when their\n"
                             "identifiers are equal.");
      },
  });
  return ops;
}

OW_RL_DEFINE(GoalLifecycle,
  open_enum<GoalLifecycleKnown>("GoalLifecycle", doc("The lifecycle state of an active goal."),
    value(GoalLifecycleKnown::active, "active"),
    value(GoalLifecycleKnown::paused, "paused"),
    value(GoalLifecycleKnown::blocked, "blocked"),
    value(GoalLifecycleKnown::complete, "complete")))

OW_RL_DEFINE(GoalSource,
  open_enum<GoalSourceKnown>("GoalSource", doc("How a goal came to be the active goal."),
    value(GoalSourceKnown::user, "user"),
    value(GoalSourceKnown::model, "model"),
    value(GoalSourceKnown::resumed, "resumed")))

OW_RL_DEFINE(GoalTransition,
  open_enum<GoalTransitionKnown>("GoalTransition", doc("The kind of change to the active goal."),
    value(GoalTransitionKnown::proposed, "proposed"),
    value(GoalTransitionKnown::accepted, "accepted"),
    value(GoalTransitionKnown::rejected, "rejected"),
    value(GoalTransitionKnown::created, "created"),
    value(GoalTransitionKnown::replaced, "replaced"),
    value(GoalTransitionKnown::paused, "paused"),
    value(GoalTransitionKnown::resumed, "resumed"),
    value(GoalTransitionKnown::cleared, "cleared"),
    value(GoalTransitionKnown::completed, "completed"),
    value(GoalTransitionKnown::blocked, "blocked"),
    value(GoalTransitionKnown::agent_resumed, "agent_resumed"),
    value(GoalTransitionKnown::reiterated, "reiterated")))

OW_RL_DEFINE(TerminalReasonKind,
  open_enum<TerminalReasonKindKnown>("TerminalReasonKind",
    doc("The category of reason a goal reached a terminal state."),
    value(TerminalReasonKindKnown::completed, "completed"),
    value(TerminalReasonKindKnown::blocked, "blocked"),
    value(TerminalReasonKindKnown::abandoned, "abandoned")))

OW_RL_DEFINE(TerminalReason,
  record<TerminalReason>("TerminalReason",
    doc("The reason a goal reached a terminal state, with optional detail."),
    field<&TerminalReason::kind>("kind", doc("The category of terminal reason.")),
    field<&TerminalReason::detail>("detail", doc("Optional human-readable detail about the terminal reason."))))

OW_RL_DEFINE(GoalFileReference,
  record<GoalFileReference>("GoalFileReference",
    doc("The markdown file a goal is persisted to, and its operator-facing display\npath."),
    field<&GoalFileReference::path>("path", doc("The path the goal markdown file is persisted to.")),
    field<&GoalFileReference::display_path>("display_path",
      doc("The operator-facing display path for the goal file."))))

OW_RL_DEFINE(GoalProposalActionLabels,
  record<GoalProposalActionLabels>("GoalProposalActionLabels",
    doc("Labels for the binary approval affordance on a goal proposal. Approval is\n"
        "binary (`accepted` / `rejected`), so there is an accept label and a reject\nlabel only."),
    field<&GoalProposalActionLabels::accept>("accept", doc("Label for accepting the proposed goal.")),
    field<&GoalProposalActionLabels::reject>("reject", doc("Label for rejecting the proposed goal."))))

OW_RL_DEFINE(GoalProposalContext,
  record<GoalProposalContext>("GoalProposalContext",
    doc("Structured payload attached to a goal-proposal interrogative. The\n"
        "presentation strings are carried on the event so non-TUI clients can render\n"
        "the same review surface without reconstructing daemon-local state."),
    field<&GoalProposalContext::proposed_summary>("proposed_summary", doc("The proposed short summary of the goal.")),
    field<&GoalProposalContext::proposed_file_path>("proposed_file_path",
      doc("Optional proposed path for the goal markdown file.")),
    field<&GoalProposalContext::title>("title", doc("Operator-facing title for the proposal.")),
    field<&GoalProposalContext::action_labels>("action_labels",
      doc("Labels for the binary approve/reject affordance."))))

OW_RL_DEFINE(CurrentGoal,
  record<CurrentGoal>("CurrentGoal",
    doc("The snapshot object for the active goal of a session.\n\n"
        "Every field is stable public surface. Optional timestamp and terminal-reason\n"
        "fields are omitted from the wire when absent. A cleared goal is the absence\n"
        "of a current goal (a `None` value), not a distinct lifecycle state."),
    field<&CurrentGoal::id>("id", doc("Stable identifier for the goal.")),
    field<&CurrentGoal::lifecycle>("lifecycle", doc("Lifecycle state of the goal.")),
    field<&CurrentGoal::summary>("summary", doc("Short, human-readable summary of the goal.")),
    field<&CurrentGoal::file>("file", doc("The goal markdown file reference.")),
    field<&CurrentGoal::created_at>("created_at", with(rfc3339), doc("When the goal was first created.")),
    field<&CurrentGoal::updated_at>("updated_at", with(rfc3339), doc("When the goal was last updated.")),
    field<&CurrentGoal::activated_at>("activated_at", with(rfc3339), doc("When the goal most recently became active.")),
    field<&CurrentGoal::completed_at>("completed_at", with(optional_rfc3339), doc("When the goal reached a completed state, if it has.")),
    field<&CurrentGoal::blocked_at>("blocked_at", with(optional_rfc3339), doc("When the goal most recently became blocked, if it has.")),
    field<&CurrentGoal::terminal_reason>("terminal_reason", doc("Why the goal reached a terminal state, if it has.")),
    field<&CurrentGoal::source>("source", doc("How the goal came to be the active goal.")),
    field<&CurrentGoal::continuation_count>("continuation_count",
      doc("Number of times the session has continued this goal across resumptions.")),
    field<&CurrentGoal::agent_resume_count>("agent_resume_count", default_on_read,
      doc("Number of times an agent (rather than the operator) resumed this goal\n"
          "while it was blocked. Defaults to zero for goals recorded before the\nfield existed.")),
    field<&CurrentGoal::last_reiterated_at>("last_reiterated_at", with(optional_rfc3339),
      doc("When the goal summary was last reiterated into the active context, if it\nhas been."))))

}  // namespace ow::core
