// The operations on values that the evaluator and the built-ins share: representation,
// truth, equality, ordering, arithmetic, containment, indexing and iteration.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_flow/interp/ast.hpp"
#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/format.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/objects.hpp"
#include "tool_flow/interp/re_module.hpp"
#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {

using ast::Op;

// ---- objects

StrObject::StrObject(std::string text) : Object(Kind::str), text_(std::move(text)) {
  ascii_ = std::all_of(text_.begin(), text_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  length_ = ascii_ ? text_.size() : utf8_length(text_);
}

std::uint64_t hash_value(const Value& v, int depth) {
  constexpr std::uint64_t kShared = 0x9e3779b97f4a7c15ULL;  // kinds hashed alike, told apart by equal()
  switch (v.kind()) {
    case Kind::none: return 0x6e6f6e65;
    case Kind::boolean:
    case Kind::integer: return std::hash<std::int64_t>{}(v.as_int());
    case Kind::floating: {
      const double d = v.as_float();
      // An integral float equals the int of its value.
      if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(d));
      if (d != d || std::isinf(d) || d == std::floor(d)) return kShared;
      return std::hash<double>{}(d);
    }
    case Kind::big_integer: return kShared;  // equal to large integral floats
    case Kind::str: return std::hash<std::string>{}(v.as<StrObject>().text());
    case Kind::bytes: return std::hash<std::string>{}(v.as<BytesObject>().data) ^ 0x62;
    case Kind::tuple: {
      std::uint64_t h = 0x7475706c;
      if (depth > 8) return h;
      for (const auto& item : v.as<TupleObject>().items) h = (h ^ hash_value(item, depth + 1)) * 0x100000001b3ULL;
      return h;
    }
    case Kind::type:
    case Kind::exception:
    case Kind::builtin_function:
    case Kind::host_function:
    case Kind::bound_method:
    case Kind::function:
    case Kind::module:
    case Kind::re_pattern:
    case Kind::re_match:
    case Kind::iterator: return std::hash<const void*>{}(v.object());  // equal only to themselves
    default: return kShared;  // sets, frozensets, views, ranges: compared by content
  }
}

std::optional<std::size_t> DictObject::find(const Value& key) const {
  constexpr std::size_t kWalked = 8;
  if (entries.size() <= kWalked) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (equal(entries[i].first, key)) return i;
    return std::nullopt;
  }
  if (indexed_ > entries.size()) {  // shrank without changed(): rebuild rather than misread
    index_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < entries.size(); ++indexed_) index_.emplace(hash_value(entries[indexed_].first), indexed_);
  auto [first, last] = index_.equal_range(hash_value(key));
  for (auto it = first; it != last; ++it)
    if (it->second < entries.size() && equal(entries[it->second].first, key)) return it->second;
  return std::nullopt;
}

std::optional<std::size_t> SetObject::find(const Value& item) const {
  constexpr std::size_t kWalked = 8;
  if (items.size() <= kWalked) {
    for (std::size_t i = 0; i < items.size(); ++i)
      if (items[i].identical(item) || equal(items[i], item)) return i;
    return std::nullopt;
  }
  if (indexed_ > items.size()) {  // shrank without changed(): rebuild rather than misread
    index_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < items.size(); ++indexed_) index_.emplace(hash_value(items[indexed_]), indexed_);
  auto [first, last] = index_.equal_range(hash_value(item));
  for (auto it = first; it != last; ++it)
    if (it->second < items.size() && (items[it->second].identical(item) || equal(items[it->second], item)))
      return it->second;
  return std::nullopt;
}

bool SetObject::add(Value item) {
  if (find(item)) return false;
  items.push_back(std::move(item));
  return true;
}

bool is_set_like(const Value& v) { return v.is(Kind::set) || v.is(Kind::frozenset); }

std::vector<Value> DictView::items() const {
  std::vector<Value> out;
  out.reserve(target().entries.size());
  for (const auto& [k, v] : target().entries) out.push_back(which == Which::keys ? k : which == Which::values ? v : make_tuple({k, v}));
  return out;
}

namespace {

bool is_set_view(const Value& v) { return v.is(Kind::dict_view) && v.as<DictView>().set_like(); }

const char* view_name(const DictView& view) {
  switch (view.which) {
    case DictView::Which::keys: return "dict_keys";
    case DictView::Which::values: return "dict_values";
    case DictView::Which::items: return "dict_items";
  }
  return "dict_keys";
}

}  // namespace

Status check_hashable(const Value& key) {
  if (key.is(Kind::list) || key.is(Kind::dict) || key.is(Kind::slice) || key.is(Kind::set))
    return raise(Exc::TypeError, "unhashable type: '" + type_name(key) + "'");
  if (key.is(Kind::tuple))
    for (const auto& item : key.as<TupleObject>().items) OW_TRY(check_hashable(item));
  return {};
}

Result<Value> make_set(Kind kind, std::vector<Value> items, ResourceTracker& tracker) {
  auto* set = new SetObject(kind);
  Value result(set);
  OW_TRY(tracker.reserve(items.size() * sizeof(Value)));
  set->items.reserve(items.size());
  for (auto& item : items) {
    OW_TRY(check_hashable(item));
    set->add(std::move(item));
  }
  return result;
}

void DictObject::set(Value key, Value value) {
  if (auto i = find(key)) {
    entries[*i].second = std::move(value);
  } else {
    entries.emplace_back(std::move(key), std::move(value));
  }
}

std::int64_t RangeObject::size() const {
  if (step > 0 && start < stop) return (stop - start - 1) / step + 1;
  if (step < 0 && start > stop) return (start - stop - 1) / (-step) + 1;
  return 0;
}

const Value* ModuleObject::find(std::string_view attribute) const {
  for (const auto& [name, value] : attributes)
    if (name == attribute) return &value;
  return nullptr;
}

std::optional<Value> IteratorObject::next() {
  if (exhausted) return std::nullopt;
  if (source.is(Kind::list)) {
    const auto& items = source.as<ListObject>().items;
    if (position < items.size()) return items[position++];
  } else if (source.is(Kind::range)) {
    const auto& r = source.as<RangeObject>();
    if (static_cast<std::int64_t>(position) < r.size()) return Value::from_int(r.start + static_cast<std::int64_t>(position++) * r.step);
  } else if (position < snapshot.size()) {
    return std::move(snapshot[position++]);
  }
  exhausted = true;
  source = Value();
  snapshot.clear();
  return std::nullopt;
}

Value make_bytes(std::string data) { return Value(new BytesObject(std::move(data))); }

// CPython's bytes repr: single quotes unless only a double quote would spare escaping, and
// \xhh for what is not printable ASCII.
std::string bytes_repr(const std::string& data) {
  const bool double_quote = data.find('\'') != std::string::npos && data.find('"') == std::string::npos;
  const char quote = double_quote ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

Value make_str(std::string text) { return Value(new StrObject(std::move(text))); }
Value make_list(std::vector<Value> items) { return Value(new ListObject(std::move(items))); }
Value make_tuple(std::vector<Value> items) { return Value(new TupleObject(std::move(items))); }

Value make_int(const BigInt& n) {
  if (auto small = fits_int64(n)) return Value::from_int(*small);
  return Value(new BigIntObject(n));
}

BigInt to_big(const Value& v) {
  if (v.is(Kind::big_integer)) return v.as<BigIntObject>().n;
  return BigInt(v.as_int());
}

std::optional<std::int64_t> fits_int64(const BigInt& n) {
  static const BigInt kMin(std::numeric_limits<std::int64_t>::min());
  static const BigInt kMax(std::numeric_limits<std::int64_t>::max());
  if (n < kMin || n > kMax) return std::nullopt;
  return n.convert_to<std::int64_t>();
}

// ---- representation

namespace {

// Python's repr of a float: the shortest text that reads back the same, positional for
// exponents from -4 to 15, else scientific with at least two exponent digits.
std::string float_repr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return negative ? "-" + out : out;
}

std::string str_repr(const std::string& s) {
  bool has_single = s.find('\'') != std::string::npos;
  bool has_double = s.find('"') != std::string::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

void repr_into(const Value& v, std::string& out, int depth);

void items_into(const std::vector<Value>& items, std::string& out, int depth) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    repr_into(items[i], out, depth + 1);
  }
}

void repr_into(const Value& v, std::string& out, int depth) {
  // Deep or self-containing structures print their inner levels elided.
  if (depth > 200) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::list:
      out += '[';
      items_into(v.as<ListObject>().items, out, depth);
      out += ']';
      return;
    case Kind::tuple: {
      const auto& items = v.as<TupleObject>().items;
      out += '(';
      items_into(items, out, depth);
      if (items.size() == 1) out += ',';
      out += ')';
      return;
    }
    case Kind::dict: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as<DictObject>().entries) {
        if (!first) out += ", ";
        first = false;
        repr_into(key, out, depth + 1);
        out += ": ";
        repr_into(value, out, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::dict_view:
      out += view_name(v.as<DictView>());
      out += "([";
      items_into(v.as<DictView>().items(), out, depth);
      out += "])";
      return;
    case Kind::set:
    case Kind::frozenset: {
      const auto& items = v.as<SetObject>().items;
      const bool frozen = v.is(Kind::frozenset);
      if (items.empty()) {
        out += frozen ? "frozenset()" : "set()";
        return;
      }
      out += frozen ? "frozenset({" : "{";
      items_into(items, out, depth);
      out += frozen ? "})" : "}";
      return;
    }
    default:
      out += repr(v);
  }
}

}  // namespace

std::string type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::none: return "NoneType";
    case Kind::boolean: return "bool";
    case Kind::integer:
    case Kind::big_integer: return "int";
    case Kind::floating: return "float";
    case Kind::str: return "str";
    case Kind::list: return "list";
    case Kind::tuple: return "tuple";
    case Kind::dict: return "dict";
    case Kind::range: return "range";
    case Kind::slice: return "slice";
    case Kind::type: return "type";
    case Kind::exception: return v.as<ExceptionObject>().type().name();
    case Kind::builtin_function: return v.as<BuiltinFunction>().is_class ? "type" : "builtin_function_or_method";
    case Kind::host_function: return "function";
    case Kind::bound_method: return "builtin_function_or_method";
    case Kind::function: return "function";
    case Kind::module: return "module";
    case Kind::iterator: return v.as<IteratorObject>().type_name;
    case Kind::set: return "set";
    case Kind::frozenset: return "frozenset";
    case Kind::dict_view: return view_name(v.as<DictView>());
    case Kind::bytes: return "bytes";
    case Kind::re_pattern: return "re.Pattern";
    case Kind::re_match: return "re.Match";
  }
  return "object";
}

std::string repr(const Value& v) {
  switch (v.kind()) {
    case Kind::none: return "None";
    case Kind::boolean: return v.as_bool() ? "True" : "False";
    case Kind::integer: return std::to_string(v.as_int());
    case Kind::big_integer: return v.as<BigIntObject>().n.str();
    case Kind::floating: return float_repr(v.as_float());
    case Kind::str: return str_repr(v.as<StrObject>().text());
    case Kind::list:
    case Kind::tuple:
    case Kind::dict: {
      std::string out;
      repr_into(v, out, 0);
      return out;
    }
    case Kind::range: {
      const auto& r = v.as<RangeObject>();
      return r.step == 1 ? fmt::format("range({}, {})", r.start, r.stop)
                         : fmt::format("range({}, {}, {})", r.start, r.stop, r.step);
    }
    case Kind::slice: {
      const auto& s = v.as<SliceObject>();
      return "slice(" + repr(s.lower) + ", " + repr(s.upper) + ", " + repr(s.step) + ")";
    }
    case Kind::type: return "<class '" + v.as<TypeObject>().qualified_name() + "'>";
    case Kind::exception: {
      const auto& e = v.as<ExceptionObject>();
      std::string out = e.type().name() + "(";
      items_into(e.args(), out, 0);
      return out + ")";
    }
    case Kind::builtin_function: return "<built-in function " + v.as<BuiltinFunction>().name + ">";
    case Kind::host_function: return "<function " + v.as<HostFunction>().name + ">";
    case Kind::bound_method:
      return "<built-in method " + v.as<BoundMethod>().method.name + " of " + type_name(v.as<BoundMethod>().self) +
             " object>";
    case Kind::function: return "<function " + function_name(v) + ">";
    case Kind::module: return "<module '" + v.as<ModuleObject>().name + "'>";
    case Kind::iterator: return "<" + v.as<IteratorObject>().type_name + " object>";
    case Kind::bytes: return bytes_repr(v.as<BytesObject>().data);
    case Kind::re_pattern:
    case Kind::re_match: return re_repr(v);
    case Kind::set:
    case Kind::frozenset:
    case Kind::dict_view: {
      std::string out;
      repr_into(v, out, 0);
      return out;
    }
  }
  return "<object>";
}

std::string str(const Value& v) {
  if (v.is(Kind::str)) return v.as<StrObject>().text();
  if (v.is(Kind::exception)) {
    const auto& e = v.as<ExceptionObject>();
    const auto& args = e.args();
    std::string text;
    if (args.size() == 1) {
      text = e.is_instance_of(Exc::KeyError) ? repr(args[0]) : str(args[0]);
    } else if (!args.empty()) {
      text = repr(make_tuple(args));
    }
    if (e.file) text += fmt::format(" ({}, line {})", *e.file, e.line);
    return text;
  }
  return repr(v);
}

// ---- truth, equality, order

bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::none: return false;
    case Kind::boolean:
    case Kind::integer: return v.as_int() != 0;
    case Kind::big_integer: return true;  // never zero: zero fits inline
    case Kind::floating: return v.as_float() != 0;
    case Kind::str: return !v.as<StrObject>().text().empty();
    case Kind::list: return !v.as<ListObject>().items.empty();
    case Kind::tuple: return !v.as<TupleObject>().items.empty();
    case Kind::dict: return !v.as<DictObject>().entries.empty();
    case Kind::range: return v.as<RangeObject>().size() != 0;
    case Kind::set:
    case Kind::frozenset: return !v.as<SetObject>().items.empty();
    case Kind::dict_view: return !v.as<DictView>().target().entries.empty();
    case Kind::bytes: return !v.as<BytesObject>().data.empty();
    default: return true;
  }
}

namespace {

// -1, 0, 1 for two numbers; floats compare exactly against big integers.
int compare_numbers(const Value& a, const Value& b) {
  if (a.is(Kind::floating) || b.is(Kind::floating)) {
    if (a.is(Kind::floating) && b.is(Kind::floating)) {
      double x = a.as_float(), y = b.as_float();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    bool flip = !a.is(Kind::floating);
    double f = flip ? b.as_float() : a.as_float();
    const Value& i = flip ? a : b;
    int r;
    if (std::isinf(f)) {
      r = f > 0 ? 1 : -1;
    } else if (!i.is(Kind::big_integer) && std::abs(static_cast<double>(i.as_int())) < 9007199254740992.0) {
      double y = static_cast<double>(i.as_int());
      r = f < y ? -1 : f > y ? 1 : 0;
    } else {
      // Exact: compare the integer with the float's integral part, then its fraction.
      double whole = std::trunc(f);
      BigInt w(whole);
      BigInt n = to_big(i);
      r = w < n ? -1 : w > n ? 1 : (f > whole ? 1 : f < whole ? -1 : 0);
    }
    return flip ? -r : r;
  }
  if (!a.is(Kind::big_integer) && !b.is(Kind::big_integer)) {
    std::int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  BigInt x = to_big(a), y = to_big(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

bool nan_involved(const Value& a, const Value& b) {
  return (a.is(Kind::floating) && std::isnan(a.as_float())) || (b.is(Kind::floating) && std::isnan(b.as_float()));
}

}  // namespace

namespace {

// One pair's own part of the comparison; the pairs of items it holds go onto `pending`, so that
// lists nested far deeper than the stack compare without recursion.
bool equal_shallow(const Value& a, const Value& b, std::vector<std::pair<const Value*, const Value*>>& pending) {
  if (a.is_number() && b.is_number()) return !nan_involved(a, b) && compare_numbers(a, b) == 0;
  if ((is_set_view(a) && (is_set_like(b) || is_set_view(b))) || (is_set_like(a) && is_set_view(b))) {
    // A keys or items view equals the set of its items (an items view's may be unhashable: then
    // it equals no set).
    const auto x = is_set_view(a) ? a.as<DictView>().items() : a.as<SetObject>().items;
    const auto y = is_set_view(b) ? b.as<DictView>().items() : b.as<SetObject>().items;
    SetObject ys(Kind::set, y);
    if (x.size() != y.size()) return false;
    for (const auto& item : x)
      if (!ys.find(item)) return false;
    return true;
  }
  if (is_set_like(a) && is_set_like(b)) {
    // Members are hashable, hence never self-containing: no need for the pending walk.
    const auto& x = a.as<SetObject>();
    const auto& y = b.as<SetObject>();
    if (x.items.size() != y.items.size()) return false;
    for (const auto& item : x.items)
      if (!y.find(item)) return false;
    return true;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::none: return true;
    case Kind::str: return a.as<StrObject>().text() == b.as<StrObject>().text();
    case Kind::bytes: return a.as<BytesObject>().data == b.as<BytesObject>().data;
    case Kind::list:
    case Kind::tuple: {
      const auto& x = a.is(Kind::list) ? a.as<ListObject>().items : a.as<TupleObject>().items;
      const auto& y = b.is(Kind::list) ? b.as<ListObject>().items : b.as<TupleObject>().items;
      if (x.size() != y.size()) return false;
      for (std::size_t i = x.size(); i-- > 0;)
        if (!x[i].identical(y[i])) pending.emplace_back(&x[i], &y[i]);
      return true;
    }
    case Kind::dict: {
      const auto& x = a.as<DictObject>();
      const auto& y = b.as<DictObject>();
      if (x.entries.size() != y.entries.size()) return false;
      for (const auto& [key, value] : x.entries) {
        auto j = y.find(key);
        if (!j) return false;
        if (!value.identical(y.entries[*j].second)) pending.emplace_back(&value, &y.entries[*j].second);
      }
      return true;
    }
    case Kind::range: {
      const auto& x = a.as<RangeObject>();
      const auto& y = b.as<RangeObject>();
      std::int64_t n = x.size();
      if (n != y.size()) return false;
      if (n == 0) return true;
      if (x.start != y.start) return false;
      return n == 1 || x.step == y.step;
    }
    default: return a.identical(b);
  }
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending;
  if (!equal_shallow(a, b, pending)) return false;
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!equal_shallow(*x, *y, pending)) return false;
  }
  return true;
}

Result<bool> less(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return !nan_involved(a, b) && compare_numbers(a, b) < 0;
  if (a.kind() == b.kind()) {
    if (a.is(Kind::str)) return a.as<StrObject>().text() < b.as<StrObject>().text();  // UTF-8 keeps code point order
    if (a.is(Kind::bytes)) {
      const auto& x = a.as<BytesObject>().data;
      const auto& y = b.as<BytesObject>().data;
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
      });
    }
    if (a.is(Kind::list) || a.is(Kind::tuple)) {
      const auto& x = a.is(Kind::list) ? a.as<ListObject>().items : a.as<TupleObject>().items;
      const auto& y = b.is(Kind::list) ? b.as<ListObject>().items : b.as<TupleObject>().items;
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (x[i].identical(y[i]) || equal(x[i], y[i])) continue;
        return less(x[i], y[i]);
      }
      return x.size() < y.size();
    }
  }
  return raise(Exc::TypeError,
               fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

// ---- arithmetic

namespace {

std::string_view op_symbol(Op op) {
  switch (op) {
    case Op::add: return "+";
    case Op::sub: return "-";
    case Op::mul: return "*";
    case Op::div: return "/";
    case Op::floordiv: return "//";
    case Op::mod: return "%";
    case Op::pow: return "** or pow()";
    case Op::lshift: return "<<";
    case Op::rshift: return ">>";
    case Op::bitand_: return "&";
    case Op::bitor_: return "|";
    case Op::bitxor: return "^";
    case Op::matmul: return "@";
    case Op::lt: return "<";
    case Op::le: return "<=";
    case Op::gt: return ">";
    case Op::ge: return ">=";
    default: return "?";
  }
}

std::unexpected<Unwinding> unsupported(Op op, const Value& a, const Value& b) {
  return raise(Exc::TypeError, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op_symbol(op),
                                           type_name(a), type_name(b)));
}

Result<double> to_double(const Value& v) {
  if (v.is(Kind::floating)) return v.as_float();
  if (!v.is(Kind::big_integer)) return static_cast<double>(v.as_int());
  const BigInt& n = v.as<BigIntObject>().n;
  if (boost::multiprecision::msb(boost::multiprecision::abs(n)) >= 1024)
    return raise(Exc::OverflowError, "int too large to convert to float");
  return n.convert_to<double>();
}

BigInt floor_div(const BigInt& a, const BigInt& b) {
  BigInt q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Result<Value> float_op(Op op, double x, double y) {
  switch (op) {
    case Op::add: return Value::from_float(x + y);
    case Op::sub: return Value::from_float(x - y);
    case Op::mul: return Value::from_float(x * y);
    case Op::div:
      if (y == 0) return raise(Exc::ZeroDivisionError, "float division by zero");
      return Value::from_float(x / y);
    case Op::floordiv:
      if (y == 0) return raise(Exc::ZeroDivisionError, "float floor division by zero");
      return Value::from_float(std::floor(x / y));
    case Op::mod: {
      if (y == 0) return raise(Exc::ZeroDivisionError, "float modulo");
      double m = std::fmod(x, y);
      if (m != 0 && ((m < 0) != (y < 0))) m += y;
      if (m == 0) m = std::copysign(0.0, y);
      return Value::from_float(m);
    }
    case Op::pow: {
      if (x == 0 && y < 0) return raise(Exc::ZeroDivisionError, "0.0 cannot be raised to a negative power");
      if (x < 0 && y != std::floor(y))
        return raise(Exc::ValueError, "complex results are not supported in a tool flow");
      double r = std::pow(x, y);
      if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
        return std::unexpected(raise(Exc::OverflowError, "(34, 'Numerical result out of range')").error());
      return Value::from_float(r);
    }
    default: return raise(Exc::TypeError, "unsupported operand type(s) for float");
  }
}

Result<Value> int_op(Op op, const Value& a, const Value& b, ResourceTracker& tracker) {
  if (!a.is(Kind::big_integer) && !b.is(Kind::big_integer)) {
    std::int64_t x = a.as_int(), y = b.as_int(), r = 0;
    switch (op) {
      case Op::add:
        if (!__builtin_add_overflow(x, y, &r)) return Value::from_int(r);
        break;
      case Op::sub:
        if (!__builtin_sub_overflow(x, y, &r)) return Value::from_int(r);
        break;
      case Op::mul:
        if (!__builtin_mul_overflow(x, y, &r)) return Value::from_int(r);
        break;
      case Op::bitand_: return Value::from_int(x & y);
      case Op::bitor_: return Value::from_int(x | y);
      case Op::bitxor: return Value::from_int(x ^ y);
      default: break;
    }
  }
  BigInt x = to_big(a), y = to_big(b);
  switch (op) {
    case Op::add: return make_int(x + y);
    case Op::sub: return make_int(x - y);
    case Op::mul: return make_int(x * y);
    case Op::div: {
      if (y == 0) return raise(Exc::ZeroDivisionError, "division by zero");
      double dx = OW_TRY(to_double(a));
      double dy = OW_TRY(to_double(b));
      return Value::from_float(dx / dy);
    }
    case Op::floordiv:
      if (y == 0) return raise(Exc::ZeroDivisionError, "integer division or modulo by zero");
      return make_int(floor_div(x, y));
    case Op::mod:
      if (y == 0) return raise(Exc::ZeroDivisionError, "integer modulo by zero");
      return make_int(x - floor_div(x, y) * y);
    case Op::pow: {
      if (y < 0) {
        if (x == 0) return raise(Exc::ZeroDivisionError, "0.0 cannot be raised to a negative power");
        double dx = OW_TRY(to_double(a));
        double dy = OW_TRY(to_double(b));
        return float_op(Op::pow, dx, dy);
      }
      if (x == 0 || x == 1) return make_int(y == 0 ? BigInt(1) : x);
      if (x == -1) return Value::from_int(y % 2 == 0 ? 1 : -1);
      // The result's size is known before it is computed: refuse what the budget cannot hold.
      double bits = static_cast<double>(boost::multiprecision::msb(boost::multiprecision::abs(x)) + 1) *
                    (y > BigInt(1) << 40 ? 1e13 : y.convert_to<double>());
      OW_TRY(tracker.reserve(static_cast<std::uint64_t>(std::min(bits / 8, 1e18))));
      return make_int(boost::multiprecision::pow(x, y.convert_to<unsigned>()));
    }
    case Op::lshift: {
      if (y < 0) return raise(Exc::ValueError, "negative shift count");
      if (x == 0) return Value::from_int(0);
      if (y > BigInt(1) << 40) return raise(Exc::OverflowError, "too many digits in integer");
      auto shift = y.convert_to<std::uint64_t>();
      OW_TRY(tracker.reserve(shift / 8));
      return make_int(x << shift);
    }
    case Op::rshift: {
      if (y < 0) return raise(Exc::ValueError, "negative shift count");
      if (y > 1'000'000'000) return Value::from_int(x < 0 ? -1 : 0);
      auto shift = y.convert_to<unsigned>();
      // Arithmetic shift: rounds toward negative infinity.
      return make_int(x >= 0 ? BigInt(x >> shift) : BigInt(-((-x - 1) >> shift) - 1));
    }
    // cpp_int keeps sign and magnitude but gives these Python's infinite two's complement.
    case Op::bitand_: return make_int(x & y);
    case Op::bitor_: return make_int(x | y);
    case Op::bitxor: return make_int(x ^ y);
    default: return unsupported(op, a, b);
  }
}

Result<Value> repeat(const std::vector<Value>& items, const Value& count, bool list, ResourceTracker& tracker) {
  std::int64_t n = count.is(Kind::big_integer) ? (to_big(count) < 0 ? 0 : std::numeric_limits<std::int64_t>::max())
                                               : std::max<std::int64_t>(0, count.as_int());
  if (n > 0 && items.size() > 0 && static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 40) / items.size())
    return raise_bare(Exc::MemoryError);
  std::uint64_t total = items.size() * static_cast<std::uint64_t>(n);
  OW_TRY(tracker.reserve(total * sizeof(Value)));
  std::vector<Value> out;
  out.reserve(total);
  for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return list ? make_list(std::move(out)) : make_tuple(std::move(out));
}

Result<Value> repeat_str(const std::string& s, const Value& count, ResourceTracker& tracker) {
  std::int64_t n = count.is(Kind::big_integer) ? (to_big(count) < 0 ? 0 : std::numeric_limits<std::int64_t>::max())
                                               : std::max<std::int64_t>(0, count.as_int());
  if (n > 0 && !s.empty() && static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 40) / s.size())
    return raise_bare(Exc::MemoryError);
  OW_TRY(tracker.reserve(s.size() * static_cast<std::uint64_t>(n)));
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out += s;
  return make_str(std::move(out));
}

}  // namespace

// | & - ^ of two sets: the result has the left operand's kind, its items in the left's order,
// then (for | and ^) the right's.
Result<Value> set_operation(Op op, const Value& a, const Value& b, ResourceTracker& tracker) {
  const auto& x = a.as<SetObject>();
  const auto& y = b.as<SetObject>();
  OW_TRY(tracker.reserve((x.items.size() + (op == Op::bitor_ || op == Op::bitxor ? y.items.size() : 0)) * sizeof(Value)));
  auto* out = new SetObject(a.kind());
  Value result(out);
  for (const auto& item : x.items) {
    const bool in_y = y.find(item).has_value();
    if (op == Op::bitor_ || (op == Op::bitand_ && in_y) || ((op == Op::sub || op == Op::bitxor) && !in_y))
      out->items.push_back(item);
  }
  if (op == Op::bitor_ || op == Op::bitxor)
    for (const auto& item : y.items)
      if (!x.find(item)) out->add(item);
  return result;
}

Result<Value> binary(Op op, const Value& a, const Value& b, ResourceTracker& tracker) {
  // A keys or items view takes part in set operations as the set of its items; the result is a
  // set, as in Python. For | & - ^ the other side may be any iterable.
  if (is_set_view(a) || is_set_view(b)) {
    const bool set_op = op == Op::bitor_ || op == Op::bitand_ || op == Op::sub || op == Op::bitxor;
    const bool order = op == Op::lt || op == Op::le || op == Op::gt || op == Op::ge;
    auto other_ok = [&](const Value& v) {
      if (is_set_like(v) || is_set_view(v)) return true;
      return set_op && (v.is(Kind::list) || v.is(Kind::tuple) || v.is(Kind::str) || v.is(Kind::dict) ||
                        v.is(Kind::range) || v.is(Kind::dict_view));
    };
    if ((set_op || order) && other_ok(is_set_view(a) ? b : a)) {
      auto to_set = [&](const Value& v) -> Result<Value> {
        if (is_set_like(v)) return v;
        return make_set(Kind::set, OW_TRY(iterate(v, tracker)), tracker);
      };
      Value x = OW_TRY(to_set(a));
      Value y = OW_TRY(to_set(b));
      if (set_op && x.is(Kind::frozenset)) x = Value(new SetObject(Kind::set, x.as<SetObject>().items));
      return binary(op, x, y, tracker);
    }
  }
  if (op == Op::lt || op == Op::le || op == Op::gt || op == Op::ge) {
    if (a.is_number() && b.is_number()) {
      if (nan_involved(a, b)) return Value::from_bool(false);
      int c = compare_numbers(a, b);
      return Value::from_bool(op == Op::lt ? c < 0 : op == Op::le ? c <= 0 : op == Op::gt ? c > 0 : c >= 0);
    }
    if (is_set_like(a) && is_set_like(b)) {
      // Subset and superset, proper for < and >.
      const auto& x = a.as<SetObject>();
      const auto& y = b.as<SetObject>();
      const auto& small = op == Op::lt || op == Op::le ? x : y;
      const auto& large = op == Op::lt || op == Op::le ? y : x;
      if ((op == Op::lt || op == Op::gt) && small.items.size() >= large.items.size()) return Value::from_bool(false);
      for (const auto& item : small.items)
        if (!large.find(item)) return Value::from_bool(false);
      return Value::from_bool(true);
    }
    bool comparable =
        a.kind() == b.kind() && (a.is(Kind::str) || a.is(Kind::list) || a.is(Kind::tuple) || a.is(Kind::bytes));
    if (!comparable)
      return raise(Exc::TypeError, fmt::format("'{}' not supported between instances of '{}' and '{}'", op_symbol(op),
                                               type_name(a), type_name(b)));
    switch (op) {
      case Op::lt: {
        bool r = OW_TRY(less(a, b));
        return Value::from_bool(r);
      }
      case Op::gt: {
        bool r = OW_TRY(less(b, a));
        return Value::from_bool(r);
      }
      case Op::le: {
        bool r = OW_TRY(less(b, a));
        return Value::from_bool(!r);
      }
      default: {
        bool r = OW_TRY(less(a, b));
        return Value::from_bool(!r);
      }
    }
  }
  if (op == Op::mod && a.is(Kind::str)) return percent_format(a.as<StrObject>().text(), b, tracker);
  if (is_set_like(a) && is_set_like(b) &&
      (op == Op::bitor_ || op == Op::bitand_ || op == Op::sub || op == Op::bitxor))
    return set_operation(op, a, b, tracker);
  if (a.is_int_like() && b.is_int_like()) return int_op(op, a, b, tracker);
  if (a.is_number() && b.is_number()) {
    if (op == Op::lshift || op == Op::rshift || op == Op::bitand_ || op == Op::bitor_ || op == Op::bitxor ||
        op == Op::matmul)
      return unsupported(op, a, b);
    double x = OW_TRY(to_double(a));
    double y = OW_TRY(to_double(b));
    return float_op(op, x, y);
  }
  if (op == Op::add && a.kind() == b.kind()) {
    if (a.is(Kind::bytes)) {
      const auto& x = a.as<BytesObject>().data;
      const auto& y = b.as<BytesObject>().data;
      OW_TRY(tracker.reserve(x.size() + y.size()));
      return make_bytes(x + y);
    }
    if (a.is(Kind::str)) {
      const auto& x = a.as<StrObject>().text();
      const auto& y = b.as<StrObject>().text();
      OW_TRY(tracker.reserve(x.size() + y.size()));
      return make_str(x + y);
    }
    if (a.is(Kind::list) || a.is(Kind::tuple)) {
      const auto& x = a.is(Kind::list) ? a.as<ListObject>().items : a.as<TupleObject>().items;
      const auto& y = b.is(Kind::list) ? b.as<ListObject>().items : b.as<TupleObject>().items;
      OW_TRY(tracker.reserve((x.size() + y.size()) * sizeof(Value)));
      std::vector<Value> out;
      out.reserve(x.size() + y.size());
      out.insert(out.end(), x.begin(), x.end());
      out.insert(out.end(), y.begin(), y.end());
      return a.is(Kind::list) ? make_list(std::move(out)) : make_tuple(std::move(out));
    }
  }
  if (op == Op::add && a.is(Kind::bytes))
    return raise(Exc::TypeError, fmt::format("can't concat {} to bytes", type_name(b)));
  if (op == Op::add && (a.is(Kind::str) || a.is(Kind::list) || a.is(Kind::tuple)))
    return raise(Exc::TypeError, fmt::format("can only concatenate {} (not \"{}\") to {}", type_name(a), type_name(b),
                                             type_name(a)));
  if (op == Op::mul) {
    const Value* seq = a.is_int_like() ? &b : &a;
    const Value* count = a.is_int_like() ? &a : &b;
    if (count->is_int_like()) {
      if (seq->is(Kind::str)) return repeat_str(seq->as<StrObject>().text(), *count, tracker);
      if (seq->is(Kind::bytes)) {
        Value text = OW_TRY(repeat_str(seq->as<BytesObject>().data, *count, tracker));
        return make_bytes(text.as<StrObject>().text());
      }
      if (seq->is(Kind::list)) return repeat(seq->as<ListObject>().items, *count, true, tracker);
      if (seq->is(Kind::tuple)) return repeat(seq->as<TupleObject>().items, *count, false, tracker);
    } else if (seq->is(Kind::str) || seq->is(Kind::list) || seq->is(Kind::tuple) || seq->is(Kind::bytes)) {
      return raise(Exc::TypeError, fmt::format("can't multiply sequence by non-int of type '{}'", type_name(*count)));
    }
  }
  return unsupported(op, a, b);
}

Result<Value> unary(Op op, const Value& v) {
  switch (op) {
    case Op::not_: return Value::from_bool(!truthy(v));
    case Op::neg:
      if (v.is(Kind::floating)) return Value::from_float(-v.as_float());
      if (v.is_int_like()) {
        if (!v.is(Kind::big_integer) && v.as_int() != std::numeric_limits<std::int64_t>::min())
          return Value::from_int(-v.as_int());
        return make_int(-to_big(v));
      }
      return raise(Exc::TypeError, "bad operand type for unary -: '" + type_name(v) + "'");
    case Op::pos:
      if (v.is(Kind::boolean)) return Value::from_int(v.as_int());
      if (v.is_number()) return v;
      return raise(Exc::TypeError, "bad operand type for unary +: '" + type_name(v) + "'");
    case Op::invert:
      if (v.is_int_like()) return make_int(-to_big(v) - 1);
      return raise(Exc::TypeError, "bad operand type for unary ~: '" + type_name(v) + "'");
    default: return raise(Exc::TypeError, "bad unary operator");
  }
}

// ---- containers

Result<std::int64_t> index_of(const Value& v) {
  if (v.is(Kind::boolean) || v.is(Kind::integer)) return v.as_int();
  if (v.is(Kind::big_integer)) return raise(Exc::IndexError, "cannot fit 'int' into an index-sized integer");
  return raise(Exc::TypeError, "indices must be integers, not " + type_name(v));
}

Result<std::int64_t> length(const Value& v) {
  switch (v.kind()) {
    case Kind::str: return static_cast<std::int64_t>(v.as<StrObject>().length());
    case Kind::list: return static_cast<std::int64_t>(v.as<ListObject>().items.size());
    case Kind::tuple: return static_cast<std::int64_t>(v.as<TupleObject>().items.size());
    case Kind::dict: return static_cast<std::int64_t>(v.as<DictObject>().entries.size());
    case Kind::range: return v.as<RangeObject>().size();
    case Kind::set:
    case Kind::frozenset: return static_cast<std::int64_t>(v.as<SetObject>().items.size());
    case Kind::dict_view: return static_cast<std::int64_t>(v.as<DictView>().target().entries.size());
    case Kind::bytes: return static_cast<std::int64_t>(v.as<BytesObject>().data.size());
    default: return raise(Exc::TypeError, "object of type '" + type_name(v) + "' has no len()");
  }
}

Result<bool> contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Kind::str: {
      if (!item.is(Kind::str))
        return raise(Exc::TypeError, "'in <string>' requires string as left operand, not " + type_name(item));
      return container.as<StrObject>().text().find(item.as<StrObject>().text()) != std::string::npos;
    }
    case Kind::list:
    case Kind::tuple: {
      const auto& items = container.is(Kind::list) ? container.as<ListObject>().items : container.as<TupleObject>().items;
      for (const auto& x : items)
        if (x.identical(item) || equal(x, item)) return true;
      return false;
    }
    case Kind::dict: return container.as<DictObject>().find(item).has_value();
    case Kind::set:
    case Kind::frozenset:
      OW_TRY(check_hashable(item));
      return container.as<SetObject>().find(item).has_value();
    case Kind::bytes: {
      const auto& data = container.as<BytesObject>().data;
      if (item.is(Kind::bytes)) return data.find(item.as<BytesObject>().data) != std::string::npos;
      if (!item.is_int_like())
        return raise(Exc::TypeError, "a bytes-like object is required, not '" + type_name(item) + "'");
      if (item.is(Kind::big_integer) || item.as_int() < 0 || item.as_int() > 255)
        return raise(Exc::ValueError, "byte must be in range(0, 256)");
      return data.find(static_cast<char>(item.as_int())) != std::string::npos;
    }
    case Kind::dict_view: {
      const auto& view = container.as<DictView>();
      if (view.which == DictView::Which::keys) {
        OW_TRY(check_hashable(item));
        return view.target().find(item).has_value();
      }
      if (view.which == DictView::Which::items) {
        if (!item.is(Kind::tuple) || item.as<TupleObject>().items.size() != 2) return false;
        const auto& pair = item.as<TupleObject>().items;
        OW_TRY(check_hashable(pair[0]));
        auto at = view.target().find(pair[0]);
        return at && equal(view.target().entries[*at].second, pair[1]);
      }
      for (const auto& [k, v] : view.target().entries)
        if (v.identical(item) || equal(v, item)) return true;
      return false;
    }
    case Kind::range: {
      if (!item.is_int_like() || item.is(Kind::big_integer)) return false;
      const auto& r = container.as<RangeObject>();
      std::int64_t i = item.as_int();
      if (r.step > 0 ? (i < r.start || i >= r.stop) : (i > r.start || i <= r.stop)) return false;
      return (i - r.start) % r.step == 0;
    }
    default:
      return raise(Exc::TypeError, "argument of type '" + type_name(container) + "' is not iterable");
  }
}


Result<SliceBounds> slice_bounds(const SliceObject& slice, std::int64_t size) {
  auto part = [](const Value& v) -> Result<std::optional<std::int64_t>> {
    if (v.is_none()) return std::optional<std::int64_t>{};
    if (v.is(Kind::big_integer)) return std::optional<std::int64_t>(to_big(v) < 0 ? -(std::int64_t{1} << 62) : (std::int64_t{1} << 62));
    if (!v.is_int_like())
      return raise(Exc::TypeError, "slice indices must be integers or None or have an __index__ method");
    return std::optional<std::int64_t>(v.as_int());
  };
  auto lo = OW_TRY(part(slice.lower));
  auto hi = OW_TRY(part(slice.upper));
  auto st = OW_TRY(part(slice.step));
  std::int64_t step = st.value_or(1);
  if (step == 0) return raise(Exc::ValueError, "slice step cannot be zero");
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t i = *v < 0 ? *v + size : *v;
    if (step > 0) return std::clamp<std::int64_t>(i, 0, size);
    return std::clamp<std::int64_t>(i, -1, size - 1);
  };
  std::int64_t start = clamp(lo, step > 0 ? 0 : size - 1);
  std::int64_t stop = clamp(hi, step > 0 ? size : -1);
  std::int64_t count = 0;
  if (step > 0 && start < stop) count = (stop - start - 1) / step + 1;
  if (step < 0 && start > stop) count = (start - stop - 1) / (-step) + 1;
  return SliceBounds{start, stop, step, count};
}

Result<Value> subscript(const Value& container, const Value& index) {
  const SliceObject* slice = index.is(Kind::slice) ? &index.as<SliceObject>() : nullptr;
  switch (container.kind()) {
    case Kind::re_match: return re_match_item(container, index);
    case Kind::list:
    case Kind::tuple:
    case Kind::str:
    case Kind::bytes:
    case Kind::range: {
      std::int64_t size = OW_TRY(length(container));
      if (slice) {
        SliceBounds b = OW_TRY(slice_bounds(*slice, size));
        if (container.is(Kind::bytes)) {
          const auto& data = container.as<BytesObject>().data;
          std::string out;
          for (std::int64_t k = 0, i = b.start; k < b.count; ++k, i += b.step) out += data[static_cast<std::size_t>(i)];
          return make_bytes(std::move(out));
        }
        if (container.is(Kind::str)) {
          const auto& s = container.as<StrObject>();
          std::string out;
          for (std::int64_t k = 0, i = b.start; k < b.count; ++k, i += b.step)
            out += s.ascii() ? std::string(1, s.text()[static_cast<std::size_t>(i)])
                             : utf8_at(s.text(), static_cast<std::size_t>(i));
          return make_str(std::move(out));
        }
        if (container.is(Kind::range)) {
          const auto& r = container.as<RangeObject>();
          return Value(new RangeObject(r.start + b.start * r.step, r.start + (b.start + b.count * b.step) * r.step,
                                       r.step * b.step));
        }
        const auto& items = container.is(Kind::list) ? container.as<ListObject>().items : container.as<TupleObject>().items;
        std::vector<Value> out;
        out.reserve(static_cast<std::size_t>(b.count));
        for (std::int64_t k = 0, i = b.start; k < b.count; ++k, i += b.step) out.push_back(items[static_cast<std::size_t>(i)]);
        return container.is(Kind::list) ? make_list(std::move(out)) : make_tuple(std::move(out));
      }
      if (!index.is_int_like())
        return raise(Exc::TypeError, fmt::format("{} indices must be integers or slices, not {}",
                                                 container.is(Kind::bytes) ? "byte" : type_name(container),
                                                 type_name(index)));
      std::int64_t i = index.is(Kind::big_integer) ? std::numeric_limits<std::int64_t>::max() : index.as_int();
      if (i < 0) i += size;
      if (i < 0 || i >= size)
        return raise(Exc::IndexError, container.is(Kind::bytes) ? std::string("index out of range") : fmt::format("{} index out of range", container.is(Kind::str) ? "string" : type_name(container) == "range" ? "range object" : type_name(container)));
      auto k = static_cast<std::size_t>(i);
      if (container.is(Kind::list)) return container.as<ListObject>().items[k];
      if (container.is(Kind::tuple)) return container.as<TupleObject>().items[k];
      if (container.is(Kind::bytes)) return Value::from_int(static_cast<unsigned char>(container.as<BytesObject>().data[k]));
      if (container.is(Kind::range)) {
        const auto& r = container.as<RangeObject>();
        return Value::from_int(r.start + i * r.step);
      }
      const auto& s = container.as<StrObject>();
      return make_str(s.ascii() ? std::string(1, s.text()[k]) : utf8_at(s.text(), k));
    }
    case Kind::dict: {
      const auto& d = container.as<DictObject>();
      if (auto i = d.find(index)) return d.entries[*i].second;
      return raise_value(make_exception(exception_type(Exc::KeyError), {index}));
    }
    default:
      return raise(Exc::TypeError, "'" + type_name(container) + "' object is not subscriptable");
  }
}

Result<std::vector<Value>> iterate(const Value& v, ResourceTracker& tracker) {
  switch (v.kind()) {
    case Kind::list: return v.as<ListObject>().items;
    case Kind::tuple: return v.as<TupleObject>().items;
    case Kind::dict: {
      std::vector<Value> keys;
      for (const auto& entry : v.as<DictObject>().entries) keys.push_back(entry.first);
      return keys;
    }
    case Kind::str: {
      std::vector<Value> out;
      for (const auto& c : utf8_split(v.as<StrObject>().text())) out.push_back(make_str(c));
      return out;
    }
    case Kind::range: {
      const auto& r = v.as<RangeObject>();
      OW_TRY(tracker.reserve(static_cast<std::uint64_t>(r.size()) * sizeof(Value)));
      std::vector<Value> out;
      out.reserve(static_cast<std::size_t>(r.size()));
      for (std::int64_t k = 0, i = r.start; k < r.size(); ++k, i += r.step) out.push_back(Value::from_int(i));
      return out;
    }
    case Kind::set:
    case Kind::frozenset: return v.as<SetObject>().items;
    case Kind::bytes: {
      const auto& data = v.as<BytesObject>().data;
      OW_TRY(tracker.reserve(data.size() * sizeof(Value)));
      std::vector<Value> out;
      out.reserve(data.size());
      for (char c : data) out.push_back(Value::from_int(static_cast<unsigned char>(c)));
      return out;
    }
    case Kind::dict_view: {
      OW_TRY(tracker.reserve(v.as<DictView>().target().entries.size() * sizeof(Value)));
      return v.as<DictView>().items();
    }
    case Kind::iterator: {
      auto& it = v.as<IteratorObject>();
      std::vector<Value> out;
      while (auto item = it.next()) {
        if (out.size() == out.capacity()) OW_TRY(tracker.reserve((out.size() + 1) * sizeof(Value)));
        out.push_back(std::move(*item));
      }
      return out;
    }
    default:
      return raise(Exc::TypeError, "'" + type_name(v) + "' object is not iterable");
  }
}

}  // namespace ow::tool_flow::interp
