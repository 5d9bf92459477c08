// The WebAssembly engine plugins run on: compile module bytes once, instantiate the compiled
// form as often as needed, call exports under an instruction budget that another thread can
// cut short. No interpreter type shows here; the implementation lives in one translation unit.
// This header is also compiled as C++17 by that unit, so it keeps to C++17.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ow::extensions::wasm {

enum class ValType { i32, i64, f32, f64 };

struct Value {
  ValType type = ValType::i32;
  std::uint64_t bits = 0;
  static Value from_i32(std::int32_t v) { return {ValType::i32, static_cast<std::uint32_t>(v)}; }
  static Value from_i64(std::int64_t v) { return {ValType::i64, static_cast<std::uint64_t>(v)}; }
  std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
};

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
  bool operator==(const Signature& o) const { return params == o.params && results == o.results; }
};

struct Limits {
  std::uint32_t max_pages = 1024;
  std::uint64_t fuel = 5'000'000'000ULL;
  std::uint32_t call_depth = 5000;
  std::uint32_t slice = 100'000;
};

// The calling instance's first memory, seen from a host function. Accessors refuse any range
// outside the memory instead of touching it.
class GuestMemory {
 public:
  virtual ~GuestMemory() = default;
  virtual std::uint64_t size() const = 0;
  virtual bool read(std::uint64_t offset, void* out, std::uint64_t length) const = 0;
  virtual bool write(std::uint64_t offset, const void* data, std::uint64_t length) = 0;
};

// A host function traps by returning a trap; `exit_code` marks a guest that asked to exit.
struct HostTrap {
  std::string message;
  std::optional<int> exit_code;
};

struct HostCall {
  const std::vector<Value>& params;
  std::vector<Value>& results;
  GuestMemory* memory;  // null when the module has no memory
};

struct HostFunction {
  Signature signature;
  std::function<std::optional<HostTrap>(HostCall&)> body;
};

// Answers one import of a module being instantiated; no answer leaves the import unresolved and
// the instantiation fails.
using ImportResolver =
    std::function<std::optional<HostFunction>(const std::string& module, const std::string& name,
                                              const Signature& signature)>;

class CompiledModule;

// Shared with whoever may cancel a call; a cancel raised just before a call still stops it.
class CancelHandle {
 public:
  void cancel() { flag_.store(true, std::memory_order_release); }
  bool raised() const { return flag_.load(std::memory_order_acquire); }
  void clear() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

struct CallOutcome {
  enum class Kind { returned, trapped, fuel_exhausted, cancelled, exited };
  Kind kind = Kind::returned;
  std::vector<Value> results;
  std::string message;
  int exit_code = 0;
  bool ok() const { return kind == Kind::returned; }
};

struct CompileError {
  std::string message;
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual bool export_exists(const std::string& name) const = 0;
  virtual std::optional<Signature> export_signature(const std::string& name) const = 0;
  // Runs an exported function with a full budget. One call at a time per instance.
  virtual CallOutcome call(const std::string& name, const std::vector<Value>& params) = 0;
  virtual std::shared_ptr<CancelHandle> cancel_handle() const = 0;
  virtual std::uint64_t memory_pages() const = 0;
};

struct CompileResult {
  std::shared_ptr<const CompiledModule> module;
  std::string error;
};

struct InstantiateResult {
  std::unique_ptr<Instance> instance;
  std::string error;
};

// Validates and decodes `bytes`, clamping every memory's maximum to the page limit; a module
// whose minimum is above it is refused at instantiation.
CompileResult compile(const std::uint8_t* bytes, std::size_t size, const Limits& limits);
InstantiateResult instantiate(const std::shared_ptr<const CompiledModule>& module,
                              const ImportResolver& resolver);
// The imports the compiled module asks for, as module and name.
std::vector<std::pair<std::string, std::string>> imports_of(const CompiledModule& module);

// True when the interpreter's private pieces this engine relies on are reachable and behave as
// the engine expects (a changed interpreter version breaks this first).
bool interpreter_internals_ok();

}  // namespace ow::extensions::wasm
