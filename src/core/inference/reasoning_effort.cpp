#include "core/inference/reasoning_effort.hpp"

#include <fmt/format.h>

#include "core/message/text_util.hpp"

namespace ow::core {

namespace {
// Rust's Debug form of a string literal.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t c = next_char(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out.append(s.substr(at, i - at));
    }
  }
  return out + "\"";
}
}  // namespace

std::expected<ReasoningEffort, std::string> ReasoningEffort::from_str(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  bool ok = !t.empty() && t.find_first_of("/()") == std::string_view::npos;
  for (std::size_t i = 0; ok && i < t.size();)
    if (is_unicode_whitespace(next_char(t, i))) ok = false;
  if (!ok) return std::unexpected("invalid reasoning effort " + debug_quoted(text));
  return ReasoningEffort(std::string(t));
}

}  // namespace ow::core
