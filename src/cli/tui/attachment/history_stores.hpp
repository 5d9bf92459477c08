// The prompt history's files as the interface's write staging sees them: each accepted entry is
// appended to the file of its kind that the attach-time load found.
#pragma once

#include <optional>
#include <string>

#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/prompt_history/history_file.hpp"

namespace ow::cli::tui {

class HistoryFileStores final : public PromptHistoryStores {
 public:
  explicit HistoryFileStores(const LoadedPromptHistory& loaded)
      : prompt_(loaded.prompt_file), command_(loaded.command_file), slash_(loaded.slash_file) {}
  std::optional<std::string> append(const PromptHistoryWrite& write) override;

 private:
  std::optional<HistoryFileTarget> prompt_, command_, slash_;
};

}  // namespace ow::cli::tui
