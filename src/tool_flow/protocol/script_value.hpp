// The value encoding inside the worker's frames: one `ScriptValue` per value crossing between
// the script and its host. The kinds the program writes are modelled field by field; the kinds
// it only ever reads (dates, file handles, dataclasses, named tuples) keep their encoded payload
// in `raw`, so they pass through unchanged and the JSON boundary can still name their kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::tool_flow::protocol {

// Tags of the `ScriptValue` oneof.
enum class ValueKind : std::uint8_t {
  unset = 0,  // a message that set no kind; every conversion refuses it
  ellipsis = 1,
  none = 2,
  boolean = 3,
  integer = 4,
  big_integer = 5,
  floating = 6,
  str = 7,
  bytes = 8,
  list = 9,
  tuple = 10,
  named_tuple = 11,
  dict = 12,
  set = 13,
  frozen_set = 14,
  date = 15,
  datetime = 16,
  timedelta = 17,
  timezone = 18,
  exception = 19,
  type = 20,
  builtin_function = 21,
  path = 22,
  file_handle = 23,
  dataclass = 24,
  function = 25,
  repr = 26,
  cycle = 27,
  type_alias = 28,
  not_implemented = 29,
};
inline constexpr std::uint8_t kLastValueKind = 29;

// The kind's name in diagnostics ("list", "big integer", ...).
std::string_view value_kind_name(ValueKind kind);

struct ValuePair;

// Which members hold the value depends on `kind`:
// - boolean: `boolean`; integer: `integer`; floating: `floating`;
// - big_integer: `negative` and `magnitude` (unsigned big-endian, empty for zero);
// - str, bytes, path, repr: `text`; type, type_alias, builtin_function: `text` (the name);
// - function: `text` (the name) and `docstring`; exception: `text` (the class name) and `arg`;
// - list, tuple, set, frozen_set: `items`; dict: `pairs`;
// - cycle: `identity` and `text`;
// - named_tuple, date, datetime, timedelta, timezone, file_handle, dataclass: `raw`, the
//   payload as it was read;
// - ellipsis, none, not_implemented: nothing.
struct ScriptValue {
  ValueKind kind = ValueKind::none;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  bool negative = false;
  std::string magnitude;
  std::string text;
  std::optional<std::string> docstring;
  std::string arg;
  std::vector<ScriptValue> items;
  std::vector<ValuePair> pairs;
  std::uint64_t identity = 0;
  std::string raw;

  static ScriptValue none_value() { return {}; }
  static ScriptValue of_bool(bool b) {
    ScriptValue v;
    v.kind = ValueKind::boolean;
    v.boolean = b;
    return v;
  }
  static ScriptValue of_int(std::int64_t i) {
    ScriptValue v;
    v.kind = ValueKind::integer;
    v.integer = i;
    return v;
  }
  static ScriptValue of_float(double d) {
    ScriptValue v;
    v.kind = ValueKind::floating;
    v.floating = d;
    return v;
  }
  static ScriptValue of_str(std::string s) {
    ScriptValue v;
    v.kind = ValueKind::str;
    v.text = std::move(s);
    return v;
  }
  static ScriptValue function_ref(std::string name) {
    ScriptValue v;
    v.kind = ValueKind::function;
    v.text = std::move(name);
    return v;
  }
  static ScriptValue sequence(ValueKind kind, std::vector<ScriptValue> items) {
    ScriptValue v;
    v.kind = kind;
    v.items = std::move(items);
    return v;
  }

  friend bool operator==(const ScriptValue&, const ScriptValue&) = default;
};

struct ValuePair {
  ScriptValue key;
  ScriptValue value;
  friend bool operator==(const ValuePair&, const ValuePair&) = default;
};

}  // namespace ow::tool_flow::protocol
