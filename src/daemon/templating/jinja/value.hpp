// The values a template computes with: undefined, none, booleans, 64-bit integers, strings,
// lists, string-keyed maps in insertion order, user objects (a protocol the host implements),
// callables, namespaces and loop state. Copies are cheap: strings and containers are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ow::daemon::jinja {

class Value;

// A host object seen by templates through seven operations. Attribute and item access never
// fail: a host answers a missing member with a value of its own or with undefined.
class Object {
 public:
  enum class Kind { plain, sequence, map };
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
  virtual Value attr(std::string_view name) const = 0;
  virtual Value item(const Value& key) const = 0;
  virtual bool truth() const = 0;
  virtual std::optional<std::size_t> length() const = 0;     // none: has no length
  virtual std::optional<std::vector<Value>> iterate() const = 0;  // none: not iterable
  virtual std::string to_string() const = 0;
};

struct CallArgs;

// A function a template can call. A failure is the message of the render error.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<Value, std::string> call(const CallArgs& args) const = 0;
};

// The state behind `namespace(...)`: attributes that `set ns.k = v` may change.
struct NamespaceData {
  std::vector<std::pair<std::string, std::shared_ptr<const Value>>> attrs;
};

// `loop` inside a for body.
struct LoopState {
  std::int64_t index0 = 0;
  std::int64_t length = 0;
  friend bool operator==(const LoopState&, const LoopState&) = default;
};

class Value {
 public:
  struct Undefined {
    std::string hint;   // what was looked up, for the error message
  };
  struct None {};
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;

  Value() : v_(Undefined{}) {}
  static Value undefined(std::string hint) { return Value(Storage(Undefined{std::move(hint)})); }
  static Value none() { return Value(Storage(None{})); }
  static Value boolean(bool b) { return Value(Storage(b)); }
  static Value integer(std::int64_t i) { return Value(Storage(i)); }
  static Value string(std::string s) { return Value(Storage(std::make_shared<const std::string>(std::move(s)))); }
  static Value list(List items) { return Value(Storage(std::make_shared<const List>(std::move(items)))); }
  static Value map(Map entries) { return Value(Storage(std::make_shared<const Map>(std::move(entries)))); }
  static Value object(std::shared_ptr<const Object> o) { return Value(Storage(std::move(o))); }
  static Value callable(std::shared_ptr<const Callable> c) { return Value(Storage(std::move(c))); }
  static Value namespace_value(std::shared_ptr<NamespaceData> ns) { return Value(Storage(std::move(ns))); }
  static Value loop(LoopState state) { return Value(Storage(state)); }

  bool is_undefined() const { return v_.index() == 0; }
  bool is_none() const { return v_.index() == 1; }
  bool is_bool() const { return v_.index() == 2; }
  bool is_int() const { return v_.index() == 3; }
  bool is_string() const { return v_.index() == 4; }
  bool is_list() const { return v_.index() == 5; }
  bool is_map() const { return v_.index() == 6; }
  bool is_object() const { return v_.index() == 7; }
  bool is_callable() const { return v_.index() == 8; }
  bool is_namespace() const { return v_.index() == 9; }
  bool is_loop() const { return v_.index() == 10; }
  // Booleans count as integers, as in Python.
  bool is_number() const { return is_bool() || is_int(); }

  const std::string& undefined_hint() const { return std::get<0>(v_).hint; }
  bool as_bool() const { return std::get<2>(v_); }
  std::int64_t as_int() const { return is_bool() ? (as_bool() ? 1 : 0) : std::get<3>(v_); }
  const std::string& as_string() const { return *std::get<4>(v_); }
  const List& as_list() const { return *std::get<5>(v_); }
  const Map& as_map() const { return *std::get<6>(v_); }
  const Object& as_object() const { return *std::get<7>(v_); }
  const Callable& as_callable() const { return *std::get<8>(v_); }
  const std::shared_ptr<NamespaceData>& as_namespace() const { return std::get<9>(v_); }
  const LoopState& as_loop() const { return std::get<10>(v_); }
  // Identity of shared values (objects, callables, namespaces), for Python's `is`-based equality.
  const void* identity() const;

 private:
  using Storage = std::variant<Undefined, None, bool, std::int64_t, std::shared_ptr<const std::string>,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>,
                               std::shared_ptr<const Object>, std::shared_ptr<const Callable>,
                               std::shared_ptr<NamespaceData>, LoopState>;
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

// A failed operation; the interpreter adds the line.
using Result = std::expected<Value, std::string>;

// Map entry by key, or null.
const Value* find_in_map(const Value::Map& map, std::string_view key);

// "string", "list", ... as messages name them.
std::string_view type_name(const Value& v);

// Python semantics over these values, with the printing rules of this engine: booleans print
// "true"/"false", none prints nothing, lists and maps print as compact JSON.
std::expected<std::string, std::string> to_string(const Value& v);
std::expected<bool, std::string> truth(const Value& v);
std::expected<bool, std::string> equals(const Value& a, const Value& b);
// Negative, zero or positive; an error for values that do not order.
std::expected<int, std::string> compare(const Value& a, const Value& b);
std::expected<bool, std::string> contains(const Value& container, const Value& item);
std::expected<std::size_t, std::string> length(const Value& v);
std::expected<std::vector<Value>, std::string> iterate(const Value& v);
// `obj.name` and `obj[key]`: members that are not there are undefined; looking inside an
// undefined value is an error.
Result get_attr(const Value& obj, std::string_view name);
Result get_item(const Value& obj, const Value& key);

}  // namespace ow::daemon::jinja
