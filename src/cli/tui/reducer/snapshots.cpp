// Least forms of the snapshot reducers.
//
// State snapshot: the title, facet, flags, model and effort, goal and plan, the pending
// interrogatives (with the live reducer's record building and duplicate checks), cwd, source
// control, context usage, served model, todos and conversation updates, the turn-in-flight
// reconciliation, the compaction summary, the warning and provider-notice cards and the goal
// card. Backoffs, the provider wait and catalogs are left as they were.
//
// History snapshot: the conversation rebuilt from the items session_lifecycle, user, assistant,
// tool_result, facet_switch, the three model switches, the three sub-agent spawns and the
// sub-agent completion, turn_outcome_v1, system_reminder, classifier_decision, context_cleared
// (with the approved plan of the user message after it), compaction_fencepost (a settled
// compaction marker, or the running one of the same id kept as it was), the native compaction
// boundary and local_command; other items are skipped. Expansion and the focused card follow
// their cards by identity (tool calls by call id, answer segments by turn and position in the
// turn).
#include "cli/tui/reducer/snapshots.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/record/api.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "base/utf8.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/prompt_projection.hpp"
#include "cli/tui/state/model_reasoning.hpp"
#include "cli/tui/surface/card_identity.hpp"
#include "cli/tui/surface/derive.hpp"

namespace ow::cli::tui {

namespace {

template <class T>
std::string wire_name_snapshots(const T& value) {
  std::string s = rl::to_json(value);
  if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::optional<std::string> effort_text(const std::optional<core::ReasoningEffort>& e) {
  if (!e) return std::nullopt;
  return wire_name_snapshots(*e);
}

std::string result_text(const std::optional<core::ToolResultContent>& content) {
  if (!content) return {};
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, core::ToolResultContent::Image>) {
          return v.text_fallback;
        } else {
          std::string out;
          for (const auto& b : v) {
            if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out += t->text;
          }
          return out;
        }
      },
      content->value);
}

std::optional<std::string> live_text(const std::optional<rl::Box<core::ToolLiveDisplayContent>>& live) {
  if (!live) return std::nullopt;
  if (const auto* c = std::get_if<core::ToolResultContent>(&(*live)->value)) return result_text(*c);
  return std::nullopt;
}

// The identities of the full card list: thinking and every reminder shown.
CardIdentityMap full_identity_map(const AppState& state) {
  const ConversationView view = ConversationView::from_app_state(state);
  const std::vector<CardSlot> slots = card_keys(view, DeriveOptions{true, true});
  return identity_map_for_slots(slots, view);
}

// The owning prompt of a card the history pushed for a turn, as the live reducer records it.
void own_by_prompt(AppState& state, const core::PromptId& prompt_id) {
  if (state.cards.empty()) return;
  state.cards.set_id(state.cards.size() - 1, prompt_id.uuid());
}

template <class Card>
std::set<std::string> card_paths(const AppState& state) {
  std::set<std::string> out;
  for (const ConversationEntry& e : state.cards)
    if (const auto* card = e.get_if<Card>()) out.insert(card->path);
  return out;
}

// The text of the first approved plan in a user message.
std::optional<std::string> approved_plan(std::string_view content) {
  constexpr std::string_view kOpen = "<approved-plan>", kClose = "</approved-plan>";
  const std::size_t open = content.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = content.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view plan = content.substr(start, close - start);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!plan.empty() && space(plan.front())) plan.remove_prefix(1);
  while (!plan.empty() && space(plan.back())) plan.remove_suffix(1);
  if (plan.empty()) return std::nullopt;
  return std::string(plan);
}

}  // namespace

// The warning and notice cards follow the daemon's lists: skill warnings, symlink warnings (a
// card stays while any symlink warning is listed), configuration precedence warnings, provider
// notices. True when a card was pushed, removed or edited.
bool reconcile_warning_cards(AppState& state, const core::SessionStateSnapshot& snap) {
  if (snap.symlink_warnings.empty() && snap.skill_load_warnings.empty() && snap.config_precedence_warnings.empty() &&
      snap.provider_notices.empty() && state.symlink_warning_paths.empty() && state.skill_warning_paths.empty() &&
      state.config_warning_paths.empty() &&
      std::none_of(state.cards.begin(), state.cards.end(),
                   [](const ConversationEntry& e) { return e.get_if<entry::ProviderNotice>() != nullptr; })) {
    return false;
  }
  bool changed = false;
  // Skill-load warnings: descriptions follow the list; unlisted paths go.
  std::map<std::string, std::string> skills;
  for (const core::SkillLoadWarningInfo& w : snap.skill_load_warnings) skills.emplace(w.path, w.description);
  for (ConversationEntry& e : state.cards) {
    auto* card = e.get_if<entry::SkillLoadWarning>();
    if (!card) continue;
    const auto it = skills.find(card->path);
    if (it != skills.end() && it->second != card->description) {
      card->description = it->second;
      changed = true;
    }
  }
  std::set<std::string> skill_paths;
  for (const auto& [path, _] : skills) skill_paths.insert(path);
  changed = state.remove_stale_skill_load_warnings(skill_paths) || changed;
  // Symlink warnings, first pass: an empty list removes every card.
  if (snap.symlink_warnings.empty()) changed = state.remove_symlink_warnings() || changed;
  state.symlink_warning_paths = card_paths<entry::SymlinkWarning>(state);
  state.skill_warning_paths = card_paths<entry::SkillLoadWarning>(state);
  for (const core::SkillLoadWarningInfo& w : snap.skill_load_warnings) {
    if (!state.skill_warning_paths.insert(w.path).second) continue;
    push_client_card(state, entry::SkillLoadWarning{w.path, w.description});
    changed = true;
  }
  for (const core::SymlinkWarningInfo& w : snap.symlink_warnings) {
    if (!state.symlink_warning_paths.insert(w.path).second) continue;
    push_client_card(state, entry::SymlinkWarning{w.path, w.description});
    changed = true;
  }
  // Configuration precedence warnings.
  std::map<std::string, std::string> precedence;
  for (const core::ConfigPrecedenceWarningInfo& w : snap.config_precedence_warnings) precedence.emplace(w.path, w.message);
  for (ConversationEntry& e : state.cards) {
    auto* card = e.get_if<entry::ConfigPrecedenceWarning>();
    if (!card) continue;
    const auto it = precedence.find(card->path);
    if (it != precedence.end() && it->second != card->message) {
      card->message = it->second;
      changed = true;
    }
  }
  std::set<std::string> precedence_paths;
  for (const auto& [path, _] : precedence) precedence_paths.insert(path);
  changed = state.remove_stale_config_precedence_warnings(precedence_paths) || changed;
  state.config_warning_paths = card_paths<entry::ConfigPrecedenceWarning>(state);
  for (const core::ConfigPrecedenceWarningInfo& w : snap.config_precedence_warnings) {
    if (!state.config_warning_paths.insert(w.path).second) continue;
    push_client_card(state, entry::ConfigPrecedenceWarning{w.path, w.message});
    changed = true;
  }
  // Provider notices, one card per provider.
  std::map<std::string, const core::ProviderNoticeInfo*> notices;
  for (const core::ProviderNoticeInfo& n : snap.provider_notices) notices.emplace(n.provider, &n);
  std::set<std::string> shown;
  for (ConversationEntry& e : state.cards) {
    auto* card = e.get_if<entry::ProviderNotice>();
    if (!card) continue;
    const auto it = notices.find(card->provider);
    if (it == notices.end()) continue;
    shown.insert(card->provider);
    const core::ProviderNoticeInfo& n = *it->second;
    if (card->code != n.code || card->message != n.message || card->cached_models_available != n.cached_models_available) {
      card->code = n.code;
      card->message = n.message;
      card->cached_models_available = n.cached_models_available;
      changed = true;
    }
  }
  std::set<std::string> providers;
  for (const auto& [provider, _] : notices) providers.insert(provider);
  changed = state.remove_stale_provider_notices(providers) || changed;
  for (const core::ProviderNoticeInfo& n : snap.provider_notices) {
    if (!shown.insert(n.provider).second) continue;
    push_client_card(state, entry::ProviderNotice{n.provider, n.code, n.message, n.cached_models_available});
    changed = true;
  }
  return changed;
}

bool sync_goal_status_card(AppState& state) {
  if (state.suppress_goal_sync) return false;
  std::string label;
  if (state.current_goal) {
    if (state.current_goal->lifecycle == core::GoalLifecycleKnown::paused) {
      label = "Goal paused (`/goal resume` to resume):";
    } else if (state.current_goal->lifecycle == core::GoalLifecycleKnown::blocked) {
      label = "Goal blocked (`/goal resume` to unblock):";
    }
  }
  if (label.empty()) {
    state.last_goal_status.reset();
    return false;
  }
  const core::CurrentGoal& goal = *state.current_goal;
  const std::pair<std::string, std::string> status{goal.id.as_str(), wire_name_snapshots(goal.lifecycle)};
  if (state.last_goal_status == status) return false;
  bool repeat = false;
  if (goal.lifecycle == core::GoalLifecycleKnown::paused) {
    GoalTransitionMarks& mark = state.goal_transition_marks[goal.id.as_str()];
    mark.last_update = mark.paused_at = goal.updated_at;
    repeat = mark.pause_shown;
    mark.pause_shown = true;
  }
  push_goal_card(state, std::move(label), status.second, goal.summary);
  if (auto* card = state.cards.back().get_if<entry::GoalStatus>()) card->repeat = repeat;
  state.last_goal_status = status;
  return true;
}

namespace {

std::optional<std::size_t> card_position(const AppState& state, const core::PromptId& id) {
  return state.cards.find(id.uuid());
}

// The first line of a restored prompt, trimmed, 48 characters at most with "..." after.
std::string rewound_prompt_preview(std::string_view text) {
  if (const std::size_t end = text.find('\n'); end != std::string_view::npos) text = text.substr(0, end);
  text = base::trim_unicode_whitespace(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 48) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

template <class Map, class Keep>
void retain_keys(Map& map, Keep keep) {
  std::erase_if(map, [&](const auto& item) { return !keep(item.first); });
}

}  // namespace

std::optional<bool> card_index_at_least(const AppState& state, const core::PromptId& id, std::size_t threshold) {
  const std::optional<std::size_t> at = card_position(state, id);
  if (!at) return std::nullopt;
  return *at >= threshold;
}

ReduceOutcome apply_rewind(AppState& state, const core::DaemonEvent::SessionRewound& rewind) {
  const std::size_t n = state.cards.size();
  const std::uint64_t message_index = rewind.rewound_to_index;
  const std::optional<core::PromptId>& rewound = rewind.rewound_to_prompt_id;

  // Where to cut, and the prompt text that goes back into the editor.
  std::size_t cut = n;
  std::optional<std::string> restore;
  if (rewound) {
    if (const auto at = card_position(state, *rewound); at && *at < n) {
      if (const auto* prompt = state.cards[*at].get_if<entry::UserPrompt>()) {
        cut = *at;
        restore = canonical_visible_prompt(prompt->text);
      }
    }
  }
  if (!restore) {
    bool indexed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<HistoryItemIdentity>& item = state.cards.history_item(i);
      if (!item) continue;
      indexed = true;
      if (item->index > message_index) {
        cut = i;
        break;
      }
    }
    if (!indexed) cut = static_cast<std::size_t>(std::min<std::uint64_t>(n, message_index + 1));
  }

  const auto is_rewound = [&](const core::PromptId& id) {
    const std::optional<bool> beyond = card_index_at_least(state, id, static_cast<std::size_t>(message_index));
    return beyond ? *beyond : rewound == id;
  };
  const bool running_rewound = state.current_prompt_id && is_rewound(*state.current_prompt_id);
  const bool turn_rewound = state.current_turn && is_rewound(state.current_turn->prompt_id);

  state.cards.truncate(cut);
  retain_keys(state.card_index_marks, [&](std::size_t i) { return i < cut; });
  retain_keys(state.thinking_durations, [&](std::size_t i) { return i < cut; });
  state.remove_transient_notes();
  cut = state.cards.size();
  state.card_lookaside.clear();
  state.stream_error_note.reset();
  for (CardAnchoredItem& item : state.card_anchored_items) item.position = std::min(item.position, cut);
  for (CardAnchoredItem& item : state.card_side_items) item.position = std::min(item.position, cut);

  state.last_goal_status.reset();
  state.goal_transition_marks.clear();
  ++state.clear_generation;
  state.suppress_goal_sync = true;

  retain_keys(state.first_seen_at_by_id, [&](const CardId& id) { return state.cards.contains(id); });
  const auto kept_before = [&](const core::PromptId& id, std::size_t limit) {
    if (rewound == id) return false;
    const auto at = card_position(state, id);
    return at && *at < limit;
  };
  const std::size_t before_cut = cut == 0 ? 0 : cut - 1;
  std::erase_if(state.released_prompt_ids, [&](const core::PromptId& id) { return !kept_before(id, before_cut); });
  std::erase_if(state.late_error_prompt_ids, [&](const core::PromptId& id) { return !kept_before(id, before_cut); });
  retain_keys(state.turn_timers, [&](const core::PromptId& id) { return kept_before(id, cut); });
  // A cut turn's footer goes with its prompt.
  retain_keys(state.turn_outcomes, [&](const core::PromptId& id) { return kept_before(id, cut); });
  ++state.turn_timers_revision;
  retain_keys(state.backoff_waits, [&](const core::PromptId& id) { return kept_before(id, cut); });
  retain_keys(state.backoff_error_types, [&](const core::PromptId& id) { return kept_before(id, cut); });
  retain_keys(state.backoff_error_summaries, [&](const core::PromptId& id) { return kept_before(id, cut); });
  retain_keys(state.retired_provider_waits, [&](const core::PromptId& id) { return kept_before(id, cut); });
  state.running_turn_timers = static_cast<std::uint32_t>(
      std::ranges::count_if(state.turn_timers, [](const auto& t) { return !t.second.ended_at; }));
  state.running_compactions = static_cast<std::uint32_t>(std::ranges::count_if(state.cards, [](const ConversationEntry& c) {
    const auto* marker = c.get_if<entry::CompactionMarker>();
    return marker && marker->running;
  }));

  if (running_rewound) {
    state.current_prompt_id.reset();
    state.prompt_busy = false;
  }
  if (turn_rewound) {
    state.discard_in_progress_assistant();
    state.prompt_busy = false;
  }
  if (restore) {
    state.prompt_input.replace_with(*restore);
    state.prompt_busy = false;
  }

  retain_keys(state.prompt_attachment_fingerprints, [&](const core::PromptId& id) { return state.cards.contains(id.uuid()); });
  retain_keys(state.prompt_attachments, [&](const core::PromptId& id) { return state.cards.contains(id.uuid()); });
  std::erase_if(state.tool_results_by_call_id, [&](const auto& item) { return item.second.position >= cut; });
  state.rebuild_card_lookups();
  state.invalidate_wrap_cache();
  ++state.cards_revision;
  ++state.view_revision;
  state.accepted_prompt.reset();
  state.last_turn_outcome.reset();

  const std::string target =
      restore ? fmt::format("prompt \"{}\"", rewound_prompt_preview(*restore)) : fmt::format("message index {}", message_index);
  push_runtime_note(state, NoteKind::session_rewound, "Session rewound to " + target + ".");

  ReduceOutcome out;
  out.redraw = true;
  out.refresh_state = true;
  return out;
}

ReduceOutcome apply_state_snapshot(AppState& state, const core::SessionStateSnapshot& snap, rt::Instant now) {
  ReduceOutcome out;
  out.redraw = true;
  state.session_title.title = snap.session_title;
  state.session_title.applied = snap.title_applied.value_or(true);
  state.active_facet = snap.active_facet;
  state.adventurous_handoff_active = snap.adventurous_handoff_active;
  state.session_starred = snap.session_starred;
  if (snap.active_model) state.active_model = *snap.active_model;
  state.active_reasoning_effort = effort_text(snap.active_reasoning_effort);
  state.current_goal = snap.current_goal;
  if (snap.goal_limits) {
    // Goal cards rebuilt before the limits were known get the maxima now.
    if (!state.goal_limits_known) {
      bool filled = false;
      for (ConversationEntry& card : state.cards) {
        auto* goal = card.get_if<entry::GoalStatus>();
        if (!goal || !goal->limits || goal->limits->max_agent_resumes_per_goal || goal->limits->max_continuations_per_goal) continue;
        goal->limits->max_agent_resumes_per_goal = snap.goal_limits->max_agent_resumes_per_goal;
        goal->limits->max_continuations_per_goal = snap.goal_limits->max_continuations_per_goal;
        filled = true;
      }
      if (filled) state.invalidate_wrap_cache();
    }
    state.goal_limits = *snap.goal_limits;
    state.goal_limits_known = true;
  }
  state.active_plan = snap.active_plan;

  for (const core::DaemonEvent& e : snap.pending_interrogatives) {
    std::optional<PendingInterrogative> record = pending_interrogative_record(e);
    if (!record) continue;
    if (!record->subagent_handle && record->prompt_id && state.released_prompt_ids.contains(*record->prompt_id)) continue;
    if (interrogative_is_known(state, record->id)) continue;
    const bool nothing_shown = !state.pending_interrogative.has_value();
    state.show_or_queue_interrogative(std::move(*record));
    if (nothing_shown) state.interrogative_response_pending.reset();
  }

  state.cwd = snap.cwd ? std::optional(snap.cwd->string()) : std::nullopt;
  state.cwd_stack_depth = snap.cwd_stack_depth;
  if (snap.source_control) {
    SourceControlSummary sc;
    sc.label = rl::to_json(*snap.source_control);
    state.source_control = std::move(sc);
  } else {
    state.source_control.reset();
  }
  state.context_usage = snap.context_usage;
  state.served_model = snap.served_model;
  state.context_clear_disabled = snap.context_clear_disabled;
  // A plan shown while the flag changes keeps its selected decision where it is still offered.
  if (state.interrogative_takeover && state.pending_interrogative) {
    state.interrogative_takeover->sync_plan_choices(
        state.context_clear_disabled, state.pending_interrogative->type == core::InterrogativeType::plan_handoff);
  }
  state.provider_notices = snap.provider_notices;
  if (state.model_options != snap.model_options) ++state.view_revision;
  state.model_options = snap.model_options;

  // The lists the prompt typeahead offers; its candidate cache follows them.
  const auto old_skills = state.available_skills;
  const auto old_subagents = state.available_subagents;
  const auto old_models = state.available_models;
  state.available_subagents = snap.available_subagents;
  state.available_skills = snap.available_skills;
  state.mcp_servers = snap.mcp_servers;
  if (!snap.available_models.empty()) {  // older daemons leave the list out
    state.available_models = snap.available_models;
    state.model_labels.clear();
    state.models_by_name.clear();
    for (const auto& m : state.available_models) {
      state.model_labels[m.name] = m.label;
      state.models_by_name[m.name] = m;
    }
  }
  if (snap.model_groups && snap.model_groups->version == 1 &&
      snap.model_groups->generation >= state.model_groups_revision) {
    state.model_groups_revision = snap.model_groups->generation;
    state.model_groups = snap.model_groups->groups;
  }
  state.note_catalog_lists_changed(old_skills, old_subagents, old_models);
  state.set_todos(snap.todos);
  state.flagged_files = snap.flags;
  state.set_conversation_updates(snap.conversation_updates);

  if (!snap.turn_in_flight) {
    std::optional<core::PromptId> key = state.current_prompt_id;
    if (!key && state.current_turn) key = state.current_turn->prompt_id;
    state.prompt_busy = false;
    state.cancel_pending = false;
    const auto timer = key ? state.turn_timers.find(*key) : state.turn_timers.end();
    if (!key || timer == state.turn_timers.end() || timer->second.ended_at) {
      out.local_turn_cleared = key && state.current_turn.has_value();
      state.current_prompt_id.reset();
      state.current_turn.reset();
      state.running_tool_name.reset();
      state.attached_turn_pending = 0;
    } else if (!state.busy_watchdog || state.busy_watchdog->first != *key) {
      state.busy_watchdog = std::pair{*key, now};
    }
  }
  bool layout_changed = false;
  if (snap.latest_compaction_summary) {
    for (auto it = state.cards.rbegin(); it != state.cards.rend(); ++it) {
      auto* marker = it->get_if<entry::CompactionMarker>();
      if (!marker || !marker->text.empty()) continue;
      marker->text = *snap.latest_compaction_summary;
      layout_changed = true;
      break;
    }
  }
  if (reconcile_warning_cards(state, snap)) layout_changed = true;
  if (sync_goal_status_card(state)) layout_changed = true;
  if (layout_changed) state.invalidate_wrap_cache();
  return out;
}

namespace {

// The goal card the live view showed for a recorded goal change. A continuation's card comes
// from the driver's prompt and an accepted proposal shows none, as live. The budget's maxima
// are filled in when the state snapshot reports them, if they are not known yet.
template <class Push>
void push_rebuilt_goal_card(AppState& state, const core::StateDelta& delta, Push push) {
  using Known = core::GoalTransitionKnown;
  const auto* change = std::get_if<core::StateDelta::GoalMetadataChanged>(&delta.v);
  if (!change || !change->goal) return;
  const core::GoalTransition& transition = change->transition;
  if (transition == Known::accepted || transition == Known::reiterated) return;
  const core::CurrentGoal& goal = *change->goal;
  const bool paused = transition == Known::paused;
  std::string label = paused ? std::string("Goal paused (`/goal resume` to resume):") : goal_transition_label(transition);
  if (goal.summary.empty() && label.ends_with(':')) label.pop_back();
  entry::GoalCardLimits limits;
  if (state.goal_limits_known) {
    limits.max_agent_resumes_per_goal = state.goal_limits.max_agent_resumes_per_goal;
    limits.max_continuations_per_goal = state.goal_limits.max_continuations_per_goal;
  }
  limits.agent_resumes_used = goal.agent_resume_count;
  limits.continuations_used = goal.continuation_count;
  const std::string lifecycle = wire_name_snapshots(goal.lifecycle);
  push(entry::GoalStatus{goal.id.as_str(), std::move(label), goal.summary, false, false, lifecycle, 0, limits});
  // The live event for the same change, should it still come, adds no second card.
  GoalTransitionMarks& mark = state.goal_transition_marks[goal.id.as_str()];
  mark.last_update = goal.updated_at;
  if (paused) {
    mark.paused_at = goal.updated_at;
    mark.pause_shown = true;
  }
  state.last_goal_status = std::pair{goal.id.as_str(), lifecycle};
}

}  // namespace

std::vector<entry::PromptReference> prompt_reference_entries(std::span<const core::SystemReminderReason> reasons,
                                                             const core::PromptId& prompt) {
  using R = core::KnownSystemReminderReason;
  std::vector<entry::PromptReference> out;
  for (const core::SystemReminderReason& reason : reasons) {
    const R* known = reason.known();
    if (!known) continue;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, R::SkillReference>) {
            if (r.prompt_id == prompt) out.push_back({"skill", r.name, std::nullopt});
          } else if constexpr (std::is_same_v<T, R::FileReference>) {
            if (r.prompt_id == prompt) out.push_back({"file", r.path, r.kind});
          } else if constexpr (std::is_same_v<T, R::SubagentReference>) {
            if (r.prompt_id == prompt) out.push_back({"subagent", r.name, std::nullopt});
          }
        },
        known->value);
  }
  return out;
}

ReduceOutcome apply_history_snapshot(AppState& state, const core::SessionHistorySnapshot& snap) {
  using K = core::KnownSessionHistoryItem;
  state.history_revision = snap.history_revision;
  const CardExpansion saved_expansion = state.card_expansion;
  const std::optional<CardKey> saved_focus = state.navigation_selected;
  const CardIdentityMap old_identities = full_identity_map(state);
  // A compaction still running (or its progress) survives the rebuild under its id.
  std::map<std::string, entry::CompactionMarker> compaction_markers;
  for (const ConversationEntry& card : state.cards)
    if (const auto* marker = card.get_if<entry::CompactionMarker>()) compaction_markers.emplace(marker->compaction_id, *marker);
  // Plugin cards that arrived live are not all in the history yet: they are kept and come back
  // after the history's cards unless the snapshot holds them.
  std::vector<entry::PluginCard> live_plugin_cards;
  for (const ConversationEntry& card : state.cards)
    if (const auto* plugin = card.get_if<entry::PluginCard>(); plugin && !plugin->from_history)
      live_plugin_cards.push_back(*plugin);

  // Reset every card and per-turn table the live reducer keeps.
  state.invalidate_wrap_cache();
  ++state.cards_revision;
  ++state.view_revision;
  state.cards.clear();
  state.card_index_marks.clear();
  state.thinking_durations.clear();
  state.card_lookaside.clear();
  state.first_seen_at_by_id.clear();
  state.stream_error_note.reset();
  state.released_prompt_ids.clear();
  state.late_error_prompt_ids.clear();
  state.prompt_attachments.clear();
  state.prompt_attachment_fingerprints.clear();
  state.tool_results_by_call_id.clear();
  state.clear_card_anchored_items();
  state.clear_card_side_items();
  // History holds no turn durations: the timers of the turns the rebuilt conversation still
  // holds come back after the walk, so a rebuild in the middle of a turn (a compaction's) does
  // not restart its clock, nor lose a finished turn's time.
  std::map<core::PromptId, TurnTimer> kept_timers = std::exchange(state.turn_timers, {});
  state.turn_outcomes.clear();
  ++state.turn_timers_revision;
  state.backoff_waits.clear();
  state.backoff_error_types.clear();
  state.backoff_error_summaries.clear();
  state.retired_provider_waits.clear();
  state.running_turn_timers = 0;
  state.running_compactions = 0;
  state.symlink_warning_paths.clear();
  state.skill_warning_paths.clear();
  state.last_goal_status.reset();
  state.goal_transition_marks.clear();

  // A context clear carries the approved plan of the user message after it, unless an assistant
  // reply came between them.
  std::map<std::size_t, std::optional<std::string>> clear_plans;
  {
    std::optional<std::string> remembered;
    for (std::size_t i = snap.items.size(); i-- > 0;) {
      const K* item = snap.items[i].item.known();
      if (!item) continue;
      if (const auto* user = std::get_if<K::User>(&item->value)) {
        remembered = approved_plan(user->content);
      } else if (std::holds_alternative<K::ContextCleared>(item->value)) {
        clear_plans[i] = std::move(remembered);
        remembered.reset();
      } else if (std::holds_alternative<K::Assistant>(item->value)) {
        remembered.reset();
      }
    }
  }

  std::optional<std::string> facet = state.active_facet;
  std::string model = state.active_model;
  std::optional<std::string> previous_selection;
  // When each prompt was sent, so that a rebuilt footer tells how long its turn took, as the live
  // one did: the turn's timer runs from the prompt to its outcome, both placed on the steady clock
  // at their distance from now.
  std::map<core::PromptId, base::Timestamp> prompt_sent_at;
  const rt::Instant steady_now = rt::current_clock().now();
  const base::Timestamp wall_now = base::now_utc();
  const auto steady_at = [&](const base::Timestamp& at) {
    const std::int64_t back = (wall_now.seconds - at.seconds) * 1'000'000'000 +
                              (static_cast<std::int64_t>(wall_now.nanos) - static_cast<std::int64_t>(at.nanos));
    return steady_now - std::chrono::nanoseconds(std::max<std::int64_t>(0, back));
  };
  // The reminder reasons, gathered once: each prompt picks its own references from them.
  std::vector<core::SystemReminderReason> reminder_reasons;
  for (const core::SessionHistoryItem& element : snap.items) {
    const K* item = element.item.known();
    if (const auto* reminder = item ? std::get_if<K::SystemReminder>(&item->value) : nullptr) {
      reminder_reasons.push_back(reminder->reason);
    }
  }
  std::size_t item_index = 0;
  for (const core::SessionHistoryItem& element : snap.items) {
    const std::size_t this_item = item_index++;
    const K* item = element.item.known();
    if (!item) continue;
    const core::HistoryItemMeta& meta = item->meta();
    // The raw log index is what a rewind names (0 for the items the daemon made up).
    const HistoryItemIdentity identity{meta.item_id, meta.raw_history_index.value_or(0)};
    const auto push = [&](ConversationEntry card) { push_card_with_identity(state, identity, std::move(card), card_meta(facet, model)); };
    const auto note = [&](NoteKind kind, std::string text) { push(entry::SystemEvent{kind, std::move(text)}); };
    std::visit(
        [&](const auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, K::SessionLifecycle>) {
            note(NoteKind::notice, it.text);
          } else if constexpr (std::is_same_v<T, K::User>) {
            // The goal driver's prompt is the compact card the live view showed for it, not a
            // prompt the developer typed.
            prompt_sent_at.try_emplace(it.prompt_id, it.emitted_at);
            const auto continuation =
                it.kind == core::MessageUserKind::reiterated ? parse_goal_continuation(it.content) : std::nullopt;
            if (continuation) {
              push(goal_continuation_card(state.current_goal ? state.current_goal->id.as_str() : std::string(), *continuation));
            } else {
              push_card_with_identity_and_id(state, identity, it.prompt_id,
                                             entry::UserPrompt{it.content, prompt_reference_entries(reminder_reasons, it.prompt_id)},
                                             card_meta(facet, model), it.emitted_at);
            }
          } else if constexpr (std::is_same_v<T, K::Assistant>) {
            std::vector<core::ContentBlock> rest;
            bool calls = false;
            for (const core::ContentBlock& b : it.blocks) {
              if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&b.value)) {
                calls = true;
                push(entry::ToolCall{use->id, use->name, boost::json::serialize(use->input)});
                own_by_prompt(state, it.prompt_id);
              } else {
                rest.push_back(b);
              }
            }
            if (!rest.empty()) {
              if (it.thinking_run_durations && !it.thinking_run_durations->empty()) {
                std::vector<std::uint64_t>& runs = state.thinking_durations[state.cards.size()];
                for (const core::ThinkingRunDuration& run : *it.thinking_run_durations) runs.push_back(run.duration_ms);
              }
              push(entry::AssistantMessage{std::move(rest)});
              own_by_prompt(state, it.prompt_id);
            }
            if (calls) {
              state.current_prompt_id = it.prompt_id;
              state.prompt_busy = true;
              state.released_prompt_ids.erase(it.prompt_id);
              state.late_error_prompt_ids.erase(it.prompt_id);
            } else {
              state.released_prompt_ids.insert(it.prompt_id);
              if (state.current_prompt_id == it.prompt_id) {
                state.current_prompt_id.reset();
                state.prompt_busy = false;
              }
            }
          } else if constexpr (std::is_same_v<T, K::ToolResult>) {
            // Plain text content lives in the card's output only; other content is the display
            // when the tool left no live one.
            std::optional<core::ToolLiveDisplayContent> display;
            const bool text_content = it.content && it.content->value.index() == core::ToolResultContent::kText;
            if (it.live_display) {
              display = **it.live_display;
            } else if (it.content && !text_content) {
              display = core::ToolLiveDisplayContent{*it.content};
            }
            push(entry::ToolResult{it.call_id, result_text(it.content), live_text(it.live_display), it.write_target,
                                   it.is_error.value_or(false), std::move(display), text_content});
            // The live result is the prompt's card too; a refresh must not orphan it.
            own_by_prompt(state, it.prompt_id);
          } else if constexpr (std::is_same_v<T, K::FacetSwitch>) {
            note(NoteKind::facet_switched, fmt::format("Facet switched from {} to {}.", it.from_facet, it.to_facet));
            facet = it.to_facet;
          } else if constexpr (std::is_same_v<T, K::ModelSwitch>) {
            note(NoteKind::model_switched,
                 fmt::format("Model switched from {} to {}.", model_reasoning::model_label_with_effort(it.from_model, effort_text(it.from_reasoning_effort)),
                             model_reasoning::model_label_with_effort(it.to_model, effort_text(it.to_reasoning_effort))));
            model = it.to_model;
          } else if constexpr (std::is_same_v<T, K::ModelSwitchV1> || std::is_same_v<T, K::ModelSwitchV2>) {
            const std::string to = model_reasoning::model_label_with_effort(it.selection.to_model, effort_text(it.selection.reasoning_effort));
            // The record names the model it switched from; a switch that kept the model (a route
            // change) was never announced live.
            const std::string from = previous_selection   ? *previous_selection
                                     : it.selection.from_model ? *it.selection.from_model
                                                               : std::string("initial selection");
            if (from != to) note(NoteKind::model_switched, fmt::format("Model switched\n  from: {}\n  to: {}", from, to));
            previous_selection = to;
            model = it.selection.to_model;
          } else if constexpr (std::is_same_v<T, K::TurnOutcomeV1>) {
            TurnOutcomeKind kind = TurnOutcomeKind::done;
            if (it.outcome == core::TurnOutcomeKnown::cancelled) kind = TurnOutcomeKind::cancelled;
            if (it.outcome == core::TurnOutcomeKnown::errored) kind = TurnOutcomeKind::failed;
            // The reason the live view showed, kept with the outcome; older histories lack it.
            if (kind == TurnOutcomeKind::failed && it.error) {
              push(entry::AssistantError{*it.error});
              own_by_prompt(state, it.prompt_id);
            }
            if (const auto sent = prompt_sent_at.find(it.prompt_id); sent != prompt_sent_at.end() && !it.superseded_by) {
              const TurnTimerState stopped = kind == TurnOutcomeKind::cancelled ? TurnTimerState::cancelled
                                             : kind == TurnOutcomeKind::failed  ? TurnTimerState::failed
                                                                                : TurnTimerState::completed;
              state.turn_timers.insert_or_assign(it.prompt_id,
                                                 TurnTimer{steady_at(sent->second), steady_at(it.ended_at), stopped});
              ++state.turn_timers_revision;
            }
            state.record_turn_outcome(it.prompt_id, TurnOutcomeRecord{kind, wire_name_snapshots(it.outcome), it.ended_at, it.superseded_by});
          } else if constexpr (std::is_same_v<T, K::StateUpdate>) {
            push_rebuilt_goal_card(state, it.delta, [&](ConversationEntry card) { push(std::move(card)); });
          } else if constexpr (std::is_same_v<T, K::SystemReminder>) {
            push(entry::SystemReminder{it.display_name, it.reason, it.slug, it.body});
          } else if constexpr (std::is_same_v<T, K::ContextCleared>) {
            const auto plan = clear_plans.find(this_item);
            push(entry::ContextClear{it.plan_path, plan != clear_plans.end() ? plan->second : std::nullopt});
          } else if constexpr (std::is_same_v<T, K::CompactionFencepost>) {
            const std::string id = it.compaction_id.to_string();
            entry::CompactionMarker marker{id, it.summary, false, "completed", {}};
            if (auto kept = compaction_markers.find(id); kept != compaction_markers.end()) {
              marker.running = kept->second.running;
              marker.state = kept->second.state;
              marker.detail = kept->second.detail;
              marker.started_at = kept->second.started_at;
              marker.ended_at = kept->second.ended_at;
              marker.outcome = kept->second.outcome;
              // The live completion's fallback mark is not in the fencepost: the rebuild keeps it.
              constexpr std::string_view kFallback = "[native fallback] ";
              if (kept->second.text.starts_with(kFallback) && !marker.text.starts_with(kFallback))
                marker.text = std::string(kFallback) + marker.text;
            }
            marker.reattachment = entry::compaction_reattachment(it.reattachment);
            marker.continuation_prompt = it.continuation_prompt;
            push(std::move(marker));
          } else if constexpr (std::is_same_v<T, K::NativeCompactionBoundaryV1>) {
            note(NoteKind::notice, fmt::format("Native compaction boundary {} ({})", it.projection.compaction_id.to_string(),
                                               it.projection.protocol));
          } else if constexpr (std::is_same_v<T, K::SubagentSpawnV0> || std::is_same_v<T, K::SubagentSpawnV1> ||
                               std::is_same_v<T, K::SubagentSpawnV2>) {
            const std::string at = rl::to_json(it.emitted_at);
            push(entry::SubagentSpawn{it.handle, it.subagent_type, it.model, at});
            state.card_index_marks[state.cards.size() - 1] = at;
          } else if constexpr (std::is_same_v<T, K::SubagentCompleteV1>) {
            const std::string at = rl::to_json(it.emitted_at);
            push(entry::SubagentCompletion{it.handle, static_cast<std::uint8_t>(it.outcome.kind), it.result_summary, at});
            state.card_index_marks[state.cards.size() - 1] = at;
          } else if constexpr (std::is_same_v<T, K::ClassifierDecision>) {
            push(classification_entry(it.call_id, it.tool_name, it.command, it.outcome, it.risk_level,
                                      it.user_permissiveness_level, it.explanation, it.subagent_handle));
            own_by_prompt(state, it.prompt_id);
          } else if constexpr (std::is_same_v<T, K::RewindReaskDisclosureV1>) {
            note(NoteKind::notice, "Re-asking the discarded question \u2014 submitted for the next turn");
            state.reask_pending = true;
          } else if constexpr (std::is_same_v<T, K::LocalCommand>) {
            push(entry::LocalCommand{it.command, it.stdout, it.stderr, it.exit_code, it.shared_with_agent});
          } else if constexpr (std::is_same_v<T, K::PluginCardV1>) {
            push(entry::PluginCard{it.plugin, it.markdown, it.id.to_string(), rl::to_json(it.emitted_at), true, true});
          }
        },
        item->value);
  }
  std::set<std::string> history_plugin_ids;
  for (const ConversationEntry& card : state.cards)
    if (const auto* plugin = card.get_if<entry::PluginCard>()) history_plugin_ids.insert(plugin->id);
  for (entry::PluginCard& plugin : live_plugin_cards)
    if (!history_plugin_ids.contains(plugin.id)) push_client_card(state, std::move(plugin));
  // A kept timer is the live one and wins over the one made from the history's times.
  for (auto& [prompt_id, timer] : kept_timers) {
    if (state.cards.contains(prompt_id.uuid()))
      state.turn_timers.insert_or_assign(prompt_id, timer);
  }
  state.running_turn_timers = static_cast<std::uint32_t>(
      std::ranges::count_if(state.turn_timers, [](const auto& t) { return !t.second.ended_at; }));
  std::uint64_t running = 0;
  for (const ConversationEntry& card : state.cards)
    if (const auto* marker = card.get_if<entry::CompactionMarker>(); marker && marker->running) ++running;
  state.running_compactions = static_cast<std::uint32_t>(std::min<std::uint64_t>(running, std::numeric_limits<std::uint32_t>::max()));
  state.rebuild_card_lookups();

  state.card_expansion = saved_expansion;
  state.navigation_selected = saved_focus;
  const CardIdentityMap new_identities = full_identity_map(state);
  const CardIdentityMap none;
  carry_card_state_by_identity(state.card_expansion, state.navigation_selected, IdentityMaps{old_identities, none},
                               IdentityMaps{new_identities, none});
  sync_goal_status_card(state);
  if (state.current_prompt_id && !state.accepted_prompt) {
    state.accepted_prompt = state.current_prompt_id;
    state.last_turn_outcome.reset();
  }
  ReduceOutcome out;
  out.redraw = true;
  return out;
}

}  // namespace ow::cli::tui
