#include "cli/tui/attachment/history_stores.hpp"

namespace ow::cli::tui {

std::optional<std::string> HistoryFileStores::append(const PromptHistoryWrite& write) {
  const std::optional<HistoryFileTarget>* target = &prompt_;
  if (write.kind == PromptHistoryKind::command) target = &command_;
  if (write.kind == PromptHistoryKind::slash) target = &slash_;
  if (!*target) return std::nullopt;
  auto appended = append_history_record(**target, PromptHistoryEntry{write.text, write.seq, write.command_shared, write.kind});
  if (!appended) return appended.error().display();
  return std::nullopt;
}

}  // namespace ow::cli::tui
