#include "core/message/tool_batches.hpp"

#include <set>
#include <string>

namespace ow::core {

HistoryVisibility history_visibility(const Message& message) {
  if (std::holds_alternative<Message::ContextCleared>(message.value)) return HistoryVisibility::ContextCleared;
  switch (kind_visibility(message).visibility) {
    case ProviderVisibility::yes: return HistoryVisibility::Conversation;
    case ProviderVisibility::when_shared:
      return std::get<Message::LocalCommand>(message.value).shared_with_agent ? HistoryVisibility::Conversation
                                                                               : HistoryVisibility::Hidden;
    case ProviderVisibility::context: return HistoryVisibility::Reminder;
    case ProviderVisibility::no:
    case ProviderVisibility::projected: return HistoryVisibility::Hidden;
  }
  return HistoryVisibility::Conversation;
}

namespace {

struct DanglingBatch {
  std::size_t assistant_index = 0;
  PromptId prompt_id;
  std::vector<std::string> missing_ids;
};

struct PendingBatch {
  std::size_t assistant_index = 0;
  PromptId prompt_id;
  std::vector<std::string> ids;
  std::set<std::string> answered;
};

void record_batch(std::optional<PendingBatch>& pending, std::vector<DanglingBatch>& dangling) {
  if (!pending) return;
  DanglingBatch batch{pending->assistant_index, pending->prompt_id, {}};
  for (const auto& id : pending->ids)
    if (!pending->answered.contains(id)) batch.missing_ids.push_back(id);
  if (!batch.missing_ids.empty()) dangling.push_back(std::move(batch));
  pending.reset();
}

}  // namespace

std::size_t repair_all_dangling_tool_uses(std::vector<Message>& history, base::Timestamp now, std::string_view text) {
  std::optional<PendingBatch> pending;
  std::vector<DanglingBatch> dangling;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Message& m = history[i];
    if (const auto* assistant = std::get_if<Message::Assistant>(&m.value)) {
      record_batch(pending, dangling);
      std::vector<std::string> ids;
      for (const auto& block : assistant->blocks)
        if (const auto* use = std::get_if<ContentBlock::ToolUse>(&block.value)) ids.push_back(use->id);
      if (!ids.empty()) pending = PendingBatch{i, assistant->prompt_id, std::move(ids), {}};
    } else if (const auto* results = std::get_if<Message::ToolResult>(&m.value)) {
      if (pending)
        for (const auto& r : results->results) pending->answered.insert(r.tool_use_id);
    } else if (const auto visibility = history_visibility(m);
               visibility != HistoryVisibility::Hidden && visibility != HistoryVisibility::Reminder) {
      record_batch(pending, dangling);
    }
  }
  record_batch(pending, dangling);
  if (dangling.empty()) return 0;

  std::vector<Message> rebuilt;
  rebuilt.reserve(history.size() + dangling.size());
  auto next = dangling.begin();
  for (std::size_t i = 0; i < history.size(); ++i) {
    rebuilt.push_back(std::move(history[i]));
    if (next == dangling.end() || next->assistant_index != i) continue;
    Message::ToolResult synthetic{{}, next->prompt_id, now};
    for (auto& id : next->missing_ids)
      synthetic.results.push_back(
          ToolResult{std::move(id), ToolResultContent::text(std::string(text)), true, {}, {}});
    rebuilt.push_back(Message{std::move(synthetic)});
    ++next;
  }
  history = std::move(rebuilt);
  return dangling.size();
}

}  // namespace ow::core
