// The interpreter's object kinds other than exceptions and types (exceptions.hpp) and big
// integers (bigint.hpp, which only .cpp files include: it pulls in Boost.Multiprecision).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tool_flow/interp/result.hpp"
#include "tool_flow/interp/value.hpp"

namespace ow::tool_flow::interp {

class Interpreter;

// Text as UTF-8; indexing and len() count code points. `ascii` spares the decoding walk for
// the common case.
class StrObject final : public Object {
 public:
  explicit StrObject(std::string text);
  const std::string& text() const { return text_; }
  bool ascii() const { return ascii_; }
  std::size_t length() const { return length_; }

 private:
  std::string text_;
  bool ascii_;
  std::size_t length_;
};

// Immutable bytes; indexing and iteration give ints.
class BytesObject final : public Object {
 public:
  explicit BytesObject(std::string data) : Object(Kind::bytes), data(std::move(data)) {}
  const std::string data;
};

class ListObject final : public Object {
 public:
  ListObject() : Object(Kind::list) {}
  explicit ListObject(std::vector<Value> items) : Object(Kind::list), items(std::move(items)) {}
  std::vector<Value> items;
};

class TupleObject final : public Object {
 public:
  explicit TupleObject(std::vector<Value> items) : Object(Kind::tuple), items(std::move(items)) {}
  const std::vector<Value> items;
};

// Insertion-ordered. A small dict's lookup walks its entries; past a few entries a hash index
// (built lazily, the hash agreeing with equal()) finds the candidates. Appending to `entries`
// needs nothing more (the index takes the new tail at the next lookup); any other change to
// `entries` (erase, clear, replace) must call changed().
class DictObject final : public Object {
 public:
  DictObject() : Object(Kind::dict) {}
  std::vector<std::pair<Value, Value>> entries;

  // Index of the entry whose key equals `key`, none when absent.
  std::optional<std::size_t> find(const Value& key) const;
  void set(Value key, Value value);
  void changed() {
    index_.clear();
    indexed_ = 0;
  }

 private:
  mutable std::unordered_multimap<std::uint64_t, std::size_t> index_;
  mutable std::size_t indexed_ = 0;  // entries [0, indexed_) are in index_
};

// A hash that agrees with equal(): equal values hash alike (1, 1.0 and True among them).
std::uint64_t hash_value(const Value& v, int depth = 0);

// A set or a frozenset, insertion-ordered like DictObject (where Python leaves the order to its
// hashes, the subset keeps the order items came in), and indexed as it is: appending needs
// nothing more, any other change to `items` must call changed(). Members are hashable: callers
// check.
class SetObject final : public Object {
 public:
  explicit SetObject(Kind kind) : Object(kind) {}
  SetObject(Kind kind, std::vector<Value> items) : Object(kind), items(std::move(items)) {}
  std::vector<Value> items;

  std::optional<std::size_t> find(const Value& item) const;
  // False when an equal item is there already.
  bool add(Value item);
  void changed() {
    index_.clear();
    indexed_ = 0;
  }

 private:
  mutable std::unordered_multimap<std::uint64_t, std::size_t> index_;
  mutable std::size_t indexed_ = 0;
};

// What keys(), values() and items() give: live over their dict, so later changes show through.
class DictView final : public Object {
 public:
  enum class Which : std::uint8_t { keys, values, items };
  DictView(Value dict, Which which) : Object(Kind::dict_view), dict(std::move(dict)), which(which) {}
  const DictObject& target() const { return dict.as<DictObject>(); }
  // The view's items as they are now.
  std::vector<Value> items() const;
  // keys and items views behave as sets in comparisons and | & - ^.
  bool set_like() const { return which != Which::values; }
  const Value dict;
  const Which which;
};

class RangeObject final : public Object {
 public:
  RangeObject(std::int64_t start, std::int64_t stop, std::int64_t step)
      : Object(Kind::range), start(start), stop(stop), step(step) {}
  std::int64_t size() const;
  const std::int64_t start, stop, step;
};

class SliceObject final : public Object {
 public:
  SliceObject(Value lower, Value upper, Value step)
      : Object(Kind::slice), lower(std::move(lower)), upper(std::move(upper)), step(std::move(step)) {}
  const Value lower, upper, step;
};

using Kwargs = std::vector<std::pair<std::string, Value>>;
using BuiltinFn = Result<Value> (*)(Interpreter& in, std::span<const Value> args, const Kwargs& kwargs);

// A built-in callable: a function (`print`), a conversion (`int`), or a method, whose first
// argument is the object it was looked up on.
class BuiltinFunction final : public Object {
 public:
  BuiltinFunction(std::string name, BuiltinFn fn, bool is_class = false)
      : Object(Kind::builtin_function), name(std::move(name)), fn(fn), is_class(is_class) {
    make_immortal();
  }
  const std::string name;
  const BuiltinFn fn;
  // A conversion standing for a class (`int`, `list`, `type(None)`): its type is `type`.
  const bool is_class;
};

// A function of the host, named by the id it was bound under; calling it suspends the script.
class HostFunction final : public Object {
 public:
  HostFunction(std::string name, std::optional<std::string> docstring)
      : Object(Kind::host_function), name(std::move(name)), docstring(std::move(docstring)) {}
  const std::string name;
  const std::optional<std::string> docstring;
};

class BoundMethod final : public Object {
 public:
  BoundMethod(Value self, const BuiltinFunction& method) : Object(Kind::bound_method), self(std::move(self)), method(method) {}
  const Value self;
  const BuiltinFunction& method;
};

class ModuleObject final : public Object {
 public:
  explicit ModuleObject(std::string name) : Object(Kind::module), name(std::move(name)) { make_immortal(); }
  const std::string name;
  std::vector<std::pair<std::string, Value>> attributes;
  const Value* find(std::string_view attribute) const;
};

// What iter() gives. A list is walked live by index (items appended meanwhile are seen, as in
// Python) and a range computed step by step (iter(range(10**9)) allocates nothing); any other
// iterable is walked through a snapshot taken when the iterator was made.
class IteratorObject final : public Object {
 public:
  IteratorObject(std::string type_name, Value source, std::vector<Value> snapshot)
      : Object(Kind::iterator), type_name(std::move(type_name)), source(std::move(source)), snapshot(std::move(snapshot)) {}
  // The next item, none once exhausted (and for ever after, as in Python).
  std::optional<Value> next();
  const std::string type_name;

 private:
  Value source;  // the list or range walked live, else None
  std::vector<Value> snapshot;
  std::size_t position = 0;
  bool exhausted = false;
};

Value make_str(std::string text);
Value make_bytes(std::string data);
Value make_list(std::vector<Value> items);
Value make_tuple(std::vector<Value> items);

}  // namespace ow::tool_flow::interp
