#include "cli/tui/state/prompt_input.hpp"

#include <utility>

namespace ow::cli::tui {

void PromptInput::clear() {
  if (text_.empty()) return;
  text_.clear();
  ++revision_;
}

void PromptInput::replace_with(std::string text) {
  text_ = std::move(text);
  ++revision_;
}

}  // namespace ow::cli::tui
