// A sub-agent's history page in the jobs viewer: the messages projected into the conversation
// entries its pane draws with the main conversation's cards, and the answer's arm, which
// stores a current page in the sub-agent's view.
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "base/record/api.hpp"

namespace ow::cli::tui {

namespace subagent_history {

std::string result_content_text(const core::ToolResultContent& content) {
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
      content.value);
}

entry::ToolResult result_entry(const core::ToolResult& r) {
  const bool text_content = r.content.value.index() == core::ToolResultContent::kText;
  std::optional<std::string> detail;
  std::optional<core::ToolLiveDisplayContent> display;
  if (r.live_display) {
    display = **r.live_display;
    if (const auto* c = std::get_if<core::ToolResultContent>(&(*r.live_display)->value)) detail = result_content_text(*c);
  } else if (!text_content) {
    display = core::ToolLiveDisplayContent{r.content};
  }
  return entry::ToolResult{r.tool_use_id, result_content_text(r.content), std::move(detail), r.write_target,
                           r.is_error.value_or(false), std::move(display), text_content};
}

}  // namespace subagent_history
using namespace subagent_history;

std::vector<ConversationEntry> project_subagent_history_message(const core::Message& message) {
  using M = core::Message;
  std::vector<ConversationEntry> out;
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, M::User>) {
          out.emplace_back(entry::UserPrompt{it.content});
        } else if constexpr (std::is_same_v<T, M::Assistant>) {
          // Text, thinking and reasoning blocks that follow each other fold into one answer
          // card; each tool use is its own call card. A run still open at the end comes last.
          std::vector<core::ContentBlock> run;
          for (const core::ContentBlock& block : it.blocks) {
            if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
              if (!run.empty()) out.emplace_back(entry::AssistantMessage{std::exchange(run, {})});
              out.emplace_back(entry::ToolCall{use->id, use->name, boost::json::serialize(use->input)});
            } else {
              run.push_back(block);
            }
          }
          if (!run.empty()) out.emplace_back(entry::AssistantMessage{std::move(run)});
        } else if constexpr (std::is_same_v<T, M::ToolResult>) {
          for (const core::ToolResult& r : it.results) out.emplace_back(result_entry(r));
        } else if constexpr (std::is_same_v<T, M::NativeCompactionBoundaryV1>) {
          out.emplace_back(entry::SystemEvent{NoteKind::compaction_boundary,
                                              fmt::format("Native compaction boundary {} ({})",
                                                          it.boundary.compaction_id.to_string(), it.boundary.protocol)});
        } else if constexpr (std::is_same_v<T, M::CompactionFencepost>) {
          entry::CompactionMarker marker{it.compaction_id.to_string(), it.summary, false, "completed", {}};
          marker.reattachment = entry::compaction_reattachment(it.reattachment);
          marker.continuation_prompt = it.continuation_prompt;
          out.emplace_back(std::move(marker));
        } else if constexpr (std::is_same_v<T, M::SystemReminder>) {
          out.emplace_back(
              entry::SystemReminder{it.reminder.display_name, it.reminder.reason, it.reminder.slug, it.reminder.body});
        } else if constexpr (std::is_same_v<T, M::ContextCleared>) {
          std::optional<std::string> plan;
          if (it.plan_path) plan = it.plan_path->string();
          out.emplace_back(entry::ContextClear{std::move(plan), std::nullopt});
        } else if constexpr (std::is_same_v<T, M::SubagentSpawn> || std::is_same_v<T, M::SubagentSpawnV1> ||
                             std::is_same_v<T, M::SubagentSpawnV2>) {
          out.emplace_back(entry::SubagentSpawn{it.handle, it.subagent_type, it.model, rl::to_json(it.emitted_at)});
        } else if constexpr (std::is_same_v<T, M::SubagentComplete>) {
          out.emplace_back(entry::SubagentCompletion{it.handle, static_cast<std::uint8_t>(it.outcome.kind),
                                                     it.result_summary, rl::to_json(it.emitted_at)});
        } else if constexpr (std::is_same_v<T, M::LocalCommand>) {
          out.emplace_back(entry::LocalCommand{it.command, it.stdout, it.stderr, it.exit_code, it.shared_with_agent});
        }
      },
      message.value);
  return out;
}

std::vector<ConversationEntry> subagent_history_items(std::span<const core::Message> messages) {
  std::vector<ConversationEntry> out;
  for (const core::Message& message : messages) {
    std::vector<ConversationEntry> entries = project_subagent_history_message(message);
    for (ConversationEntry& e : entries) out.push_back(std::move(e));
  }
  return out;
}

ExternalEventOutcome handle_subagent_history_loaded(ExternalEventContext& context,
                                                    TuiExternalEvent::SubagentHistoryLoaded event) {
  AppState& state = context.state;
  JobsViewerMk2State& v = state.jobs_viewer;
  if (v.selected_handle != event.handle || !v.accepts_history(event.handle, event.generation)) return {};
  if (!event.result) {
    v.fail_history_page(std::move(event.result.error()));
    return ExternalEventOutcome::redraw_if(true);
  }
  std::vector<ConversationEntry> entries = subagent_history_items(event.result->messages);
  v.complete_history_page(event.result->truncated);
  state.subagent_views[event.handle].store_page(std::move(entries));
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
