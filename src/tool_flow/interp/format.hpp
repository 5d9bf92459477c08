// The format-spec mini-language (`format(v, spec)`, f-string fields, `str.format`) for the
// interpreter's str, int and float values.
#pragma once

#include <string>
#include <string_view>

#include "tool_flow/interp/result.hpp"
#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

Result<std::string> format_value(const Value& v, std::string_view spec);

}  // namespace ow::tool_flow::interp
