#include "cli/tui/state/card_pushes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <limits>

#include "base/digest.hpp"
#include "base/record/json_tree.hpp"
#include "base/text_space.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

std::string_view first_line(std::string_view s) { return s.substr(0, s.find('\n')); }

std::string_view transport_name(bool http) { return http ? "http" : "stdio"; }

// A string member of a JSON object text; the last one wins, as in a parsed object.

void note_first_seen(AppState& state, const CardId& id, base::Timestamp utc_now) {
  state.first_seen_at_by_id.emplace(id, utc_now);
}

}  // namespace

std::optional<std::string> json_string_member(std::string_view json, std::string_view key) {
  auto tree = rl::parse_json_text(json);
  if (!tree) return std::nullopt;
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object) return std::nullopt;
  std::optional<std::string> found;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != key) continue;
    const rl::JsonNode v = root.value(i);
    found = v.kind() == rl::NodeKind::string ? std::optional<std::string>(std::string(v.as_string())) : std::nullopt;
  }
  return found;
}

void push_local_message(AppState& state, ConversationEntry card, CardMeta meta, std::optional<CardId> id) {
  state.cards.push(std::move(card), std::move(meta), id);
  ++state.cards_revision;
  ++state.view_revision;
}

void push_client_card(AppState& state, ConversationEntry card) {
  push_local_message(state, std::move(card), CardMeta{}, std::nullopt);
}

CardMeta origin_meta(const AppState& state) {
  CardMeta meta;
  if (state.active_facet && !state.active_facet->empty()) meta.facet = state.active_facet;
  meta.model = state.active_model_label();
  return meta;
}

void push_runtime_note(AppState& state, NoteKind kind, std::string text) {
  push_client_card(state, entry::SystemEvent{kind, std::move(text)});
}

std::optional<std::string> switch_error_message(const TuiTransportError& error) {
  if (error.kind == TuiTransportError::Kind::unchanged) return std::nullopt;
  return error.display;
}

std::string todo_delete_error_message(const TuiTransportError& error) {
  if (error.kind == TuiTransportError::Kind::todo_has_dependents) {
    return fmt::format("Todo has dependents: {}", fmt::join(error.dependents, ", "));
  }
  return error.display;
}

std::string prompt_submission_error_message(const TuiTransportError& error) {
  if (error.kind == TuiTransportError::Kind::transport) return "daemon unreachable";
  return error.display;
}

std::optional<PromptHistoryEntry> append_accepted_prompt_to_history(AppState& state, std::string text) {
  return state.prompt_history.append_with_kind(PromptHistoryKind::prompt, std::move(text), false);
}

Flash reload_queued_flash(rt::Instant now) {
  return Flash::lasting("Daemon reload queued until the current turn completes", FlashLevel::info, now);
}

std::string_view reload_subsystem_label(core::ReloadSubsystem subsystem) {
  using S = core::ReloadSubsystem;
  switch (subsystem) {
    case S::facets: return "facets";
    case S::hooks: return "hooks";
    case S::permissions: return "permissions";
    case S::context_files: return "context files";
    case S::extensions: return "extensions";
    case S::subagents: return "subagents";
    case S::skills: return "skills";
    case S::providers: return "providers";
    case S::active_model: return "active model";
    case S::mcp: return "MCP servers";
    case S::permission_monitor: return "permission monitor";
    case S::plugins: return "Plugins";
  }
  return "unknown";
}

Flash reload_completed_flash(const core::ReloadResponse& response, rt::Instant now) {
  if (response.failed.empty()) return Flash::lasting("Daemon reloaded", FlashLevel::success, now);
  // The subsystems' own order, each once, whatever order the report lists them in.
  std::vector<core::ReloadSubsystem> failed = response.failed;
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  std::vector<std::string_view> labels;
  for (const auto s : failed) labels.push_back(reload_subsystem_label(s));
  return Flash::lasting(fmt::format("Reloaded with failures: {}", fmt::join(labels, ", ")), FlashLevel::warning, now);
}

entry::PermissionClassification classification_entry(std::string call_id, std::string_view tool_name,
                                                     const std::optional<std::string>& command,
                                                     core::ClassifierOutcome outcome,
                                                     std::optional<core::ClassifierRiskLevel> risk,
                                                     std::optional<core::ClassifierPermissivenessLevel> permissiveness,
                                                     std::optional<std::string> explanation,
                                                     std::optional<std::string> subagent) {
  entry::PermissionClassification out;
  out.call_id = std::move(call_id);
  out.decision = static_cast<std::uint8_t>(outcome);
  const bool has_command =
      command && std::any_of(command->begin(), command->end(), [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
  out.subject = has_command ? *command : std::string(tool_name);
  out.risk = risk ? static_cast<std::uint8_t>(*risk) : 4;
  out.permissiveness = permissiveness ? static_cast<std::uint8_t>(*permissiveness) : 4;
  out.explanation = std::move(explanation);
  out.subagent = std::move(subagent);
  return out;
}

std::string format_stream_gap(std::uint64_t missed) {
  return fmt::format("SSE stream gap detected; {} event(s) were missed.", missed);
}

std::string format_stream_error(std::string_view error, std::uint32_t count) {
  std::string text = fmt::format("SSE stream error: {}", error);
  if (count > 1) text += fmt::format(" (×{})", count);
  return text;
}

std::string format_mcp_connected(std::string_view server, bool http, std::uint64_t tools, std::uint64_t resources) {
  return fmt::format("MCP {} connected · {} · {} tool(s) · {} resource(s)", server, transport_name(http), tools,
                     resources);
}

std::string format_mcp_disconnected(std::string_view server, bool http, std::string_view reason) {
  const std::string head = reason_head(reason);
  std::string text = fmt::format("MCP {} disconnected · {} · {}", server, transport_name(http), head);
  if (head != base::trim_ascii(reason)) {
    text += fmt::format("\nServer: {}\nTransport: {}\nReason: {}", server, transport_name(http), reason);
  }
  return text;
}

std::string format_mcp_reconnecting(std::string_view server, bool http, std::uint64_t attempt, std::uint64_t delay_ms) {
  const std::string delay = delay_ms % 1000 == 0 ? fmt::format("{}s", delay_ms / 1000) : fmt::format("{}ms", delay_ms);
  return fmt::format("MCP {} reconnecting · {} · attempt {} · retry in {}", server, transport_name(http), attempt, delay);
}

std::string format_mcp_disabled(std::string_view server, bool http, std::string_view reason) {
  return fmt::format("MCP {} disabled · {} · {}\nUse /mcp {} enable to resume connecting", server, transport_name(http),
                     reason, server);
}

std::string format_notifications_pending(std::uint64_t count) {
  return fmt::format("{} notification(s) pending: ", count);
}

std::string format_provider_error(std::string_view display, std::optional<std::string_view> detail) {
  if (!detail) return std::string(display);
  return fmt::format("{}\n\n{}", display, *detail);
}

std::string shorten_first_line(std::string_view text) {
  const std::string_view line = base::trim_ascii(first_line(text));
  // Characters, not bytes: count the starts of UTF-8 sequences.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == 48) return std::string(line.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(line);
}

std::string reason_head(std::string_view text) {
  const auto colon = text.find(':');
  return std::string(base::trim_ascii(colon == std::string_view::npos ? text : text.substr(0, colon)));
}

std::string whole_reason_if_cut(std::string_view text) {
  const std::string_view whole = base::trim_ascii(text);
  return reason_head(text) == whole ? std::string() : std::string(whole);
}

NoteOutcome note_stream_gap(AppState& state, std::uint64_t missed) {
  push_runtime_note(state, NoteKind::stream_gap, format_stream_gap(missed));
  return {true, true};
}

bool push_or_update_stream_error_note(AppState& state, std::string_view error) {
  if (const auto& note = state.stream_error_note;
      note && !state.cards.empty() && note->index == state.cards.size() - 1 && note->error == error) {
    const entry::SystemEvent* card = state.cards.back().runtime_note();
    if (card && card->event_type == NoteKind::failure) {
      if (card->text == format_stream_error(note->error, note->count)) {
        auto& stored = *state.stream_error_note;
        if (stored.count < std::numeric_limits<std::uint32_t>::max()) ++stored.count;
        state.cards.back().get_if<entry::SystemEvent>()->text = format_stream_error(stored.error, stored.count);
        state.invalidate_wrap_cache();
      }
      return false;
    }
  }
  push_runtime_note(state, NoteKind::failure, format_stream_error(error, 1));
  state.stream_error_note = StreamErrorNote{std::string(error), state.cards.size() - 1, 1};
  return true;
}

std::optional<McpNoteRef> find_mcp_status_note(const AppState& state, std::string_view server) {
  const auto it = state.card_lookaside.find(std::string(server));
  if (it == state.card_lookaside.end() || it->second.index >= state.cards.size()) return std::nullopt;
  const entry::SystemEvent* note = state.cards[it->second.index].runtime_note();
  if (!note || !is_mcp_note_kind(note->event_type)) return std::nullopt;
  if (!note->text.starts_with(fmt::format("MCP {} ", server))) return std::nullopt;
  return McpNoteRef{it->second.index, note->event_type};
}

bool push_or_update_mcp_status_note(AppState& state, std::string_view server, NoteKind kind,
                                    std::string_view long_text, std::string short_line,
                                    std::optional<std::string> failure_reason) {
  constexpr std::size_t kKeptLines = 20;
  const std::optional<McpNoteRef> found = find_mcp_status_note(state, server);
  McpStatusRecord* record = nullptr;
  if (found) {
    record = &state.card_lookaside[std::string(server)];
    record->lines.push_back(std::move(short_line));
    if (record->lines.size() > kKeptLines) {
      record->lines.pop_front();
      ++record->dropped;
    }
  } else {
    push_runtime_note(state, kind, std::string());
    record = &state.card_lookaside[std::string(server)];
    *record = McpStatusRecord{state.cards.size() - 1, {std::move(short_line)}, 0, {}};
  }
  if (failure_reason) record->failure_reason = std::move(*failure_reason);
  const std::uint64_t count = record->lines.size() + record->dropped;
  std::string text(first_line(long_text));
  if (count > 1) text += fmt::format(" · ×{}", count);
  text += '\n';
  if (record->dropped > 0) text += fmt::format("(+{} earlier)\n", record->dropped);
  text += fmt::format("{}", fmt::join(record->lines, "\n"));
  if (!record->failure_reason.empty()) text += "\nLast failure: " + record->failure_reason;
  auto* note = state.cards[record->index].get_if<entry::SystemEvent>();
  note->text = std::move(text);
  note->event_type = kind;
  if (found) state.invalidate_wrap_cache();
  return !found;
}

void push_described_note(AppState& state, std::string text, CardMeta meta) {
  push_local_message(state, entry::SystemEvent{NoteKind::notice, std::move(text)}, std::move(meta), std::nullopt);
}

CardMeta card_meta(const std::optional<std::string>& facet, std::string_view model) {
  CardMeta meta;
  if (facet && !facet->empty()) meta.facet = *facet;
  meta.model = std::string(model);
  return meta;
}

void push_card_with_identity(AppState& state, HistoryItemIdentity identity, ConversationEntry card, CardMeta meta) {
  state.cards.push(std::move(card), std::move(meta), std::nullopt, std::move(identity));
  ++state.cards_revision;
  ++state.view_revision;
}

void push_card_with_identity_and_id(AppState& state, HistoryItemIdentity identity, const core::PromptId& id,
                                    ConversationEntry card, CardMeta meta, base::Timestamp utc_now) {
  note_first_seen(state, id.uuid(), utc_now);
  state.cards.push(std::move(card), std::move(meta), id.uuid(), std::move(identity));
  ++state.cards_revision;
  ++state.view_revision;
  after_card_push(state, id);
}

void push_prompt_card(AppState& state, const core::PromptId& prompt_id, ConversationEntry card,
                      base::Timestamp utc_now) {
  note_first_seen(state, prompt_id.uuid(), utc_now);
  push_local_message(state, std::move(card), card_meta(state.active_facet, state.active_model), prompt_id.uuid());
  after_card_push(state, prompt_id);
  state.note_card_lookup(state.cards.size() - 1);
}

void after_card_push(AppState& state, const core::PromptId& prompt_id) {
  if (state.cards.empty()) return;
  const ConversationEntry& newest = state.cards.back();
  if (newest.get_if<entry::UserPrompt>()) {
    update_attachment_fingerprint(state, prompt_id);
    ++state.view_revision;
  } else if (const auto* result = newest.get_if<entry::ToolResult>()) {
    ToolResultSummary summary{result->output, result->detail, result->is_error};
    const std::uint64_t fingerprint = base::siphash_1_3(base::SipKey{}, result->output);
    state.tool_results_by_call_id.insert_or_assign(result->call_id,
                                                   ToolResultRef{state.cards.size() - 1, std::move(summary), fingerprint});
    ++state.view_revision;
  }
}

bool push_subagent_card(AppState& state, ConversationEntry card, std::string_view handle, std::string_view emitted_at,
                        bool completion) {
  const auto same = [&](const ConversationEntry& e) {
    if (completion) {
      const auto* c = e.get_if<entry::SubagentCompletion>();
      return c && c->handle == handle && c->emitted_at == emitted_at;
    }
    const auto* s = e.get_if<entry::SubagentSpawn>();
    return s && s->handle == handle && s->emitted_at == emitted_at;
  };
  if (std::any_of(state.cards.begin(), state.cards.end(), same)) return false;
  push_client_card(state, std::move(card));
  state.card_index_marks[state.cards.size() - 1] = std::string(emitted_at);
  state.note_card_lookup(state.cards.size() - 1);
  return true;
}

void append_loaded_instruction_path(AppState& state, std::string path) {
  ++state.cards_revision;
  ++state.view_revision;
  if (!state.cards.empty()) {
    if (auto* card = state.cards.back().get_if<entry::AgentInstructions>();
        card && card->prompt_id == state.current_prompt_id) {
      card->paths.push_back(std::move(path));
      return;
    }
  }
  push_client_card(state, entry::AgentInstructions{{std::move(path)}, state.current_prompt_id});
}

std::optional<entry::GoalCardLimits> goal_card_limits(const AppState& state) {
  if (!state.goal_limits_known || !state.current_goal) return std::nullopt;
  entry::GoalCardLimits limits;
  limits.max_agent_resumes_per_goal = state.goal_limits.max_agent_resumes_per_goal;
  limits.max_continuations_per_goal = state.goal_limits.max_continuations_per_goal;
  limits.agent_resumes_used = state.current_goal->agent_resume_count;
  limits.continuations_used = state.current_goal->continuation_count;
  return limits;
}

entry::GoalStatus goal_continuation_card(const std::string& goal_id, const GoalContinuation& continuation) {
  std::string status = continuation.limit ? fmt::format("Goal reiterated (continuation {} of {}):", continuation.number,
                                                        *continuation.limit)
                                          : fmt::format("Goal reiterated (continuation {}):", continuation.number);
  return entry::GoalStatus{goal_id, std::move(status), continuation.summary, false, false, std::string("active"), 0,
                           std::nullopt};
}

std::optional<GoalContinuation> parse_goal_continuation(std::string_view text) {
  // The driver's continuation text opens with this sentence; resumes and summaries do not.
  constexpr std::string_view kOpening = "Continue working toward the saved session goal.";
  if (!text.starts_with(kOpening)) return std::nullopt;
  std::optional<std::string> summary;
  std::optional<std::pair<std::uint32_t, std::optional<std::uint64_t>>> counts;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (!summary && line.starts_with("Goal: ")) summary = std::string(base::trim_ascii(line.substr(6)));
    if (!counts && line.starts_with("Continuation: ")) {
      std::string_view figures = line.substr(14);
      const auto slash = figures.find('/');
      std::uint32_t number = 0;
      std::uint64_t limit = 0;
      const std::string_view first = figures.substr(0, slash);
      const auto parsed = std::from_chars(first.data(), first.data() + first.size(), number);
      if (parsed.ec != std::errc() || parsed.ptr != first.data() + first.size()) return std::nullopt;
      std::optional<std::uint64_t> known;
      if (slash != std::string_view::npos) {
        const std::string_view second = figures.substr(slash + 1);
        const auto l = std::from_chars(second.data(), second.data() + second.size(), limit);
        if (l.ec == std::errc() && l.ptr == second.data() + second.size()) known = limit;
      }
      counts = std::pair{number, known};
    }
    at = end + 1;
  }
  if (!summary || !counts) return std::nullopt;
  return GoalContinuation{std::move(*summary), counts->first, counts->second};
}

void push_context_cleared_card(AppState& state, std::optional<std::string> plan_file, std::optional<std::string> text) {
  push_client_card(state, entry::ContextClear{std::move(plan_file), std::move(text)});
}

void update_attachment_fingerprint(AppState& state, const core::PromptId& prompt_id) {
  const auto it = state.prompt_attachments.find(prompt_id);
  if (it == state.prompt_attachments.end() || it->second.empty()) {
    state.prompt_attachment_fingerprints.erase(prompt_id);
    return;
  }
  // Each text is length-prefixed so that moving bytes between fields changes the hash.
  std::string bytes(reinterpret_cast<const char*>(prompt_id.uuid().bytes.data()), prompt_id.uuid().bytes.size());
  const auto put = [&](std::string_view s) {
    const std::uint64_t n = s.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    bytes.append(s);
  };
  for (const PromptAttachment& a : it->second) {
    put(a.label);
    put(a.kind);
    put(a.data_ref);
  }
  state.prompt_attachment_fingerprints[prompt_id] = base::siphash_1_3(base::SipKey{}, bytes);
}

void mark_turn_started(AppState& state, const core::PromptId& prompt_id, rt::Instant accepted_at) {
  start_agent_turn_timer(state, prompt_id, accepted_at);
  state.busy_watchdog.reset();
  state.released_prompt_ids.erase(prompt_id);
  state.late_error_prompt_ids.erase(prompt_id);
  state.current_prompt_id = prompt_id;
  state.accepted_prompt = prompt_id;
  state.last_turn_outcome.reset();
  state.prompt_busy = true;
  state.cancel_pending = false;
  state.esc_rewind_deadline.reset();
  state.compaction_cancel_deadline.reset();
  state.prompt_accepted_at = accepted_at;
  state.last_turn_activity_at = accepted_at;
  // The stream may have started this turn before its acceptance came back: keep what it streamed.
  if (!state.current_turn || state.current_turn->prompt_id != prompt_id) state.current_turn = InFlightTurn{prompt_id, {}, 0};
}

bool apply_prompt_accepted_at(AppState& state, std::string text, const core::PromptId& prompt_id,
                              std::vector<PromptAttachment> images, rt::Instant accepted_at, base::Timestamp utc_now) {
  // The turn's stream can overtake its submission's answer: the first card of this prompt that is
  // there already is where the prompt's card goes, so that it stays above the turn's cards and is
  // the card the prompt's id finds.
  const std::optional<std::size_t> first = state.cards.find(prompt_id.uuid());
  const bool has_prompt_card = first && state.cards[*first].get_if<entry::UserPrompt>() != nullptr;
  // A fast turn can finish before its submission's answer is handled: the late acceptance only
  // puts the prompt's card above the turn's cards and leaves the finished turn finished.
  if (const auto timer = state.turn_timers.find(prompt_id);
      timer != state.turn_timers.end() && timer->second.state != TurnTimerState::running &&
      state.released_prompt_ids.contains(prompt_id)) {
    if (!images.empty()) state.prompt_attachments[prompt_id] = std::move(images);
    if (has_prompt_card) return false;  // its card is there already
    push_prompt_card(state, prompt_id, entry::UserPrompt{std::move(text)}, utc_now);
    if (first) state.move_newest_card_to(*first);
    return true;
  }
  mark_turn_started(state, prompt_id, accepted_at);
  if (!images.empty()) {
    state.prompt_attachments[prompt_id] = std::move(images);
    update_attachment_fingerprint(state, prompt_id);
  }
  push_prompt_card(state, prompt_id, entry::UserPrompt{std::move(text)}, utc_now);
  if (first && !has_prompt_card) state.move_newest_card_to(*first);
  return true;
}

std::optional<std::string> write_plan_content(const entry::ToolCall& call) {
  if (call.tool_name != "write_plan" || !call.input) return std::nullopt;
  return json_string_member(*call.input, "content");
}

bool domains_touch_client_state(std::span<const std::string> domains) {
  static constexpr std::array<std::string_view, 6> kClient = {"todos", "flags", "env", "source_control",
                                                              "adventurous_handoff", "conversation_updates"};
  return std::any_of(domains.begin(), domains.end(), [](const std::string& d) {
    return std::find(kClient.begin(), kClient.end(), d) != kClient.end();
  });
}

bool domains_only_todos_or_updates(std::span<const std::string> domains) {
  return std::all_of(domains.begin(), domains.end(),
                     [](const std::string& d) { return d == "todos" || d == "conversation_updates"; });
}

bool newest_card_is_clear_marker(const AppState& state) {
  for (auto it = state.cards.rbegin(); it != state.cards.rend(); ++it) {
    if (const auto* reminder = it->get_if<entry::SystemReminder>()) {
      if (reminder->reason.tag() == "post_context_cleared") continue;
      return false;
    }
    if (it->get_if<entry::ContextClear>()) return true;
    const auto* note = it->runtime_note();
    return note && note->event_type == NoteKind::context_cleared;
  }
  return false;
}

std::optional<std::size_t> newest_card_with_key(const std::vector<CardKey>& keys, const CardKey& key) {
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

std::optional<std::string> json_content_text(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  return json_string_member(*json, "content");
}

bool drop_transient_notes(AppState& state) {
  const bool removed = state.remove_transient_notes();
  if (removed) ++state.view_revision;
  return removed;
}

std::optional<ToolResultSummary> find_tool_result(std::span<const ConversationEntry> cards,
                                                  std::optional<std::size_t> after, std::string_view call_id) {
  if (after && *after >= cards.size()) return std::nullopt;
  const std::size_t start = after ? *after + 1 : 0;
  for (std::size_t i = start; i < cards.size(); ++i) {
    const auto* result = cards[i].get_if<entry::ToolResult>();
    if (result && result->call_id == call_id) return ToolResultSummary{result->output, result->detail, result->is_error};
  }
  return std::nullopt;
}

}  // namespace ow::cli::tui
