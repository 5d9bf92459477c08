#include "core/goal/goal.hpp"

namespace ow::core {

namespace {
constexpr std::string_view kLifecycle[] = {"active", "paused", "blocked", "complete"};
constexpr std::string_view kSource[] = {"user", "model", "resumed"};
constexpr std::string_view kTransition[] = {"proposed", "accepted", "rejected", "created",     "replaced",     "paused",
                                            "resumed",  "cleared",  "completed", "blocked", "agent_resumed", "reiterated"};
constexpr std::string_view kTerminal[] = {"completed", "blocked", "abandoned"};

template <class K, std::size_t N>
std::string_view open_str(const rl::Open<K>& v, const std::string_view (&names)[N]) {
  if (auto k = v.known()) return names[static_cast<std::size_t>(*k)];
  return v.unknown_text();
}
template <class K, std::size_t N>
rl::Open<K> open_from(std::string text, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return rl::Open<K>(static_cast<K>(i));
  return rl::Open<K>::unknown(std::move(text));
}
}  // namespace

std::string_view as_str(const GoalLifecycle& v) { return open_str(v, kLifecycle); }
std::string_view as_str(const GoalSource& v) { return open_str(v, kSource); }
std::string_view as_str(const GoalTransition& v) { return open_str(v, kTransition); }
std::string_view as_str(const TerminalReasonKind& v) { return open_str(v, kTerminal); }

GoalLifecycle from_wire(GoalLifecycleWire w) { return open_from<GoalLifecycleKnown>(std::move(w.text), kLifecycle); }
GoalSource from_wire(GoalSourceWire w) { return open_from<GoalSourceKnown>(std::move(w.text), kSource); }
GoalTransition from_wire(GoalTransitionWire w) { return open_from<GoalTransitionKnown>(std::move(w.text), kTransition); }
TerminalReasonKind from_wire(TerminalReasonKindWire w) {
  return open_from<TerminalReasonKindKnown>(std::move(w.text), kTerminal);
}

GoalLifecycle make_goal_lifecycle(GoalLifecycleKnown known) { return known; }
GoalSource make_goal_source(GoalSourceKnown known) { return known; }
GoalTransition make_goal_transition(GoalTransitionKnown known) { return known; }
TerminalReasonKind make_terminal_reason_kind(TerminalReasonKindKnown known) { return known; }

}  // namespace ow::core
