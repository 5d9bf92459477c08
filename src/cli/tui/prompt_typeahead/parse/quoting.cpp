#include "cli/tui/prompt_typeahead/parse/quoting.hpp"

#include "base/utf8.hpp"

namespace ow::cli::tui::prompt_typeahead::parse {

namespace {

bool needs_quoting(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = base::decode_utf8_at(text, i);
    if (c == U'"' || c == U'\\' || base::is_unicode_whitespace(c)) return true;
    i += length;
  }
  return false;
}

}  // namespace

std::string quote_if_needed(std::string_view text) {
  if (!needs_quoting(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace ow::cli::tui::prompt_typeahead::parse
