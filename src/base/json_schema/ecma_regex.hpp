// ECMA-262 regular expressions (the dialect of JSON Schema "pattern") compiled for RE2.
// Constructs RE2 cannot run (lookaround, back-references) are refused with an error rather
// than approximated; the ECMA meanings of "\s", "." and "\uXXXX" are spelled out for RE2.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ow::json_schema {

// The RE2 syntax with the same meaning as the ECMA-262 pattern, or why there is none.
std::expected<std::string, std::string> translate_ecma_regex(std::string_view pattern);

// Translates and compiles; the error text names the pattern.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_ecma_regex(std::string_view pattern);

// Unanchored search, as "pattern" asks.
bool regex_search(const re2::RE2& regex, std::string_view text);

}  // namespace ow::json_schema
