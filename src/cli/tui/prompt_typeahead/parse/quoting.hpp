// The quoting of a text inserted into the prompt as one argument: the inverse of the
// tokenizers' double-quote reading, so an inserted path or value reads back as one word.
#pragma once

#include <string>
#include <string_view>

namespace ow::cli::tui::prompt_typeahead::parse {

// A copy of the text, or, when it holds white space, a double quote or a backslash, the text in
// double quotes with a backslash before every double quote and backslash. Other control
// characters do not call for quoting.
std::string quote_if_needed(std::string_view text);

}  // namespace ow::cli::tui::prompt_typeahead::parse
