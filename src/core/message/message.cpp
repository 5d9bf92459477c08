#include "core/message/message.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/message/text_util.hpp"

namespace ow::core {

bool operator==(const CompactionProjection&, const CompactionProjection&) = default;
bool operator==(const ReattachmentState&, const ReattachmentState&) = default;

TurnOutcome turn_outcome_from_wire(std::string text) {
  if (text == "completed") return TurnOutcomeKnown::completed;
  if (text == "cancelled") return TurnOutcomeKnown::cancelled;
  if (text == "errored") return TurnOutcomeKnown::errored;
  return TurnOutcome::unknown(std::move(text));
}

TurnOutcome make_turn_outcome(TurnOutcomeKnown known) { return known; }

std::string turn_outcome_to_wire(const TurnOutcome& outcome) {
  if (auto k = outcome.known()) {
    switch (*k) {
      case TurnOutcomeKnown::completed: return "completed";
      case TurnOutcomeKnown::cancelled: return "cancelled";
      case TurnOutcomeKnown::errored: return "errored";
    }
  }
  return outcome.unknown_text();
}

namespace {

constexpr std::string_view kTags[] = {
    "session_lifecycle", "user", "assistant", "tool_result", "state_update", "facet_switch", "model_switch",
    "model_switch_v1", "model_switch_v2", "model_options_changed_v1", "permission_mode_switch_v1",
    "mcp_server_switch_v1", "rewind_reask_disclosure_v1", "model_routing_v1", "context_cleared", "notification",
    "plugin_card_v1", "compaction_fencepost", "native_compaction_boundary_v1", "portable_context_transition_v1",
    "native_measurement_marker_v1", "native_measurement_observation_v1", "tool_exposure_reminder",
    "system_reminder", "classifier_decision", "classifier_decision_v1", "image_reference", "subagent_spawn",
    "subagent_spawn_v1", "subagent_spawn_v2", "inference_outcome_v1", "turn_outcome_v1", "subagent_complete",
    "local_command",
};
static_assert(std::size(kTags) == std::variant_size_v<decltype(Message::value)>);

}  // namespace

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<Message::Kind>);
static_assert(!std::is_nothrow_move_assignable_v<Message::Kind>);

Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) = default;
Message::~Message() = default;

std::string_view Message::type_tag() const { return kTags[value.index()]; }

KindVisibility kind_visibility(const Message& m) {
  using V = ProviderVisibility;
  return std::visit(
      [](const auto& k) -> KindVisibility {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Message::User> || std::is_same_v<T, Message::Assistant> ||
                      std::is_same_v<T, Message::ToolResult> || std::is_same_v<T, Message::ImageReference>)
          return {V::yes, false};
        else if constexpr (std::is_same_v<T, Message::LocalCommand>)
          return {V::when_shared, false};
        else if constexpr (std::is_same_v<T, Message::Notification> ||
                           std::is_same_v<T, Message::ToolExposureReminder> ||
                           std::is_same_v<T, Message::SystemReminder>)
          return {V::context, false};
        else if constexpr (std::is_same_v<T, Message::ContextCleared>)
          return {V::no, true};
        else if constexpr (std::is_same_v<T, Message::CompactionFencepost> ||
                           std::is_same_v<T, Message::NativeCompactionBoundaryV1>)
          return {V::yes, true};
        else if constexpr (std::is_same_v<T, Message::PortableContextTransitionV1>)
          return {V::projected, true};
        else
          return {V::no, false};
      },
      m.value);
}

bool is_sent_to_provider(const Message& m) {
  switch (kind_visibility(m).visibility) {
    case ProviderVisibility::yes:
      if (const auto* u = std::get_if<Message::User>(&m.value)) return !is_blank(u->content);
      return true;
    case ProviderVisibility::when_shared: return std::get<Message::LocalCommand>(m.value).shared_with_agent;
    case ProviderVisibility::context:
    case ProviderVisibility::projected: return true;
    case ProviderVisibility::no: return false;
  }
  return false;
}

std::size_t provider_visible_start(std::span<const Message> log) {
  for (std::size_t i = log.size(); i-- > 0;) {
    if (!kind_visibility(log[i]).boundary) continue;
    if (std::holds_alternative<Message::ContextCleared>(log[i].value)) return i + 1;
    return i;
  }
  return 0;
}

FilteredTodos filter_todos_for_reattachment(const std::vector<TodoSnapshot>& todos) {
  constexpr std::size_t kKeepDone = 10;
  std::vector<const TodoSnapshot*> done;
  for (const auto& t : todos)
    if (t.status == TodoStatus::done) done.push_back(&t);
  std::stable_sort(done.begin(), done.end(),
                   [](const TodoSnapshot* a, const TodoSnapshot* b) { return a->emitted_at > b->emitted_at; });
  std::unordered_set<std::uint64_t> keep;
  for (std::size_t i = 0; i < done.size() && i < kKeepDone; ++i) keep.insert(done[i]->id);
  FilteredTodos out;
  for (const auto& t : todos)
    if (t.status != TodoStatus::done || keep.contains(t.id)) out.shown.push_back(std::cref(t));
  out.omitted = done.size() > kKeepDone ? done.size() - kKeepDone : 0;
  return out;
}

}  // namespace ow::core
