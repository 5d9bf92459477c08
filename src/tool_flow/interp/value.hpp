// The interpreter's values: None, bool, int and float held inline; every other kind an Object
// with an intrusive reference count. The interpreter runs on one thread, so counts are plain
// integers; an object whose count reaches zero is destroyed at once, its members after it
// without recursion (a list nested a million deep must not take the stack with it).
#pragma once

#include <cstdint>
#include <utility>

namespace ow::tool_flow::interp {

enum class Kind : std::uint8_t {
  // inline
  none,
  boolean,
  integer,  // fits in 64 bits; larger integers are big_integer objects
  floating,
  // objects
  big_integer,
  str,
  list,
  tuple,
  dict,
  range,
  slice,
  type,
  exception,
  builtin_function,
  host_function,
  bound_method,
  function,  // defined by the script with `def`
  module,
  iterator,  // what iter() gives
  set,
  frozenset,
  dict_view,  // keys(), values(), items()
  bytes,
  re_pattern,  // re.compile's result
  re_match,    // a match object
};

class Object {
 public:
  explicit Object(Kind kind) : kind_(kind) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  Kind kind() const { return kind_; }
  void retain() { ++refs_; }
  void release() {
    if (--refs_ == 0) destroy(this);
  }
  // Types, built-in functions and modules live for the whole process.
  void make_immortal() { refs_ = kImmortal; }

 private:
  static constexpr std::uint32_t kImmortal = 1u << 30;
  static void destroy(Object* object);
  std::uint32_t refs_ = 0;
  Kind kind_;
};

class Value {
 public:
  Value() noexcept : kind_(Kind::none) { u_.i = 0; }
  // Takes a reference to `object` (which may be fresh, with no reference yet).
  explicit Value(Object* object) noexcept : kind_(object->kind()) {
    u_.o = object;
    object->retain();
  }
  static Value from_bool(bool b) {
    Value v;
    v.kind_ = Kind::boolean;
    v.u_.i = b ? 1 : 0;
    return v;
  }
  static Value from_int(std::int64_t i) {
    Value v;
    v.kind_ = Kind::integer;
    v.u_.i = i;
    return v;
  }
  static Value from_float(double d) {
    Value v;
    v.kind_ = Kind::floating;
    v.u_.d = d;
    return v;
  }

  Value(const Value& other) noexcept : kind_(other.kind_), u_(other.u_) {
    if (is_object()) u_.o->retain();
  }
  Value(Value&& other) noexcept : kind_(other.kind_), u_(other.u_) { other.kind_ = Kind::none; }
  Value& operator=(const Value& other) noexcept {
    Value copy(other);
    swap(copy);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    Value moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Value() {
    // The null test is free beside the kind test and keeps gcc from seeing a null object on
    // paths where it cannot follow the kind (its -Wnonnull).
    if (is_object() && u_.o != nullptr) u_.o->release();
  }
  void swap(Value& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(u_, other.u_);
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  bool is_none() const { return kind_ == Kind::none; }
  bool is_object() const { return kind_ >= Kind::big_integer; }
  // bool, int and big int: the integers of the language.
  bool is_int_like() const { return kind_ == Kind::boolean || kind_ == Kind::integer || kind_ == Kind::big_integer; }
  bool is_number() const { return is_int_like() || kind_ == Kind::floating; }

  bool as_bool() const { return u_.i != 0; }
  // For boolean and integer.
  std::int64_t as_int() const { return u_.i; }
  double as_float() const { return u_.d; }
  Object* object() const { return u_.o; }
  template <class T>
  T& as() const {
    return *static_cast<T*>(u_.o);
  }

  // Same object, or the same inline value of the same kind.
  bool identical(const Value& other) const {
    if (kind_ != other.kind_) return false;
    if (kind_ == Kind::floating) return u_.d == other.u_.d || (u_.d != u_.d && other.u_.d != other.u_.d);
    return is_object() ? u_.o == other.u_.o : u_.i == other.u_.i;
  }

 private:
  Kind kind_;
  union {
    std::int64_t i;
    double d;
    Object* o;
  } u_;
};

}  // namespace ow::tool_flow::interp
