// The words in which every process speaks about the session goal: its identifier, the open
// lifecycle, source, transition and terminal-reason enumerations, the goal record itself,
// its markdown file reference and the payload of a goal proposal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core {

// Opaque; any string, the empty one included, is an identifier.
class GoalId {
 public:
  GoalId() = default;
  explicit GoalId(std::string text) : text_(std::move(text)) {}
  const std::string& as_str() const { return text_; }
  friend bool operator==(const GoalId&, const GoalId&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(GoalId);

enum class GoalLifecycleKnown { active, paused, blocked, complete };
enum class GoalSourceKnown { user, model, resumed };
enum class GoalTransitionKnown {
  proposed, accepted, rejected, created, replaced, paused, resumed, cleared, completed, blocked, agent_resumed, reiterated
};
enum class TerminalReasonKindKnown { completed, blocked, abandoned };

// Open enumerations: a named value or `Unknown` with the text exactly as read.
using GoalLifecycle = rl::Open<GoalLifecycleKnown>;
using GoalSource = rl::Open<GoalSourceKnown>;
using GoalTransition = rl::Open<GoalTransitionKnown>;
using TerminalReasonKind = rl::Open<TerminalReasonKindKnown>;
// Out of line, for default member initialisers: converting a known value in one instantiates
// the open value's constructor in every file that includes the record.
GoalLifecycle make_goal_lifecycle(GoalLifecycleKnown known);
GoalSource make_goal_source(GoalSourceKnown known);
GoalTransition make_goal_transition(GoalTransitionKnown known);
TerminalReasonKind make_terminal_reason_kind(TerminalReasonKindKnown known);
OW_RL_DECLARE(GoalLifecycle);
OW_RL_DECLARE(GoalSource);
OW_RL_DECLARE(GoalTransition);
OW_RL_DECLARE(TerminalReasonKind);

std::string_view as_str(const GoalLifecycle& v);
std::string_view as_str(const GoalSource& v);
std::string_view as_str(const GoalTransition& v);
std::string_view as_str(const TerminalReasonKind& v);

// The plain-string twins through which the enumerations are read and written.
template <class E>
struct WireText {
  std::string text;
  friend bool operator==(const WireText&, const WireText&) = default;
};
using GoalLifecycleWire = WireText<GoalLifecycle>;
using GoalSourceWire = WireText<GoalSource>;
using GoalTransitionWire = WireText<GoalTransition>;
using TerminalReasonKindWire = WireText<TerminalReasonKind>;
GoalLifecycle from_wire(GoalLifecycleWire w);
GoalSource from_wire(GoalSourceWire w);
GoalTransition from_wire(GoalTransitionWire w);
TerminalReasonKind from_wire(TerminalReasonKindWire w);
template <class E>
WireText<E> to_wire(const E& v) {
  return {std::string(as_str(v))};
}

struct TerminalReason {
  TerminalReasonKind kind = make_terminal_reason_kind(TerminalReasonKindKnown::completed);
  std::optional<std::string> detail;
  friend bool operator==(const TerminalReason&, const TerminalReason&) = default;
};
OW_RL_DECLARE(TerminalReason);

struct GoalFileReference {
  std::string path;
  std::string display_path;
  friend bool operator==(const GoalFileReference&, const GoalFileReference&) = default;
};
OW_RL_DECLARE(GoalFileReference);

struct GoalProposalActionLabels {
  std::string accept;
  std::string reject;
  friend bool operator==(const GoalProposalActionLabels&, const GoalProposalActionLabels&) = default;
};
OW_RL_DECLARE(GoalProposalActionLabels);

struct GoalProposalContext {
  std::string proposed_summary;
  std::optional<std::string> proposed_file_path;
  std::string title;
  GoalProposalActionLabels action_labels;
  friend bool operator==(const GoalProposalContext&, const GoalProposalContext&) = default;
};
OW_RL_DECLARE(GoalProposalContext);

// A session without a goal has no record; a cleared goal is the absence of this record.
struct CurrentGoal {
  GoalId id;
  GoalLifecycle lifecycle = make_goal_lifecycle(GoalLifecycleKnown::active);
  std::string summary;
  GoalFileReference file;
  rl::Timestamp created_at;
  rl::Timestamp updated_at;
  rl::Timestamp activated_at;
  std::optional<rl::Timestamp> completed_at;
  std::optional<rl::Timestamp> blocked_at;
  std::optional<TerminalReason> terminal_reason;
  GoalSource source = make_goal_source(GoalSourceKnown::user);
  std::uint32_t continuation_count = 0;
  std::uint32_t agent_resume_count = 0;
  std::optional<rl::Timestamp> last_reiterated_at;
  friend bool operator==(const CurrentGoal&, const CurrentGoal&) = default;
};
OW_RL_DECLARE(CurrentGoal);

}  // namespace ow::core
