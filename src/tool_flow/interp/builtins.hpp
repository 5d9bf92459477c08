// The built-in names, modules and methods of the subset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "tool_flow/interp/objects.hpp"
#include "tool_flow/interp/tracker.hpp"

namespace ow::tool_flow::interp {

// `print`, `len`, the exception classes...; null for any other name.
const Value* find_builtin(std::string_view name);
// The modules `import` can load ("time").
const Value* find_module(std::string_view name);
const BuiltinFunction* find_method(Kind kind, std::string_view name);

// Room for `extra` more items, charged to the tracker before the vector grows (doubling, so
// appends stay amortised constant).
template <class Vector>
Status grow_storage(ResourceTracker& tracker, Vector& items, std::size_t extra) {
  std::size_t needed = items.size() + extra;
  if (needed <= items.capacity()) return {};
  std::size_t capacity = std::max(needed, items.capacity() * 2);
  OW_TRY(tracker.reserve(static_cast<std::uint64_t>(capacity) * sizeof(typename Vector::value_type)));
  items.reserve(capacity);
  return {};
}

}  // namespace ow::tool_flow::interp
