#include "cli/tui/surface/derive.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/record/json_tree.hpp"
#include "base/sip_hasher.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {

namespace {

constexpr std::uint32_t clamp32(std::uint64_t v) noexcept {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(v);
}

constexpr std::uint16_t saturating_increment(std::uint16_t v) noexcept {
  return v == std::numeric_limits<std::uint16_t>::max() ? v : static_cast<std::uint16_t>(v + 1);
}

std::optional<std::string> string_member(const std::optional<std::string>& json, std::string_view key) {
  return json ? json_string_member(*json, key) : std::nullopt;
}

bool is_resource_tool(std::string_view name) noexcept {
  return name == "mcp_read_resource" || name == "mcp_list_resources";
}

CardSlot entry_slot(std::uint64_t index, CardKind kind) {
  CardSlot slot;
  slot.anchor = CardSlot::kAnchored;
  slot.entry_index = index;
  slot.kind = kind;
  return slot;
}

std::optional<CardKind> plain_kind(const ConversationEntry& entry) {
  switch (entry.kind()) {
    case EntryKind::UserPrompt: return CardKind::UserPrompt;
    case EntryKind::AssistantError: return CardKind::AgentResponse;
    case EntryKind::SystemEvent:
      return entry.get_if<entry::SystemEvent>()->event_type == NoteKind::context_cleared ? CardKind::ContextClear
                                                                                          : CardKind::SystemEvent;
    case EntryKind::ContextClear: return CardKind::ContextClear;
    case EntryKind::AgentInstructions: return CardKind::AgentInstructions;
    case EntryKind::CompactionMarker: return CardKind::CompactionMarker;
    case EntryKind::PermissionClassification:
    case EntryKind::SilentSystemEvent:
    case EntryKind::SessionExported: return CardKind::SystemEvent;
    case EntryKind::SubagentSpawn:
    case EntryKind::SubagentCompletion:
    case EntryKind::SubagentFailover: return CardKind::Subagent;
    case EntryKind::PluginCard: return CardKind::PluginCard;
    case EntryKind::GoalStatus: return CardKind::GoalStatus;
    case EntryKind::SymlinkWarning: return CardKind::SymlinkWarning;
    case EntryKind::SkillLoadWarning: return CardKind::SkillLoadWarning;
    case EntryKind::ConfigPrecedenceWarning: return CardKind::ConfigPrecedenceWarning;
    case EntryKind::ProviderNotice: return CardKind::ProviderNotice;
    case EntryKind::FeedbackSent: return CardKind::FeedbackSent;
    case EntryKind::FeedbackDelivery: return CardKind::FeedbackDelivery;
    case EntryKind::CacheWarmResult: return CardKind::CacheWarmResult;
    case EntryKind::CacheWarmPaused: return CardKind::CacheWarmPaused;
    case EntryKind::LocalCommand: return CardKind::LocalCommand;
    case EntryKind::AssistantMessage:
    case EntryKind::ToolCall:
    case EntryKind::ToolResult:
    case EntryKind::SystemReminder: return std::nullopt;
  }
  return std::nullopt;
}

bool reminder_shown(const entry::SystemReminder& reminder, DeriveOptions options) {
  const std::string_view reason = reminder.reason.tag();
  if (reason == "reasoning_loop_detected") return false;
  if (is_always_shown_reminder(reason)) return true;
  if (reminder.key == "goal-paused-on-resume" || reminder.key == "goal-fuel-exhausted") return true;
  return options.show_all_reminders && reason != "post_context_cleared";
}

// Runs of text or thinking blocks over one message, with the rules every caller shares: a
// block of the other kind closes the run, a tool use closes it and stands alone.
struct RunWalker {
  struct Run {
    std::uint32_t start = 0, end = 0;
    bool thinking = false;
    std::uint16_t ordinal = 0;
  };
  std::optional<Run> pending;
  std::uint16_t thinking_counter = 0;
  std::optional<std::uint32_t> last_index;

  // Returns the run this block closed, if any.
  std::optional<Run> segment_block(std::uint32_t index, bool thinking, bool need_consecutive) {
    std::optional<Run> closed;
    const bool consecutive = !need_consecutive || (last_index && *last_index + 1 == index);
    if (pending && pending->thinking == thinking && consecutive) {
      pending->end = index;
    } else {
      closed = pending;
      pending = Run{index, index, thinking, 0};
      if (thinking) {
        pending->ordinal = thinking_counter;
        thinking_counter = saturating_increment(thinking_counter);
      }
    }
    last_index = index;
    return closed;
  }
  std::optional<Run> close() { return std::exchange(pending, std::nullopt); }
};

}  // namespace

bool is_always_shown_reminder(std::string_view reason) noexcept {
  static constexpr std::string_view kAlways[] = {
      "reasoning_loop_turn_escalation", "loop_streak_crop", "output_loop_mild", "output_loop_strong",
      "tool_markup_bounce", "lsp_server_missing", "model_group_degraded", "repeated_identical_tool_calls",
      "compaction_escalation"};
  return std::find(std::begin(kAlways), std::end(kAlways), reason) != std::end(kAlways);
}

bool is_thinking_block(const core::ContentBlock& block) noexcept {
  return std::holds_alternative<core::ContentBlock::Thinking>(block.value) ||
         std::holds_alternative<core::ContentBlock::RedactedThinking>(block.value) ||
         std::holds_alternative<core::ContentBlock::OpenAiReasoningOpaque>(block.value) ||
         std::holds_alternative<core::ContentBlock::CopilotReasoning>(block.value);
}

std::optional<std::string> mcp_server_for_tool_call(std::string_view name, const boost::json::value* input) {
  constexpr std::string_view kPrefix = "mcp__";
  if (name.starts_with(kPrefix)) {
    const std::string_view rest = name.substr(kPrefix.size());
    if (const auto end = rest.find("__"); end != std::string_view::npos) {
      if (end == 0) return std::nullopt;
      return std::string(rest.substr(0, end));
    }
  }
  if (is_resource_tool(name)) {
    if (input && input->is_object()) {
      if (const auto* server = input->as_object().if_contains("server_name"); server && server->is_string()) {
        return std::string(server->as_string());
      }
    }
    return std::string("__mcp_all");
  }
  return std::nullopt;
}

bool tool_card_category(std::string_view name, const boost::json::value* input, std::uint8_t category) {
  static constexpr std::array<std::string_view, 6> kBookkeeping = {"tool_search", "flag_important", "job_status",
                                                                   "job_cancel", "subagent", "conversation_update"};
  static constexpr std::array<std::string_view, 5> kReads = {"file_read", "file_read_hashline", "read_file", "grep",
                                                             "glob"};
  const auto among = [&](const auto& names) { return std::find(names.begin(), names.end(), name) != names.end(); };
  switch (category) {
    case 0: return name.starts_with("todo_") || among(kBookkeeping);
    case 2: {
      const auto server = mcp_server_for_tool_call(name, input);
      return server && *server != "__mcp_all";
    }
    case 3: return mcp_server_for_tool_call(name, input) == std::optional<std::string>("__mcp_all");
    default: return among(kReads);
  }
}

bool is_tool_only_assistant_card(const ConversationEntry& entry) {
  const auto* message = entry.get_if<entry::AssistantMessage>();
  if (!message) return false;
  bool tool_use = false;
  for (const auto& block : message->blocks) {
    if (std::holds_alternative<core::ContentBlock::Text>(block.value)) return false;
    if (std::holds_alternative<core::ContentBlock::ToolUse>(block.value)) tool_use = true;
  }
  return tool_use;
}

bool continues_tool_group(const ConversationEntry& entry) {
  return entry.get_if<entry::ToolCall>() || entry.get_if<entry::ToolResult>() || is_tool_only_assistant_card(entry);
}

bool is_file_edit_call(const ConversationView& view, std::uint64_t entry_index) {
  const ConversationEntry* e = view.entry(entry_index);
  const auto* call = e ? e->get_if<entry::ToolCall>() : nullptr;
  return call && is_file_edit_tool(call->tool_name);
}

std::vector<CardSlot> derive_entry_slots(const ConversationView& view, DeriveOptions options) {
  // A response's tool use shows the card of its own call: the next call of that id in the same
  // turn. Providers may reuse an id across turns and responses, so the id alone names no card.
  struct Use {
    std::size_t entry;
    std::size_t block;
  };
  std::map<std::pair<std::size_t, std::size_t>, std::uint64_t> use_target;
  std::unordered_set<std::uint64_t> claimed;
  {
    std::unordered_map<std::string_view, std::deque<Use>> waiting;
    std::vector<Use> unpaired;
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      const ConversationEntry& e = view.entries[i];
      if (const auto* message = e.get_if<entry::AssistantMessage>()) {
        for (std::size_t b = 0; b < message->blocks.size(); ++b) {
          if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&message->blocks[b].value))
            waiting[use->id].push_back(Use{i, b});
        }
      } else if (const auto* call = e.get_if<entry::ToolCall>()) {
        const auto it = waiting.find(call->call_id);
        if (it == waiting.end()) continue;
        const std::optional<core::PromptId> turn = view.entry_prompt_id(i);
        while (!it->second.empty()) {
          const Use use = it->second.front();
          it->second.pop_front();
          const std::optional<core::PromptId> use_turn = view.entry_prompt_id(use.entry);
          if (turn && use_turn && *turn != *use_turn) {
            unpaired.push_back(use);   // its turn ended without this call
            continue;
          }
          use_target.emplace(std::pair{use.entry, use.block}, i);
          claimed.insert(i);
          break;
        }
      }
    }
    for (auto& entry : waiting) unpaired.insert(unpaired.end(), entry.second.begin(), entry.second.end());
    // A use with no call after it takes the first unclaimed call of its id in its turn, wherever it is.
    for (const Use& use : unpaired) {
      const auto* message = view.entries[use.entry].get_if<entry::AssistantMessage>();
      const auto& id = std::get<core::ContentBlock::ToolUse>(message->blocks[use.block].value).id;
      const std::optional<core::PromptId> use_turn = view.entry_prompt_id(use.entry);
      for (std::size_t i = 0; i < view.entries.size(); ++i) {
        const auto* call = view.entries[i].get_if<entry::ToolCall>();
        if (!call || call->call_id != id || claimed.contains(i)) continue;
        const std::optional<core::PromptId> turn = view.entry_prompt_id(i);
        if (turn && use_turn && *turn != *use_turn) continue;
        use_target.emplace(std::pair{use.entry, use.block}, i);
        claimed.insert(i);
        break;
      }
    }
  }

  std::vector<CardSlot> slots;
  slots.reserve(view.entries.size());
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    const ConversationEntry& e = view.entries[i];
    if (const auto* message = e.get_if<entry::AssistantMessage>()) {
      RunWalker walker;
      const auto emit = [&](const std::optional<RunWalker::Run>& run) {
        if (!run || (run->thinking && !options.show_thinking)) return;
        CardSlot slot = entry_slot(i, CardKind::AgentResponse);
        slot.range_start = run->start;
        slot.range_end = run->end;
        slot.segment_is_thinking = run->thinking ? 1 : 0;
        slot.thinking_flag = run->thinking ? 1 : 0;
        slot.thinking_ordinal = run->thinking ? run->ordinal : 0;
        slots.push_back(slot);
      };
      for (std::size_t b = 0; b < message->blocks.size(); ++b) {
        const core::ContentBlock& block = message->blocks[b];
        const std::uint32_t index = clamp32(b);
        if (std::holds_alternative<core::ContentBlock::ToolUse>(block.value)) {
          emit(walker.close());
          walker.last_index.reset();
          if (const auto it = use_target.find(std::pair{i, b}); it != use_target.end()) {
            slots.push_back(entry_slot(it->second, CardKind::Tool));
          }
          continue;
        }
        emit(walker.segment_block(index, is_thinking_block(block), false));
      }
      emit(walker.close());
      continue;
    }
    if (e.get_if<entry::ToolCall>()) {
      if (!claimed.contains(i)) slots.push_back(entry_slot(i, CardKind::Tool));
      continue;
    }
    if (const auto* reminder = e.get_if<entry::SystemReminder>()) {
      if (reminder_shown(*reminder, options)) slots.push_back(entry_slot(i, CardKind::SystemReminder));
      continue;
    }
    if (const std::optional<CardKind> kind = plain_kind(e)) slots.push_back(entry_slot(i, *kind));
  }
  return slots;
}

namespace {

void insert_side_slots(std::vector<CardSlot>& slots, std::span<const SideRecord> records, CardKind kind) {
  for (const SideRecord& record : records) {
    CardSlot side;
    side.anchor = CardSlot::kSideItem;
    side.has_record = 1;
    side.record_id = record.record_id;
    side.kind = kind;
    const auto at = std::find_if(slots.begin(), slots.end(), [&](const CardSlot& s) {
      return s.anchored() && s.entry_index >= record.anchor_position;
    });
    slots.insert(at, side);
  }
}

}  // namespace

void insert_model_options_slots(std::vector<CardSlot>& slots, const ConversationView& view) {
  insert_side_slots(slots, view.model_options_records, CardKind::ModelOptions);
}

void insert_lsp_status_slots(std::vector<CardSlot>& slots, const ConversationView& view) {
  insert_side_slots(slots, view.lsp_status_records, CardKind::LspStatus);
}

std::vector<InFlightBlock> sorted_in_flight_blocks(const InFlightTurn& in_flight) {
  std::vector<InFlightBlock> out;
  out.reserve(in_flight.finished_blocks.size() + in_flight.open_blocks.size());
  for (const auto& [index, block] : in_flight.finished_blocks) {
    const std::uint8_t cls = std::holds_alternative<core::ContentBlock::Text>(block.value) ? 0
                             : is_thinking_block(block)                                    ? 1
                                                                                           : 2;
    out.push_back(InFlightBlock{index, cls, &block, nullptr});
  }
  for (const auto& [index, block] : in_flight.open_blocks) {
    const std::uint8_t cls = std::holds_alternative<core::ContentBlockKind::Text>(block.kind.value) ? 0
                             : block.kind.is_reasoning()                                          ? 1
                                                                                                  : 2;
    out.push_back(InFlightBlock{index, cls, nullptr, &block});
  }
  std::stable_sort(out.begin(), out.end(), [](const InFlightBlock& a, const InFlightBlock& b) { return a.index < b.index; });
  return out;
}

std::vector<CardSlot> derive_in_flight_slots(const ConversationView& view) {
  std::vector<CardSlot> slots;
  if (!view.in_flight) return slots;
  RunWalker walker;
  const auto emit = [&](const std::optional<RunWalker::Run>& run) {
    if (!run) return;
    CardSlot slot;
    slot.anchor = CardSlot::kSideItem;
    slot.kind = CardKind::InFlightResponse;
    slot.range_start = run->start;
    slot.range_end = run->end;
    slot.segment_is_thinking = run->thinking ? 1 : 0;
    slot.thinking_flag = run->thinking ? 1 : 0;
    slot.thinking_ordinal = run->thinking ? run->ordinal : 0;
    slots.push_back(slot);
  };
  for (const InFlightBlock& block : sorted_in_flight_blocks(*view.in_flight)) {
    if (block.block_class == 2) continue;
    emit(walker.segment_block(block.index, block.block_class == 1, true));
  }
  emit(walker.close());
  if (slots.empty()) {
    // Nothing to show yet: one slot in which the card shows the agent thinking.
    CardSlot slot;
    slot.anchor = CardSlot::kSideItem;
    slot.kind = CardKind::InFlightResponse;
    slot.range_start = 0;
    slot.range_end = 0;
    slot.segment_is_thinking = 1;
    slot.thinking_flag = 1;
    slots.push_back(slot);
  }
  return slots;
}

ToolGroupCategory tool_group_category(const CardSlot& slot, const ConversationView& view) {
  const ConversationEntry* e = slot.anchored() ? view.entry(slot.entry_index) : nullptr;
  const auto* call = e ? e->get_if<entry::ToolCall>() : nullptr;
  if (!call) return ToolGroupCategory::NotToolCall;
  const std::string_view name = call->tool_name;
  if (name == "shell_exec" || name == "write_file" || name == "file_write" || name == "write_plan") {
    return ToolGroupCategory::Never;
  }
  if (name == "switch_facet" || name.find("edit") != std::string_view::npos ||
      name.find("patch") != std::string_view::npos) {
    return ToolGroupCategory::Never;
  }
  if (name == "file_read" || name == "file_read_hashline" || name == "read_file" || name == "grep" || name == "glob") {
    return ToolGroupCategory::Reads;
  }
  if (!name.starts_with("mcp__") && !is_resource_tool(name)) {
    const bool bookkeeping = name.starts_with("todo_") || name == "tool_search" || name == "flag_important" ||
                             name == "job_status" || name == "job_cancel" || name == "subagent" ||
                             name == "conversation_update";
    return bookkeeping ? ToolGroupCategory::Bookkeeping : ToolGroupCategory::Never;
  }
  if (name.starts_with("mcp__")) return ToolGroupCategory::McpServer;
  return string_member(call->input, "server_name") ? ToolGroupCategory::McpServer : ToolGroupCategory::McpAllResources;
}

namespace {

std::optional<std::string> slot_mcp_server(const CardSlot& slot, const ConversationView& view) {
  const ConversationEntry* e = slot.anchored() ? view.entry(slot.entry_index) : nullptr;
  const auto* call = e ? e->get_if<entry::ToolCall>() : nullptr;
  if (!call) return std::nullopt;
  if (!call->tool_name.starts_with("mcp__") && !is_resource_tool(call->tool_name)) return std::nullopt;
  // Entries keep their input as JSON text; only the resource tools read it.
  std::optional<boost::json::value> input;
  if (call->input && is_resource_tool(call->tool_name)) {
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(*call->input, ec);
    if (!ec) input = std::move(parsed);
  }
  return mcp_server_for_tool_call(call->tool_name, input ? &*input : nullptr);
}

}  // namespace

bool same_tool_group(const CardSlot& a, const CardSlot& b, const ConversationView& view, ToolGroupCategory category) {
  if (static_cast<std::uint8_t>(category) < 2) return true;
  return slot_mcp_server(a, view) == slot_mcp_server(b, view);
}

namespace {

// Nothing but calls, results and tool-only messages lies between the two slots' entries.
bool adjacent_in_group(const CardSlot& a, const CardSlot& b, const ConversationView& view) {
  if (!a.anchored() || !b.anchored()) return true;
  for (std::uint64_t i = a.entry_index + 1; i < b.entry_index; ++i) {
    const ConversationEntry* e = view.entry(i);
    if (e && !continues_tool_group(*e)) return false;
  }
  return true;
}

}  // namespace

std::vector<CardSlot> group_tool_slots(std::span<const CardSlot> slots, const ConversationView& view) {
  std::vector<CardSlot> out;
  out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size();) {
    const CardSlot& first = slots[i];
    if (first.kind != CardKind::Tool) {
      out.push_back(first);
      ++i;
      continue;
    }
    const ToolGroupCategory category = tool_group_category(first, view);
    if (category == ToolGroupCategory::Never || category == ToolGroupCategory::NotToolCall) {
      CardSlot single = first;
      single.sub = 4;
      out.push_back(single);
      ++i;
      continue;
    }
    std::size_t last = i;
    while (last + 1 < slots.size() && slots[last + 1].kind == CardKind::Tool &&
           tool_group_category(slots[last + 1], view) == category &&
           (category == ToolGroupCategory::Bookkeeping || same_tool_group(first, slots[last + 1], view, category)) &&
           adjacent_in_group(slots[last], slots[last + 1], view)) {
      ++last;
    }
    CardSlot group = first;
    group.sub = category == ToolGroupCategory::Bookkeeping ? 0 : static_cast<std::uint8_t>(category);
    group.group_end_anchor = slots[last].anchor;
    group.group_end_index = slots[last].entry_index;
    out.push_back(group);
    i = last + 1;
  }
  return out;
}

std::optional<core::PromptId> slot_turn(const CardSlot& slot, const ConversationView& view) {
  std::optional<core::PromptId> turn;
  switch (slot.kind) {
    case CardKind::AgentTurnStatus: turn = slot.turn_id; break;
    case CardKind::InFlightResponse:
      if (view.in_flight) turn = view.in_flight->prompt_id;
      break;
    case CardKind::AgentResponse:
    case CardKind::AgentInstructions:
    case CardKind::Tool:
      if (slot.anchored()) {
        turn = view.entry_prompt_id(slot.entry_index);
        if (!turn && slot.kind == CardKind::AgentInstructions) {
          const ConversationEntry* e = view.entry(slot.entry_index);
          if (const auto* instructions = e ? e->get_if<entry::AgentInstructions>() : nullptr) {
            turn = instructions->prompt_id;
          }
        }
      }
      break;
    default: break;
  }
  if (turn && !view.turn_known(*turn)) turn.reset();
  return turn;
}

std::map<core::PromptId, std::size_t> last_slot_by_turn(std::span<const CardSlot> slots, const ConversationView& view) {
  std::map<core::PromptId, std::size_t> last;
  // A turn with nothing of the agent's (cancelled or failed before any output) keeps its footer
  // under its own prompt instead of below every later turn.
  std::map<core::PromptId, std::size_t> prompt;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].anchor == CardSlot::kEndMarker) break;
    if (std::optional<core::PromptId> turn = slot_turn(slots[i], view)) {
      last[*turn] = i;
    } else if (slots[i].kind == CardKind::UserPrompt && slots[i].anchored()) {
      if (std::optional<core::PromptId> owner = view.entry_prompt_id(slots[i].entry_index);
          owner && view.turn_known(*owner)) {
        prompt[*owner] = i;
      }
    }
  }
  for (const auto& [turn, index] : prompt) last.try_emplace(turn, index);
  return last;
}

std::vector<CardSlot> insert_turn_status_slots(std::span<const CardSlot> slots, const ConversationView& view) {
  const std::map<core::PromptId, std::size_t> last = last_slot_by_turn(slots, view);
  std::vector<std::optional<core::PromptId>> footer_turn(slots.size());
  for (const auto& [turn, index] : last) footer_turn[index] = turn;

  const auto footer = [](const core::PromptId& turn) {
    CardSlot slot;
    slot.anchor = CardSlot::kSideItem;
    slot.turn_id = turn;
    slot.kind = CardKind::AgentTurnStatus;
    return slot;
  };
  std::vector<CardSlot> out;
  out.reserve(slots.size() + last.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].anchor == CardSlot::kEndMarker) break;
    out.push_back(slots[i]);
    if (footer_turn[i]) out.push_back(footer(*footer_turn[i]));
  }

  std::set<core::PromptId> standalone;
  const auto collect = [&](const auto* table) {
    if (!table) return;
    for (const auto& [turn, value] : *table) {
      if (!last.contains(turn)) standalone.insert(turn);
    }
  };
  collect(view.turn_statuses);
  collect(view.turn_outcomes);
  for (const core::PromptId& turn : standalone) out.push_back(footer(turn));
  // Derived on every frame: the same turns are reported once, not per frame.
  static thread_local std::set<core::PromptId> reported;
  if (!standalone.empty() && standalone != reported) {
    OW_LOG_WARN(kDeriveTarget, "agent-turn timers without status card anchors — emitting standalone cards",
                {"count", standalone.size()});
  }
  reported = std::move(standalone);
  return out;
}

std::vector<CardSlot> settled_slots(const ConversationView& view, DeriveOptions options) {
  std::vector<CardSlot> slots = derive_entry_slots(view, options);
  insert_model_options_slots(slots, view);
  insert_lsp_status_slots(slots, view);
  return group_tool_slots(slots, view);
}

std::vector<CardSlot> card_keys(const ConversationView& view, DeriveOptions options) {
  std::vector<CardSlot> slots = derive_entry_slots(view, options);
  insert_model_options_slots(slots, view);
  insert_lsp_status_slots(slots, view);
  std::vector<CardSlot> in_flight = derive_in_flight_slots(view);
  slots.insert(slots.end(), in_flight.begin(), in_flight.end());
  return insert_turn_status_slots(group_tool_slots(slots, view), view);
}

std::uint64_t turn_footer_hash(const core::PromptId& id) {
  base::SipHasher13 h;
  h.write_u64(id.uuid().bytes.size());
  h.write(std::span<const std::uint8_t>(id.uuid().bytes));
  return h.finish();
}

CardKey card_key_of(const CardSlot& slot) {
  const std::uint8_t kind = to_byte(slot.kind);
  switch (slot.kind) {
    case CardKind::AgentTurnStatus:
      return CardKey{CardKeyTag::TurnFooter, 0, 0, slot.turn_id ? turn_footer_hash(*slot.turn_id) : 0, kind};
    case CardKind::ModelOptions:
      return CardKey{CardKeyTag::ModelOptionsRecord, 0, 0, slot.has_record ? slot.record_id : 0, kind};
    case CardKind::LspStatus:
      return CardKey{CardKeyTag::LspStatusRecord, 0, 0, slot.has_record ? slot.record_id : 0, kind};
    default: break;
  }
  if (slot.anchored()) {
    if (slot.range_start) {
      return CardKey{CardKeyTag::EntryRange, slot.thinking_flag, clamp32(slot.entry_index), *slot.range_start, kind};
    }
    if (slot.kind == CardKind::Tool && slot.sub != 4) {
      return CardKey{CardKeyTag::ToolGroup, slot.sub, clamp32(slot.entry_index), 0, kind};
    }
    return CardKey{CardKeyTag::Entry, 0, 0, slot.entry_index, kind};
  }
  if (slot.range_start) return CardKey{CardKeyTag::StreamingRange, slot.thinking_flag, *slot.range_start, 0, kind};
  return CardKey{CardKeyTag::Unanchored, 0, 0, 0, kind};
}

std::vector<CardKey> navigation_card_keys(const ConversationView& view, DeriveOptions options) {
  const std::vector<CardSlot> slots = card_keys(view, options);
  std::vector<CardKey> keys;
  keys.reserve(slots.size());
  for (const CardSlot& slot : slots) keys.push_back(card_key_of(slot));
  return keys;
}

std::vector<std::pair<std::uint16_t, CardKey>> message_thinking_keys(std::span<const core::ContentBlock> blocks,
                                                                     std::uint64_t entry_index) {
  std::vector<std::pair<std::uint16_t, CardKey>> out;
  RunWalker walker;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (std::holds_alternative<core::ContentBlock::ToolUse>(blocks[b].value)) {
      walker.close();
      continue;
    }
    const bool thinking = is_thinking_block(blocks[b]);
    const bool opens = !walker.pending || walker.pending->thinking != thinking;
    walker.segment_block(clamp32(b), thinking, false);
    if (opens && thinking) {
      out.emplace_back(walker.pending->ordinal,
                       CardKey{CardKeyTag::EntryRange, 1, clamp32(entry_index), walker.pending->start,
                               to_byte(CardKind::AgentResponse)});
    }
  }
  return out;
}

std::vector<std::pair<std::uint16_t, CardKey>> in_flight_thinking_keys(const InFlightTurn& in_flight) {
  std::vector<std::pair<std::uint16_t, CardKey>> out;
  RunWalker walker;
  for (const InFlightBlock& block : sorted_in_flight_blocks(in_flight)) {
    if (block.block_class == 2) continue;
    const bool thinking = block.block_class == 1;
    const bool opens = !walker.pending || walker.pending->thinking != thinking ||
                       !(walker.last_index && *walker.last_index + 1 == block.index);
    walker.segment_block(block.index, thinking, true);
    if (opens && thinking) {
      out.emplace_back(walker.pending->ordinal, CardKey{CardKeyTag::StreamingRange, 1, walker.pending->start, 0,
                                                        to_byte(CardKind::InFlightResponse)});
    }
  }
  return out;
}

std::optional<CardKey> first_in_flight_segment_key(const InFlightTurn& in_flight) {
  for (const InFlightBlock& block : sorted_in_flight_blocks(in_flight)) {
    if (block.block_class == 2) continue;
    return CardKey{CardKeyTag::StreamingRange, block.block_class == 1 ? std::uint8_t{1} : std::uint8_t{0}, block.index,
                   0, to_byte(CardKind::InFlightResponse)};
  }
  return std::nullopt;
}

}  // namespace ow::cli::tui
