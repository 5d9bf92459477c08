// The engine environment: global functions, a loader that supplies template sources by name,
// and a cache that compiles each name once for the life of the environment. Rendering needs no
// lock, so a global function may render further templates on the same thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/templating/jinja/ast.hpp"
#include "daemon/templating/jinja/lexer.hpp"
#include "daemon/templating/jinja/value.hpp"

namespace ow::daemon::jinja {

class Environment {
 public:
  using Loader = std::function<std::optional<std::string>(std::string_view name)>;

  // Registers `namespace` like Jinja's default globals do.
  explicit Environment(Loader loader);

  // Not thread-safe: register globals before the environment is shared.
  void add_global(std::string name, Value value);

  // Compiled template by name; a source that fails to compile is not cached.
  std::expected<std::shared_ptr<const Template>, Error> get_template(std::string_view name);

  // Renders against `variables`, which shadow the globals. Strict undefined handling: using an
  // undefined value in any way but the defined/undefined tests and the default filter fails.
  std::expected<std::string, Error> render(const Template& tpl, const Value::Map& variables) const;
  // The same with `overrides` looked up before `variables`.
  std::expected<std::string, Error> render(const Template& tpl, const Value::Map& overrides,
                                           const Value::Map& variables) const;

  // Successful compilations so far.
  std::uint64_t compile_count() const { return compiles_.load(std::memory_order_relaxed); }

  const Value* find_global(std::string_view name) const;

 private:
  Loader loader_;
  Value::Map globals_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Template>> cache_;
  std::atomic<std::uint64_t> compiles_{0};
};

// Filters and tests by name, for the interpreter.
Result apply_filter(std::string_view name, const Value& subject, const std::vector<Value>& args);
std::expected<bool, std::string> apply_test(std::string_view name, const Value& subject);

}  // namespace ow::daemon::jinja
