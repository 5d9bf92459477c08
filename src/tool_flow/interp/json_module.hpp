// The `json` module of the subset: `loads` and `dumps` as CPython's json writes and reads them,
// with its `JSONDecodeError` texts.
#pragma once

#include <span>

#include "tool_flow/interp/objects.hpp"

namespace ow::tool_flow::interp {

Result<Value> json_loads(Interpreter& in, std::span<const Value> args, const Kwargs& kwargs);
Result<Value> json_dumps(Interpreter& in, std::span<const Value> args, const Kwargs& kwargs);

}  // namespace ow::tool_flow::interp
