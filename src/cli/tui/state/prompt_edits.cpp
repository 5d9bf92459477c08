#include <string>

#include "base/utf8.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {

bool AppState::edit_prompt_input(char32_t character) {
  std::string text;
  base::append_utf8(text, character);
  return prompt_input.insert_str(text);
}

bool AppState::edit_prompt_input(std::string_view paste, std::uint64_t collapse_threshold) {
  return prompt_input.insert_paste(paste, collapse_threshold);
}

std::uint8_t AppState::edit_prompt_input(const ::ow::tui::Input& key) { return apply_text_edit_key(prompt_input, key); }

}  // namespace ow::cli::tui
