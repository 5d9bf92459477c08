// The interpreter's values to and from the frames' value encoding.
#pragma once

#include <expected>
#include <string>

#include "tool_flow/interp/value.hpp"
#include "tool_flow/protocol/script_value.hpp"

namespace ow::tool_flow {

// Values with no kind of their own on the wire (a range, a module, a `def` function) travel as
// their representation.
protocol::ScriptValue to_script_value(const interp::Value& value);
// The error is the decoder's text: a kind the subset has no value for, or a message that set
// no kind at all.
std::expected<interp::Value, std::string> from_script_value(const protocol::ScriptValue& value);

}  // namespace ow::tool_flow
