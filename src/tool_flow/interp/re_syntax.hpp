// Python's regular-expression syntax read as CPython's `re` reads it (its errors and their
// positions included) and written out as an equivalent PCRE2 pattern, on which `re` runs.
// Knows nothing of PCRE2's API: the output is only text and the options it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::tool_flow::interp::re_syntax {

// The flag values of Python's `re`.
inline constexpr std::int64_t kTemplate = 1, kIgnoreCase = 2, kLocale = 4, kMultiline = 8, kDotAll = 16, kUnicode = 32,
                              kVerbose = 64, kDebug = 128, kAscii = 256;

struct Translation {
  std::string pcre;    // UTF-8, to be compiled with PCRE2_UTF
  std::int64_t flags;  // the given flags, the pattern's own global ones and UNICODE unless ASCII
  std::size_t groups;  // capturing groups, group 0 not counted
  // Named groups by number, in the order they are defined: a pattern's `groupindex`. The PCRE2
  // pattern has no names (Python's names are wider than PCRE2's): groups go by number.
  std::vector<std::pair<std::string, std::size_t>> names;
};

// re.error's message and, when CPython gives one, the position in code points (the message
// then gains " at position N", and a line and column when the pattern has a newline).
struct SyntaxError {
  enum class Kind : std::uint8_t { pattern, value, overflow, index };  // re.error, ValueError, ...
  Kind kind = Kind::pattern;
  std::string message;
  std::optional<std::size_t> position;
};

// `pattern` as code points.
std::expected<Translation, SyntaxError> translate(std::u32string_view pattern, std::int64_t flags);

// One piece of a replacement template: literal text, or a group's text.
struct TemplatePiece {
  std::u32string literal;
  std::optional<std::size_t> group;
};
// A replacement template (`sub`'s repl, `Match.expand`) against a pattern with `groups` groups.
std::expected<std::vector<TemplatePiece>, SyntaxError> parse_template(
    std::u32string_view repl, std::size_t groups, const std::vector<std::pair<std::string, std::size_t>>& names);

// The full text of an error as str() shows it: "... at position 3 (line 1, column 4)".
std::string error_text(const SyntaxError& error, std::u32string_view pattern);

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

// The deepest nesting of parentheses a pattern may have.
inline constexpr std::uint32_t kMaxParentheses = 500;

}  // namespace ow::tool_flow::interp::re_syntax
