// Splits a template source into tokens the way Jinja's default lexer does: "{{ }}", "{% %}",
// "{# #}" with "-" (and the no-op "+") whitespace control, raw blocks, Python string escapes,
// and line breaks normalised to "\n" with one trailing line break dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::jinja {

struct Error {
  std::string message;
  std::uint32_t line = 0;   // 0: not tied to a line
  friend bool operator==(const Error&, const Error&) = default;
};

struct Token {
  enum class Kind { Data, VariableBegin, VariableEnd, BlockBegin, BlockEnd, Name, String, Integer, Float, Operator, Eof };
  Kind kind = Kind::Eof;
  std::string text;            // data, name, decoded string, operator
  std::int64_t integer = 0;
  std::uint32_t line = 1;
};

std::expected<std::vector<Token>, Error> tokenize(std::string_view source);

}  // namespace ow::daemon::jinja
