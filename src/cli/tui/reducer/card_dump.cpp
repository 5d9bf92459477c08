#include "cli/tui/reducer/card_dump.hpp"

#include <fmt/format.h>
#include <map>

#include <boost/json/serialize.hpp>

namespace ow::cli::tui {

namespace {

std::string block_text(const core::ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, core::ContentBlock::Text>) {
          return fmt::format("text:{:?}", b.text);
        } else if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
          return fmt::format("tool_use:{} {}", b.name, boost::json::serialize(b.input));
        } else if constexpr (std::is_same_v<T, core::ContentBlock::Thinking>) {
          return fmt::format("thinking:{:?}", b.text);
        } else if constexpr (std::is_same_v<T, core::ContentBlock::RedactedThinking>) {
          return "redacted_thinking";
        } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
          return fmt::format("reasoning_summary:{:?}", b.summary);
        } else {
          return fmt::format("copilot_reasoning:{:?}", b.record.reasoning_text);
        }
      },
      block.value);
}

std::string_view timer_state(TurnTimerState s) {
  switch (s) {
    case TurnTimerState::running: return "running";
    case TurnTimerState::completed: return "completed";
    case TurnTimerState::cancelled: return "cancelled";
    case TurnTimerState::superseded: return "superseded";
    case TurnTimerState::failed: return "failed";
    case TurnTimerState::interrupted: return "interrupted";
  }
  return "?";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Identifiers differ between runs: every UUID in a text becomes "<id>".
std::string without_uuids(std::string text) {
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  for (std::size_t i = 0; i + kShape.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kShape.size() && match; ++k) {
      match = kShape[k] == '-' ? text[i + k] == '-' : is_hex(text[i + k]);
    }
    if (match) text.replace(i, kShape.size(), "<id>");
  }
  return text;
}

}  // namespace

std::string dump_cards(const AppState& state) {
  std::map<base::Uuid, std::size_t> order;
  const auto name_of = [&](const base::Uuid& id) {
    const auto [it, fresh] = order.emplace(id, order.size() + 1);
    return fmt::format("P{}", it->second);
  };
  std::string out;
  for (std::size_t i = 0; i < state.cards.size(); ++i) {
    const ConversationEntry& card = state.cards[i];
    const std::optional<CardId>& id = state.cards.id(i);
    std::string detail;
    if (const auto* m = card.get_if<entry::AssistantMessage>()) {
      for (const auto& b : m->blocks) detail += (detail.empty() ? "" : " | ") + block_text(b);
    } else if (const auto* c = card.get_if<entry::ToolCall>()) {
      detail = fmt::format("{} {}", c->tool_name, c->input.value_or(""));
    } else if (const auto* r = card.get_if<entry::ToolResult>()) {
      detail = fmt::format("error={} {:?}", r->is_error, r->output);
    } else if (const auto* err = card.get_if<entry::AssistantError>()) {
      detail = fmt::format("{:?}", err->message);
    } else if (const auto* n = card.get_if<entry::SystemEvent>()) {
      detail = fmt::format("note={} {:?}", static_cast<int>(n->event_type), n->text);
    } else {
      detail = debug_string(card);
    }
    out += fmt::format("{} {} {}\n", entry_kind_name(card.kind()), id ? name_of(*id) : "-", without_uuids(std::move(detail)));
  }
  // Timers in the order their prompts first appear; prompts without a card follow.
  std::map<std::size_t, std::string> timers;
  for (const auto& [prompt, timer] : state.turn_timers) {
    const std::string name = name_of(prompt.uuid());
    timers.emplace(order.at(prompt.uuid()), fmt::format("timer {} {}\n", name, timer_state(timer.state)));
  }
  for (const auto& [n, line] : timers) out += line;
  return out;
}

}  // namespace ow::cli::tui
