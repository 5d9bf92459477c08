// The jobs list, which never shows a finished job running again, and the caches keyed by
// card identity, which are dropped or rebuilt whenever the cards they describe change.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/record/json_tree.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/todo_viewer_state.hpp"

namespace ow::cli::tui {

namespace {

bool terminal(const core::JobStatus& status) { return status.is_terminal(); }

std::optional<std::string> string_member(const rl::JsonNode& object, std::string_view key) {
  std::optional<std::string> found;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) != key) continue;
    const rl::JsonNode v = object.value(i);
    found = v.kind() == rl::NodeKind::string ? std::optional<std::string>(std::string(v.as_string())) : std::nullopt;
  }
  return found;
}

}  // namespace

void AppState::replace_async_jobs(std::vector<JobRow> rows) {
  async_jobs = std::move(rows);
  ++async_jobs_revision;
}

void AppState::reconcile_async_jobs(std::vector<JobRow> rows) {
  std::unordered_map<std::string_view, const JobRow*> previous;
  previous.reserve(async_jobs.size());
  for (const JobRow& row : async_jobs) previous.emplace(row.job.handle, &row);
  std::unordered_map<std::string_view, bool> listed;
  listed.reserve(rows.size());
  for (const JobRow& row : rows) listed.emplace(row.job.handle, true);
  std::erase_if(settled_jobs, [&](const auto& e) { return !listed.contains(e.first); });

  for (JobRow& row : rows) {
    if (const auto s = settled_jobs.find(row.job.handle); s != settled_jobs.end() && !terminal(row.job.status)) {
      if (terminal(s->second.status)) {
        row.job.status = s->second.status;
        row.job.ended_at = s->second.seen_at;
      } else if (s->second.cancel_requested) {
        row.cancel_requested = true;
      }
    }
    if (const auto p = previous.find(row.job.handle); p != previous.end()) {
      const JobRow& old = *p->second;
      if (!terminal(row.job.status) && terminal(old.job.status)) {
        row.job.status = old.job.status;
        row.job.ended_at = old.job.ended_at;
      }
      if (old.cancel_requested && !row.cancel_requested && !terminal(row.job.status)) row.cancel_requested = true;
    }
  }
  replace_async_jobs(std::move(rows));
}

bool AppState::session_is_working() const {
  if (working_override) return *working_override;
  const std::vector<JobRow>& rows = jobs_window ? *jobs_window : async_jobs;
  return std::any_of(rows.begin(), rows.end(),
                     [](const JobRow& row) { return !row.no_activity && !terminal(row.job.status); });
}

void AppState::mark_job_cancel_requested(std::string_view job_id) {
  auto [entry, inserted] =
      settled_jobs.try_emplace(std::string(job_id), SettledJob{core::JobStatus{core::JobStatus::Running{}}, {}, false});
  if (!terminal(entry->second.status)) entry->second.cancel_requested = true;
  const auto row = std::find_if(async_jobs.begin(), async_jobs.end(), [&](const JobRow& r) { return r.job.handle == job_id; });
  if (row != async_jobs.end() && !row->cancel_requested && !terminal(row->job.status)) {
    row->cancel_requested = true;
    ++async_jobs_revision;
  }
}

void AppState::apply_job_status(std::string_view job_id, core::JobStatus status, base::Timestamp utc_now) {
  const bool is_terminal = terminal(status);
  if (is_terminal && jobs_window) {
    const auto removed = std::erase_if(*jobs_window, [&](const JobRow& r) { return r.job.handle == job_id; });
    if (removed > 0 && jobs_window_total) *jobs_window_total = *jobs_window_total > 0 ? *jobs_window_total - 1 : 0;
    working_override.reset();
  }
  if (is_terminal) settled_jobs.insert_or_assign(std::string(job_id), SettledJob{status, utc_now, false});
  const auto row = std::find_if(async_jobs.begin(), async_jobs.end(), [&](const JobRow& r) { return r.job.handle == job_id; });
  if (row == async_jobs.end() || row->job.status == status) return;
  row->job.status = std::move(status);
  if (is_terminal) {
    row->cancel_requested = false;
    row->job.ended_at = utc_now;
  }
  ++async_jobs_revision;
}

void AppState::relabel_jobs(const std::optional<std::string>& handle, const std::string& selector,
                            const std::string& group) {
  bool matched = false;
  for (JobRow& row : async_jobs) {
    if (row.job.subagent_handle != handle) continue;
    if (row.job.model_selection != selector && row.job.model_group != group) continue;
    row.job.model_selection = selector;
    row.job.model_group = group;
    matched = true;
  }
  if (matched) ++async_jobs_revision;
}

void AppState::record_turn_outcome(const core::PromptId& prompt_id, TurnOutcomeRecord outcome) {
  if (const auto it = turn_outcomes.find(prompt_id); it != turn_outcomes.end() && it->second == outcome) return;
  turn_outcomes.insert_or_assign(prompt_id, std::move(outcome));
  ++turn_timers_revision;
  ++view_revision;
}

void AppState::invalidate_wrap_cache() {
  viewport.wrapped_body_cache.clear();
  viewport.card_wrap_keys.clear();
  viewport.wrapped_body_cache_bytes = 0;
  ++cards_revision;
  ++view_revision;
}

void AppState::drop_cached_body(const BodyCacheKey& key) {
  const auto it = viewport.wrapped_body_cache.find(key);
  if (it == viewport.wrapped_body_cache.end()) return;
  const std::uint64_t bytes = it->second ? it->second->estimated_bytes() : 0;
  viewport.wrapped_body_cache_bytes = viewport.wrapped_body_cache_bytes > bytes ? viewport.wrapped_body_cache_bytes - bytes : 0;
  viewport.wrapped_body_cache.erase(it);
}

void AppState::store_wrapped_body(const CardKey& card, const BodyCacheKey& key,
                                  std::shared_ptr<const tui_text::CachedBody> body) {
  if (!body) return;
  if (const auto old = viewport.card_wrap_keys.find(card); old != viewport.card_wrap_keys.end() && !(old->second == key)) {
    drop_cached_body(old->second);
  }
  drop_cached_body(key);
  const std::uint64_t bytes = body->estimated_bytes();
  viewport.wrapped_body_cache_bytes = viewport.wrapped_body_cache_bytes > std::numeric_limits<std::uint64_t>::max() - bytes
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : viewport.wrapped_body_cache_bytes + bytes;
  viewport.wrapped_body_cache.insert_or_assign(key, std::move(body));
  viewport.card_wrap_keys.insert_or_assign(card, key);
}

void AppState::evict_wrapped_body(const BodyCacheKey& key) {
  drop_cached_body(key);
  std::erase_if(viewport.card_wrap_keys, [&](const auto& entry) { return entry.second == key; });
}

void AppState::evict_in_flight_bodies() { evict_bodies_where(is_in_flight_assistant_key); }

void AppState::discard_in_progress_assistant() {
  if (current_turn) {
    purged_in_flight_prompts.push_back(current_turn->prompt_id);
    current_turn.reset();
  }
  purge_in_flight_assistant_cards();
  ++view_revision;
}

void AppState::purge_in_flight_assistant_cards() {
  retain_cards(card_expansion, [](const CardKey& k) { return !is_in_flight_assistant_key(k); });
  if (navigation_selected && is_in_flight_assistant_key(*navigation_selected)) navigation_selected.reset();
  evict_in_flight_bodies();
  if (current_turn) purged_in_flight_prompts.push_back(current_turn->prompt_id);
}

void AppState::rebuild_card_lookups() {
  auto prompts = std::make_shared<SubagentCardPrompts>();
  auto states = std::make_shared<ToolCallStates>();
  std::map<std::string, std::string> launch_prompt_by_type;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const ConversationEntry& card = cards[i];
    if (const auto* call = card.get_if<entry::ToolCall>()) {
      states->insert_or_assign(call->call_id, ToolCallState::pending);
      if (call->tool_name == "subagent" && call->input) {
        if (auto tree = rl::parse_json_text(*call->input); tree && tree->root().kind() == rl::NodeKind::object) {
          auto type = string_member(tree->root(), "subagent_type");
          auto prompt = string_member(tree->root(), "prompt");
          if (type && prompt) launch_prompt_by_type.insert_or_assign(std::move(*type), std::move(*prompt));
        }
      }
    } else if (const auto* result = card.get_if<entry::ToolResult>()) {
      if (const auto it = states->find(result->call_id); it != states->end()) {
        it->second = result->is_error ? ToolCallState::failed : ToolCallState::succeeded;
      }
    } else if (const auto* spawn = card.get_if<entry::SubagentSpawn>()) {
      if (const auto it = launch_prompt_by_type.find(spawn->subagent_type); it != launch_prompt_by_type.end()) {
        prompts->emplace(i, it->second);
      }
    }
  }
  subagent_card_prompts = std::move(prompts);
  tool_call_states = std::move(states);
}

namespace {

// The table to change in place when nothing else holds it, else a copy to change.
template <class T>
std::shared_ptr<T> writable(std::shared_ptr<const T>& shared) {
  if (shared && shared.use_count() == 1) return std::const_pointer_cast<T>(shared);
  return shared ? std::make_shared<T>(*shared) : std::make_shared<T>();
}

// The launch prompt of the newest "subagent" call of that type before `before`.
std::optional<std::string> launch_prompt_before(const std::vector<ConversationEntry>& cards, std::size_t before,
                                                std::string_view type) {
  for (std::size_t i = before; i-- > 0;) {
    const auto* call = cards[i].get_if<entry::ToolCall>();
    if (!call || call->tool_name != "subagent" || !call->input) continue;
    auto tree = rl::parse_json_text(*call->input);
    if (!tree || tree->root().kind() != rl::NodeKind::object) continue;
    auto found_type = string_member(tree->root(), "subagent_type");
    auto prompt = string_member(tree->root(), "prompt");
    if (found_type && prompt && *found_type == type) return prompt;
  }
  return std::nullopt;
}

}  // namespace

void AppState::note_card_lookup(std::size_t index) {
  if (index >= cards.size()) return;
  const ConversationEntry& card = cards[index];
  if (const auto* call = card.get_if<entry::ToolCall>()) {
    std::shared_ptr<ToolCallStates> states = writable(tool_call_states);
    states->insert_or_assign(call->call_id, ToolCallState::pending);
    tool_call_states = std::move(states);
  } else if (const auto* result = card.get_if<entry::ToolResult>()) {
    if (!tool_call_states || !tool_call_states->contains(result->call_id)) return;
    std::shared_ptr<ToolCallStates> states = writable(tool_call_states);
    states->at(result->call_id) = result->is_error ? ToolCallState::failed : ToolCallState::succeeded;
    tool_call_states = std::move(states);
  } else if (const auto* spawn = card.get_if<entry::SubagentSpawn>()) {
    std::optional<std::string> prompt = launch_prompt_before(cards.entries(), index, spawn->subagent_type);
    if (!prompt) return;
    std::shared_ptr<SubagentCardPrompts> prompts = writable(subagent_card_prompts);
    prompts->insert_or_assign(index, std::move(*prompt));
    subagent_card_prompts = std::move(prompts);
  }
}

void AppState::remap_expansion_keys(const std::vector<std::pair<std::size_t, CardKey>>& moves,
                                    const std::vector<std::pair<std::size_t, CardKey>>& targets) {
  for (const auto& [slot, old_key] : moves) {
    const auto target = std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.first == slot; });
    if (target != targets.end()) rename_card(card_expansion, old_key, target->second, navigation_selected);
  }
  purge_in_flight_assistant_cards();
}

void AppState::set_todos(std::vector<core::TodoSnapshot> list) {
  std::vector<core::TodoSnapshot> before = std::exchange(todos, std::move(list));
  ++todos_revision;
  retarget_todo_viewer(*this, before);
}

void AppState::set_conversation_updates(std::vector<core::ConversationUpdateV1> list) {
  if (list == conversation_updates) return;
  if (conversation_updates_seen.state == 0) {
    if (conversation_updates_seen.generation != clear_generation) {
      const bool extends = list.size() <= conversation_updates.size() &&
                           std::equal(list.begin(), list.end(), conversation_updates.begin());
      if (extends) {
        conversation_updates_seen.seen_length = list.size();
        conversation_updates_seen.generation = clear_generation;
      } else {
        conversation_updates_seen.state = 2;
      }
    } else if (conversation_updates_seen.seen_length < list.size()) {
      conversation_updates_seen.state = 2;
    }
  }
  conversation_updates = std::move(list);
  ++conversation_updates_revision;
  if (conversation_updates.empty()) {
    conversation_updates_open = false;
    conversation_updates_scroll = 0;
  }
}

void AppState::toggle_conversation_updates() {
  if (conversation_updates_seen.state != 2) return;
  if (conversation_updates_open) {
    conversation_updates_open = false;
  } else if (!conversation_updates.empty()) {
    conversation_updates_open = true;
  }
  conversation_updates_scroll = 0;
}

void AppState::clear_card_anchored_items() {
  card_anchored_items.clear();
  ++cards_revision;
  ++view_revision;
}

void AppState::clear_card_side_items() {
  card_side_items.clear();
  ++cards_revision;
  ++view_revision;
}

}  // namespace ow::cli::tui
