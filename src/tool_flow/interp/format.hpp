// The format-spec mini-language (`format(v, spec)`, f-string fields, `str.format`) for the
// interpreter's str, int and float values.
#pragma once

#include <string>
#include <string_view>

#include "tool_flow/interp/result.hpp"
#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

Result<std::string> format_value(const Value& v, std::string_view spec);

class ResourceTracker;
// `format % right` for a str on the left (percent.cpp).
Result<Value> percent_format(const std::string& format, const Value& right, ResourceTracker& tracker);

}  // namespace ow::tool_flow::interp
