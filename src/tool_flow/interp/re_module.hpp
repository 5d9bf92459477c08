// The `re` module of the subset: Python's regular expressions run on PCRE2 (re_syntax.hpp
// writes Python's syntax as PCRE2's), with compiled patterns, match objects, CPython's
// iteration over empty matches and re.PatternError (alias re.error) with CPython's texts.
// PCRE2's memory comes from the global operator new, and is refused once the running
// script's tracker would pass its budget; a match that backtracks past its step limit is
// retried with a larger one until the script's time limit ends it with TimeoutError.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tool_flow/interp/objects.hpp"

namespace ow::tool_flow::interp {

// The module object `import re` binds.
Value make_re_module();

struct ReMethod {
  Kind kind;  // Kind::re_pattern or Kind::re_match
  const char* name;
  BuiltinFn fn;
};
// The methods of patterns and match objects, for the method table.
std::span<const ReMethod> re_methods();

// Data attributes of patterns and match objects (`pattern`, `groups`, `string`, `lastindex`,
// ...); none for any other name.
std::optional<Value> re_attribute(const Value& object, std::string_view name);
std::string re_repr(const Value& object);
// `m[g]`.
Result<Value> re_match_item(const Value& match, const Value& group);

}  // namespace ow::tool_flow::interp
