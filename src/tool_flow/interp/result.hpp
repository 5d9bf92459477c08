// How the interpreter's operations fail: a Python exception being raised, or an unwind that no
// `except` may catch (the host discarded the suspended script, or the worker is stopping).
#pragma once

#include <cstdint>
#include <expected>

#include "base/try.hpp"

#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

enum class UnwindKind : std::uint8_t {
  exception,  // `exception` holds the raised exception object
  abandon,    // the host discarded the suspended script; nothing of it may run again
  stop,       // the host is stopping; the reason is the host's own
};

struct Unwinding {
  UnwindKind kind = UnwindKind::exception;
  Value exception;
};

template <class T = Value>
using Result = std::expected<T, Unwinding>;
using Status = std::expected<void, Unwinding>;

inline std::unexpected<Unwinding> raise_value(Value exception) {
  return std::unexpected(Unwinding{UnwindKind::exception, std::move(exception)});
}
inline std::unexpected<Unwinding> unwind(UnwindKind kind) { return std::unexpected(Unwinding{kind, {}}); }

}  // namespace ow::tool_flow::interp
