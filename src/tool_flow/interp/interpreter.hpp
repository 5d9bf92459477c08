// One instance of the Python-subset interpreter: runs one script against a host. The host's
// answers (a host function's result, a name the script did not define, an operating-system
// operation) are awaited inside the host's methods, so the interpreter runs straight through
// and a suspension is simply a call that takes a while.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_flow/interp/ast.hpp"
#include "tool_flow/interp/objects.hpp"
#include "tool_flow/interp/result.hpp"
#include "tool_flow/interp/tracker.hpp"
#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

struct HostCall {
  std::string function_name;
  std::vector<Value> args;
  Kwargs kwargs;
  bool method_call = false;
};

// The subset's operating-system operations.
struct SystemCall {
  enum class Op : std::uint8_t { open, wall_clock, monotonic_clock, sleep };
  Op op = Op::open;
  std::string path, mode;  // open
  double seconds = 0;      // sleep
  // "open", "time.time", ...: how the no-handler outcome names it.
  std::string_view name() const;
};

class Host {
 public:
  virtual ~Host() = default;
  // The value the host function returned; its exception is raised at the call site.
  virtual Result<Value> call(HostCall call) = 0;
  // The name's value, none when the host does not define it either.
  virtual Result<std::optional<Value>> lookup(std::string_view name) = 0;
  // The operation's value, none when the host does not handle it.
  virtual Result<std::optional<Value>> system(SystemCall call) = 0;
};

// Everything the script prints, refused past `cap` bytes.
class PrintCollector {
 public:
  explicit PrintCollector(std::size_t cap) : cap_(cap) {}
  // MemoryError (and nothing appended) when the text would take the buffer past the cap.
  Status append(std::string_view text);
  const std::string& text() const { return text_; }
  std::size_t cap() const { return cap_; }

 private:
  std::string text_;
  std::size_t cap_;
};

// What a script's uncaught exception looks like from outside: "ValueError", "bad".
struct RaisedException {
  std::string type_name;
  std::string display;
};
RaisedException describe_exception(const Value& exception);

struct Frame;

class Interpreter {
 public:
  Interpreter(std::string script_name, ResourceTracker& tracker, Host& host, PrintCollector& out);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs the script with `globals` defined; the value is the trailing expression's, or None.
  Result<Value> run(std::string_view code, std::vector<std::pair<std::string, Value>> globals);

  // ---- for the built-ins
  ResourceTracker& tracker() { return tracker_; }
  Host& host() { return host_; }
  PrintCollector& out() { return out_; }
  const std::string& script_name() const { return script_name_; }
  // Calls any callable value.
  Result<Value> call(const Value& callee, std::span<const Value> args, const Kwargs& kwargs);
  // Suspends on the host with the tracker's clock stopped.
  Result<Value> call_host(HostCall call);
  Result<std::optional<Value>> system_call(SystemCall call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string script_name_;
  ResourceTracker& tracker_;
  Host& host_;
  PrintCollector& out_;
};

// ---- operations shared by the evaluator and the built-ins (ops.cpp)
std::string repr(const Value& v);
std::string str(const Value& v);
std::string type_name(const Value& v);
// A `def` function's name.
std::string function_name(const Value& function);
bool truthy(const Value& v);
bool equal(const Value& a, const Value& b);
// <, <=, >, >= and the arithmetic and bitwise operators.
Result<Value> binary(ast::Op op, const Value& a, const Value& b, ResourceTracker& tracker);
Result<bool> less(const Value& a, const Value& b);
Result<Value> unary(ast::Op op, const Value& v);
Result<bool> contains(const Value& container, const Value& item);
Result<Value> subscript(const Value& container, const Value& index);
Result<std::int64_t> index_of(const Value& v);
// The elements of a list, tuple, str, dict (its keys) or range.
Result<std::vector<Value>> iterate(const Value& v, ResourceTracker& tracker);
Result<std::int64_t> length(const Value& v);
// A slice's positions over a sequence of `size` items, clamped as Python clamps them.
struct SliceBounds {
  std::int64_t start, stop, step, count;
};
Result<SliceBounds> slice_bounds(const SliceObject& slice, std::int64_t size);
// TypeError "unhashable type" for what cannot be a dict key or a set member.
Status check_hashable(const Value& key);
bool is_set_like(const Value& v);
// A set (or frozenset, by `kind`) of the items of any iterable, each checked hashable.
Result<Value> make_set(Kind kind, std::vector<Value> items, ResourceTracker& tracker);

}  // namespace ow::tool_flow::interp
