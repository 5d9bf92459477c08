// The prompt editor as the application state holds it: the text, a revision that grows on
// every change, and the whole-text operations the state calls. The editing keys, cursor,
// wrapping and paste placeholders grow here with the prompt editor.
#pragma once

#include <cstdint>
#include <string>

namespace ow::cli::tui {

class PromptInput {
 public:
  const std::string& text() const noexcept { return text_; }
  std::uint64_t revision() const noexcept { return revision_; }
  bool is_empty() const noexcept { return text_.empty(); }

  // The text with paste placeholders expanded; without placeholders, the text.
  std::string expanded_text() const { return text_; }
  void clear();
  // The whole text replaced, the cursor after its end.
  void replace_with(std::string text);

  friend bool operator==(const PromptInput&, const PromptInput&) = default;

 private:
  std::string text_;
  std::uint64_t revision_ = 0;
};

}  // namespace ow::cli::tui
