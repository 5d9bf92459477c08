#include "tool_flow/interp/builtins.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/format.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/json_module.hpp"
#include "tool_flow/interp/re_module.hpp"
#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {
namespace {

using Args = std::span<const Value>;

Status no_kwargs(std::string_view name, const Kwargs& kwargs) {
  if (kwargs.empty()) return {};
  return raise(Exc::TypeError, fmt::format("{}() takes no keyword arguments", name));
}

Status arity(std::string_view name, Args args, std::size_t min, std::size_t max) {
  if (args.size() >= min && args.size() <= max) return {};
  if (min == max)
    return raise(Exc::TypeError, fmt::format("{}() takes exactly {} argument{} ({} given)", name, min,
                                             min == 1 ? "" : "s", args.size()));
  if (args.size() < min)
    return raise(Exc::TypeError, fmt::format("{}() takes at least {} argument{} ({} given)", name, min,
                                             min == 1 ? "" : "s", args.size()));
  return raise(Exc::TypeError, fmt::format("{}() takes at most {} argument{} ({} given)", name, max,
                                           max == 1 ? "" : "s", args.size()));
}

// A keyword argument of a built-in that accepts only the listed names.
Result<std::optional<Value>> keyword(std::string_view fn, const Kwargs& kwargs, std::string_view name,
                                     std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : kwargs)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
      return raise(Exc::TypeError, fmt::format("'{}' is an invalid keyword argument for {}()", k, fn));
  for (const auto& [k, v] : kwargs)
    if (k == name) return std::optional<Value>(v);
  return std::optional<Value>();
}

Value or_default(const std::optional<Value>& given, Value fallback) {
  if (given) return *given;
  return fallback;
}

const std::string& text_of(const Value& v) { return v.as<StrObject>().text(); }

Status need_str(std::string_view what, const Value& v) {
  if (v.is(Kind::str)) return {};
  return raise(Exc::TypeError, fmt::format("{} must be str, not {}", what, type_name(v)));
}

// ---- functions

Result<Value> b_print(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::string sep = " ", end = "\n";
  for (const auto& [k, v] : kwargs) {
    if (k != "sep" && k != "end" && k != "flush" && k != "file")
      return raise(Exc::TypeError, fmt::format("'{}' is an invalid keyword argument for print()", k));
    if (k == "file") return raise(Exc::TypeError, "print() to a file is not supported in a tool flow");
    if (k == "flush" || v.is_none()) continue;
    if (!v.is(Kind::str)) return raise(Exc::TypeError, fmt::format("{} must be None or a string, not {}", k, type_name(v)));
    (k == "sep" ? sep : end) = text_of(v);
  }
  std::string text;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) text += sep;
    text += str(args[i]);
    if (text.size() > in.out().cap()) return raise(Exc::MemoryError, "print output exceeded the 1 MiB cap");
  }
  text += end;
  OW_TRY(in.out().append(text));
  return Value();
}

Result<Value> b_len(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("len", kwargs));
  OW_TRY(arity("len", args, 1, 1));
  return Value::from_int(OW_TRY(length(args[0])));
}

Result<Value> b_repr(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("repr", kwargs));
  OW_TRY(arity("repr", args, 1, 1));
  return make_str(repr(args[0]));
}

Result<Value> b_str(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("str", kwargs));
  OW_TRY(arity("str", args, 0, 1));
  return make_str(args.empty() ? std::string() : str(args[0]));
}

Result<Value> b_bool(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("bool", kwargs));
  OW_TRY(arity("bool", args, 0, 1));
  return Value::from_bool(!args.empty() && truthy(args[0]));
}

std::string strip_spaces(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t\n\r\f\v");
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(a, b - a + 1));
}

Result<Value> parse_int(const std::string& text, int base) {
  std::string s = strip_spaces(text);
  auto invalid = [&] {
    return raise(Exc::ValueError, fmt::format("invalid literal for int() with base {}: {}", base, repr(make_str(text))));
  };
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base == 0 || base == 16 || base == 8 || base == 2) {
    if (body.size() > 1 && body[0] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(body[1])));
      int prefixed = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (prefixed && (base == 0 || base == prefixed)) {
        base = prefixed;
        body.remove_prefix(2);
        if (!body.empty() && body[0] == '_') body.remove_prefix(1);
      }
    }
    if (base == 0) base = 10;
  }
  if (body.empty() || body.front() == '_' || body.back() == '_') return invalid();
  BigInt n = 0;
  char previous = 0;
  for (char c : body) {
    if (c == '_') {
      if (previous == '_') return invalid();
      previous = c;
      continue;
    }
    previous = c;
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                                          : 99;
    if (d >= base) return invalid();
    n = n * base + d;
  }
  return make_int(negative ? BigInt(-n) : n);
}

Result<Value> b_int(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("int", kwargs));
  OW_TRY(arity("int", args, 0, 2));
  if (args.empty()) return Value::from_int(0);
  const Value& v = args[0];
  if (args.size() == 2) {
    if (!v.is(Kind::str)) return raise(Exc::TypeError, "int() can't convert non-string with explicit base");
    std::int64_t base = OW_TRY(index_of(args[1]));
    if (base != 0 && (base < 2 || base > 36)) return raise(Exc::ValueError, "int() base must be >= 2 and <= 36, or 0");
    return parse_int(text_of(v), static_cast<int>(base));
  }
  if (v.is(Kind::boolean)) return Value::from_int(v.as_int());
  if (v.is_int_like()) return v;
  if (v.is(Kind::floating)) {
    double d = v.as_float();
    if (std::isnan(d)) return raise(Exc::ValueError, "cannot convert float NaN to integer");
    if (std::isinf(d)) return raise(Exc::OverflowError, "cannot convert float infinity to integer");
    return make_int(BigInt(std::trunc(d)));
  }
  if (v.is(Kind::str)) return parse_int(text_of(v), 10);
  return raise(Exc::TypeError, fmt::format("int() argument must be a string, a bytes-like object or a real number, not '{}'",
                                           type_name(v)));
}

Result<Value> b_float(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("float", kwargs));
  OW_TRY(arity("float", args, 0, 1));
  if (args.empty()) return Value::from_float(0);
  const Value& v = args[0];
  if (v.is(Kind::floating)) return v;
  if (v.is_int_like()) {
    if (v.is(Kind::big_integer)) {
      const BigInt& n = v.as<BigIntObject>().n;
      if (boost::multiprecision::msb(boost::multiprecision::abs(n)) >= 1024)
        return raise(Exc::OverflowError, "int too large to convert to float");
      return Value::from_float(n.convert_to<double>());
    }
    return Value::from_float(static_cast<double>(v.as_int()));
  }
  if (v.is(Kind::str)) {
    std::string s = strip_spaces(text_of(v));
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view body = lower;
    double sign = 1;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      sign = body[0] == '-' ? -1 : 1;
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return Value::from_float(sign * INFINITY);
    if (body == "nan") return Value::from_float(NAN);
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && p == s.data() + s.size() && (ec == std::errc() || ec == std::errc::result_out_of_range) &&
        s.find_first_of("xXpP") == std::string::npos)
      return Value::from_float(ec == std::errc() ? d : std::strtod(s.c_str(), nullptr));
    return raise(Exc::ValueError, "could not convert string to float: " + repr(v));
  }
  return raise(Exc::TypeError, fmt::format("float() argument must be a string or a real number, not '{}'", type_name(v)));
}

Result<Value> b_list(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("list", kwargs));
  OW_TRY(arity("list", args, 0, 1));
  if (args.empty()) return make_list({});
  return make_list(OW_TRY(iterate(args[0], in.tracker())));
}

Result<Value> b_tuple(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("tuple", kwargs));
  OW_TRY(arity("tuple", args, 0, 1));
  if (args.empty()) return make_tuple({});
  if (args[0].is(Kind::tuple)) return args[0];
  return make_tuple(OW_TRY(iterate(args[0], in.tracker())));
}

Result<Value> b_dict(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(arity("dict", args, 0, 1));
  auto* d = new DictObject();
  Value result(d);
  if (!args.empty()) {
    if (args[0].is(Kind::dict)) {
      d->entries = args[0].as<DictObject>().entries;
    } else {
      auto items = OW_TRY(iterate(args[0], in.tracker()));
      for (std::size_t i = 0; i < items.size(); ++i) {
        auto pair = OW_TRY(iterate(items[i], in.tracker()));
        if (pair.size() != 2)
          return raise(Exc::ValueError, fmt::format("dictionary update sequence element #{} has length {}; 2 is required",
                                                    i, pair.size()));
        d->set(pair[0], pair[1]);
      }
    }
  }
  for (const auto& [k, v] : kwargs) d->set(make_str(k), v);
  return result;
}

Result<Value> b_range(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("range", kwargs));
  if (args.empty()) return raise(Exc::TypeError, "range expected at least 1 argument, got 0");
  if (args.size() > 3) return raise(Exc::TypeError, fmt::format("range expected at most 3 arguments, got {}", args.size()));
  std::int64_t parts[3] = {0, 0, 1};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_int_like())
      return raise(Exc::TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(args[i])));
    if (args[i].is(Kind::big_integer))
      return raise(Exc::OverflowError, "Python int too large to convert to C ssize_t");
  }
  if (args.size() == 1) {
    parts[1] = args[0].as_int();
  } else {
    parts[0] = args[0].as_int();
    parts[1] = args[1].as_int();
    if (args.size() == 3) parts[2] = args[2].as_int();
  }
  if (parts[2] == 0) return raise(Exc::ValueError, "range() arg 3 must not be zero");
  return Value(new RangeObject(parts[0], parts[1], parts[2]));
}

Result<Value> b_abs(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("abs", kwargs));
  OW_TRY(arity("abs", args, 1, 1));
  const Value& v = args[0];
  if (v.is(Kind::floating)) return Value::from_float(std::fabs(v.as_float()));
  if (v.is_int_like()) return make_int(boost::multiprecision::abs(to_big(v)));
  return raise(Exc::TypeError, "bad operand type for abs(): '" + type_name(v) + "'");
}

// min and max: over one iterable or several arguments, with `key` and `default`.
Result<Value> extreme(Interpreter& in, std::string_view name, bool want_max, Args args, const Kwargs& kwargs) {
  std::optional<Value> key = OW_TRY(keyword(name, kwargs, "key", {"key", "default"}));
  std::optional<Value> dflt = OW_TRY(keyword(name, kwargs, "default", {"key", "default"}));
  if (args.empty()) return raise(Exc::TypeError, fmt::format("{} expected at least 1 argument, got 0", name));
  std::vector<Value> items;
  if (args.size() == 1) {
    items = OW_TRY(iterate(args[0], in.tracker()));
  } else {
    items.assign(args.begin(), args.end());
  }
  if (items.empty()) {
    if (dflt) return *dflt;
    return raise(Exc::ValueError, fmt::format("{}() arg is an empty sequence", name));
  }
  Value best = items[0];
  Value best_key = key && !key->is_none() ? OW_TRY(in.call(*key, std::span(&items[0], 1), {})) : items[0];
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = key && !key->is_none() ? OW_TRY(in.call(*key, std::span(&items[i], 1), {})) : items[i];
    bool better = want_max ? OW_TRY(less(best_key, k)) : OW_TRY(less(k, best_key));
    if (better) {
      best = items[i];
      best_key = k;
    }
  }
  return best;
}

Result<Value> b_min(Interpreter& in, Args args, const Kwargs& kwargs) { return extreme(in, "min", false, args, kwargs); }
Result<Value> b_max(Interpreter& in, Args args, const Kwargs& kwargs) { return extreme(in, "max", true, args, kwargs); }

Result<Value> b_sum(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> start = OW_TRY(keyword("sum", kwargs, "start", {"start"}));
  OW_TRY(arity("sum", args, 1, 2));
  Value total = args.size() == 2 ? args[1] : or_default(start, Value::from_int(0));
  if (total.is(Kind::str)) return raise(Exc::TypeError, "sum() can't sum strings [use ''.join(seq) instead]");
  auto items = OW_TRY(iterate(args[0], in.tracker()));
  for (const auto& item : items) total = OW_TRY(binary(ast::Op::add, total, item, in.tracker()));
  return total;
}

Result<Value> b_isinstance(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("isinstance", kwargs));
  OW_TRY(arity("isinstance", args, 2, 2));
  const Value& v = args[0];
  auto one = [&](const Value& t) -> Result<bool> {
    if (t.is(Kind::type)) return v.is(Kind::exception) && v.as<ExceptionObject>().type().is_subtype_of(t.as<TypeObject>());
    if (t.is(Kind::builtin_function)) {
      const std::string& n = t.as<BuiltinFunction>().name;
      std::string actual = type_name(v);
      if (n == "int") return v.is_int_like();
      if (t.as<BuiltinFunction>().is_class) return actual == n;
    }
    return raise(Exc::TypeError, "isinstance() arg 2 must be a type, a tuple of types, or a union");
  };
  if (args[1].is(Kind::tuple)) {
    for (const auto& t : args[1].as<TupleObject>().items)
      if (OW_TRY(one(t))) return Value::from_bool(true);
    return Value::from_bool(false);
  }
  return Value::from_bool(OW_TRY(one(args[1])));
}

// A stable merge sort whose comparison may fail (a TypeError between unlike values).
Status sort_values(Interpreter& in, std::vector<Value>& items, const std::optional<Value>& key, bool reverse) {
  std::vector<Value> keys;
  bool keyed = key && !key->is_none();
  if (keyed)
    for (const auto& item : items) keys.push_back(OW_TRY(in.call(*key, std::span(&item, 1), {})));
  const std::vector<Value>& by = keyed ? keys : items;
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<Unwinding> failure;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (failure) return false;
    auto r = reverse ? less(by[b], by[a]) : less(by[a], by[b]);
    if (!r) {
      failure = std::move(r.error());
      return false;
    }
    return *r;
  });
  if (failure) return std::unexpected(std::move(*failure));
  std::vector<Value> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(items[i]);
  items = std::move(sorted);
  return {};
}

Result<Value> b_sorted(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> key = OW_TRY(keyword("sorted", kwargs, "key", {"key", "reverse"}));
  std::optional<Value> reverse = OW_TRY(keyword("sorted", kwargs, "reverse", {"key", "reverse"}));
  OW_TRY(arity("sorted", args, 1, 1));
  auto items = OW_TRY(iterate(args[0], in.tracker()));
  OW_TRY(sort_values(in, items, key, reverse && truthy(*reverse)));
  return make_list(std::move(items));
}

Result<Value> b_reversed(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("reversed", kwargs));
  OW_TRY(arity("reversed", args, 1, 1));
  if (args[0].is(Kind::dict)) return raise(Exc::TypeError, "'dict' object is not reversible");
  auto items = OW_TRY(iterate(args[0], in.tracker()));
  std::reverse(items.begin(), items.end());
  return make_list(std::move(items));
}

Result<Value> b_enumerate(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> start = OW_TRY(keyword("enumerate", kwargs, "start", {"start"}));
  OW_TRY(arity("enumerate", args, 1, 2));
  Value first = args.size() == 2 ? args[1] : or_default(start, Value::from_int(0));
  std::int64_t i = OW_TRY(index_of(first));
  auto items = OW_TRY(iterate(args[0], in.tracker()));
  std::vector<Value> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(make_tuple({Value::from_int(i++), std::move(item)}));
  return make_list(std::move(out));
}

Result<Value> b_zip(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(keyword("zip", kwargs, "strict", {"strict"}));
  std::vector<std::vector<Value>> columns;
  std::size_t n = args.empty() ? 0 : SIZE_MAX;
  for (const auto& a : args) {
    columns.push_back(OW_TRY(iterate(a, in.tracker())));
    n = std::min(n, columns.back().size());
  }
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Value> row;
    for (auto& column : columns) row.push_back(column[i]);
    out.push_back(make_tuple(std::move(row)));
  }
  return make_list(std::move(out));
}

Result<Value> b_any_all(Interpreter& in, Args args, const Kwargs& kwargs, bool any) {
  OW_TRY(no_kwargs(any ? "any" : "all", kwargs));
  OW_TRY(arity(any ? "any" : "all", args, 1, 1));
  auto items = OW_TRY(iterate(args[0], in.tracker()));
  for (const auto& item : items)
    if (truthy(item) == any) return Value::from_bool(any);
  return Value::from_bool(!any);
}
Result<Value> b_any(Interpreter& in, Args args, const Kwargs& kwargs) { return b_any_all(in, args, kwargs, true); }
Result<Value> b_all(Interpreter& in, Args args, const Kwargs& kwargs) { return b_any_all(in, args, kwargs, false); }

Result<Value> b_round(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(keyword("round", kwargs, "ndigits", {"ndigits"}));
  OW_TRY(arity("round", args, 1, 2));
  const Value& v = args[0];
  bool with_digits = args.size() == 2 && !args[1].is_none();
  if (v.is_int_like()) return v.is(Kind::boolean) ? Value::from_int(v.as_int()) : v;
  if (!v.is(Kind::floating)) return raise(Exc::TypeError, "type " + type_name(v) + " doesn't define __round__ method");
  double d = v.as_float();
  if (!with_digits) {
    if (std::isnan(d)) return raise(Exc::ValueError, "cannot convert float NaN to integer");
    if (std::isinf(d)) return raise(Exc::OverflowError, "cannot convert float infinity to integer");
    return make_int(BigInt(std::nearbyint(d)));  // the default rounding mode rounds half to even
  }
  std::int64_t digits = OW_TRY(index_of(args[1]));
  if (!std::isfinite(d) || digits > 300) return v;
  // Through the shortest decimal text, so that round(2.675, 2) sees what Python sees.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                                 static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(digits, 30))));
  if (digits >= 0 && ec == std::errc()) {
    double r = std::strtod(std::string(buf, end).c_str(), nullptr);
    return Value::from_float(r);
  }
  double scale = std::pow(10.0, static_cast<double>(-digits));
  return Value::from_float(std::nearbyint(d / scale) * scale);
}

Result<Value> b_pow(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("pow", kwargs));
  OW_TRY(arity("pow", args, 2, 3));
  if (args.size() == 2 || args[2].is_none()) return binary(ast::Op::pow, args[0], args[1], in.tracker());
  for (const auto& a : args)
    if (!a.is_int_like() && !a.is(Kind::big_integer))
      return raise(Exc::TypeError, "pow() 3rd argument not allowed unless all arguments are integers");
  BigInt base = to_big(args[0]), exponent = to_big(args[1]), mod = to_big(args[2]);
  if (mod == 0) return raise(Exc::ValueError, "pow() 3rd argument cannot be 0");
  if (exponent < 0) return raise(Exc::ValueError, "pow() with a negative exponent and a modulus is not supported in a tool flow");
  BigInt m = mod < 0 ? BigInt(-mod) : mod;
  BigInt b = ((base % m) + m) % m;
  BigInt r = boost::multiprecision::powm(b, exponent, m);
  if (mod < 0 && r != 0) r -= m;
  return make_int(r);
}

Result<Value> b_divmod(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("divmod", kwargs));
  OW_TRY(arity("divmod", args, 2, 2));
  Value q = OW_TRY(binary(ast::Op::floordiv, args[0], args[1], in.tracker()));
  Value r = OW_TRY(binary(ast::Op::mod, args[0], args[1], in.tracker()));
  return make_tuple({q, r});
}

Result<Value> b_chr(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("chr", kwargs));
  OW_TRY(arity("chr", args, 1, 1));
  std::int64_t c = OW_TRY(index_of(args[0]));
  if (c < 0 || c > 0x10FFFF) return raise(Exc::ValueError, "chr() arg not in range(0x110000)");
  std::string out;
  auto u = static_cast<char32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return make_str(std::move(out));
}

Result<Value> b_ord(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("ord", kwargs));
  OW_TRY(arity("ord", args, 1, 1));
  OW_TRY(need_str("ord() argument", args[0]));
  const auto& s = args[0].as<StrObject>();
  if (s.length() != 1)
    return raise(Exc::TypeError, fmt::format("ord() expected a character, but string of length {} found", s.length()));
  const auto* p = reinterpret_cast<const unsigned char*>(s.text().data());
  char32_t c = p[0];
  if (c >= 0xF0) c = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  else if (c >= 0xE0) c = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  else if (c >= 0xC0) c = ((c & 0x1F) << 6) | (p[1] & 0x3F);
  return Value::from_int(static_cast<std::int64_t>(c));
}

const Value* find_builtin_value(std::string_view name);

// Classes that have no conversion of their own: `type(x)` gives one of these, so that
// `type(x).__name__` and `type(x) is type(y)` work for every kind. Calling one makes nothing.
constexpr const char* kPlainClasses[] = {
    "NoneType",       "function",       "builtin_function_or_method", "module",        "slice",
    "list_iterator",  "tuple_iterator", "str_ascii_iterator",         "str_iterator",  "dict_keyiterator",
    "range_iterator", "dict_valueiterator", "dict_itemiterator", "set_iterator", "dict_keys", "dict_values", "dict_items",
    "callable_iterator", "re.Pattern", "re.Match",
};

template <std::size_t I>
Result<Value> b_plain_class(Interpreter&, Args args, const Kwargs&) {
  if (I == 0 && args.empty()) return Value();  // NoneType() is None
  return raise(Exc::TypeError, fmt::format("cannot create '{}' instances", kPlainClasses[I]));
}

template <std::size_t... I>
constexpr std::array<BuiltinFn, sizeof...(I)> plain_class_fns(std::index_sequence<I...>) {
  return {&b_plain_class<I>...};
}
constexpr auto kPlainClassFns = plain_class_fns(std::make_index_sequence<std::size(kPlainClasses)>());

const Value* find_plain_class(std::string_view name);

// The class of a value: an exception's own class; for the built-in kinds, the conversion of the
// same name (so that `type(x) is int` holds), else the plain class of that name.
Result<Value> b_type(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("type", kwargs));
  OW_TRY(arity("type", args, 1, 1));
  if (args[0].is(Kind::exception)) return Value(const_cast<TypeObject*>(&args[0].as<ExceptionObject>().type()));
  // An exception class is of type `type`, which is the builtin of that name.
  const std::string name = args[0].is(Kind::type) ? std::string("type") : type_name(args[0]);
  if (const Value* conversion = find_builtin_value(name)) return *conversion;
  if (const Value* plain = find_plain_class(name)) return *plain;
  return raise(Exc::TypeError, "type() of a " + name + " value is not supported in a tool flow");
}

// ---- iterators

Result<Value> b_iter(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("iter", kwargs));
  if (args.empty() || args.size() > 2)
    return raise(Exc::TypeError, fmt::format("iter expected at {}, got {}",
                                             args.empty() ? "least 1 argument" : "most 2 arguments", args.size()));
  if (args.size() == 2) return raise(Exc::TypeError, "iter(callable, sentinel) is not supported in a tool flow");
  const Value& v = args[0];
  switch (v.kind()) {
    case Kind::iterator: return v;
    case Kind::list: return Value(new IteratorObject("list_iterator", v, {}));
    case Kind::range: return Value(new IteratorObject("range_iterator", v, {}));
    case Kind::tuple: return Value(new IteratorObject("tuple_iterator", Value(), v.as<TupleObject>().items));
    case Kind::str:
      return Value(new IteratorObject(v.as<StrObject>().ascii() ? "str_ascii_iterator" : "str_iterator", Value(),
                                      OW_TRY(iterate(v, in.tracker()))));
    case Kind::dict: return Value(new IteratorObject("dict_keyiterator", Value(), OW_TRY(iterate(v, in.tracker()))));
    case Kind::set:
    case Kind::frozenset: return Value(new IteratorObject("set_iterator", Value(), v.as<SetObject>().items));
    case Kind::dict_view: {
      const auto which = v.as<DictView>().which;
      return Value(new IteratorObject(which == DictView::Which::keys     ? "dict_keyiterator"
                                      : which == DictView::Which::values ? "dict_valueiterator"
                                                                         : "dict_itemiterator",
                                      Value(), OW_TRY(iterate(v, in.tracker()))));
    }
    default: return raise(Exc::TypeError, "'" + type_name(v) + "' object is not iterable");
  }
}

Result<Value> b_next(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("next", kwargs));
  if (args.empty() || args.size() > 2)
    return raise(Exc::TypeError, fmt::format("next expected at {}, got {}",
                                             args.empty() ? "least 1 argument" : "most 2 arguments", args.size()));
  if (!args[0].is(Kind::iterator))
    return raise(Exc::TypeError, "'" + type_name(args[0]) + "' object is not an iterator");
  if (auto item = args[0].as<IteratorObject>().next()) return std::move(*item);
  if (args.size() == 2) return args[1];
  return raise_value(make_exception(exception_type(Exc::StopIteration), {}));
}

// ---- hex, oct, bin: Python's prefixes, the sign before them, big integers whole

Result<Value> radix_text(std::string_view name, Args args, const Kwargs& kwargs, unsigned bits, const char* prefix) {
  OW_TRY(no_kwargs(name, kwargs));
  if (args.size() != 1) return raise(Exc::TypeError, fmt::format("{}() takes exactly one argument ({} given)", name, args.size()));
  if (!args[0].is_int_like())
    return raise(Exc::TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(args[0])));
  BigInt n = to_big(args[0]);
  const bool negative = n < 0;
  if (negative) n = -n;
  std::string digits;
  const unsigned mask = (1u << bits) - 1;
  do {
    digits.push_back("0123456789abcdef"[static_cast<unsigned>(n & mask)]);
    n >>= bits;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return make_str((negative ? "-" : "") + std::string(prefix) + digits);
}

Result<Value> b_hex(Interpreter&, Args args, const Kwargs& kwargs) { return radix_text("hex", args, kwargs, 4, "0x"); }
Result<Value> b_oct(Interpreter&, Args args, const Kwargs& kwargs) { return radix_text("oct", args, kwargs, 3, "0o"); }
Result<Value> b_bin(Interpreter&, Args args, const Kwargs& kwargs) { return radix_text("bin", args, kwargs, 1, "0b"); }

// ---- operating-system operations: asked of the host, refused when it declines

Result<Value> system(Interpreter& in, SystemCall call) {
  auto answer = OW_TRY(in.system_call(call));
  if (answer) return *answer;
  return raise(Exc::PermissionError, fmt::format("{} is not available in a tool flow", call.name()));
}

Result<Value> b_open(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> mode = OW_TRY(keyword("open", kwargs, "mode", {"mode", "encoding"}));
  OW_TRY(arity("open", args, 1, 2));
  OW_TRY(need_str("open() path", args[0]));
  Value m = args.size() == 2 ? args[1] : or_default(mode, make_str("r"));
  OW_TRY(need_str("open() mode", m));
  SystemCall call;
  call.op = SystemCall::Op::open;
  call.path = text_of(args[0]);
  call.mode = text_of(m);
  return system(in, std::move(call));
}

Result<Value> t_time(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("time", kwargs));
  OW_TRY(arity("time", args, 0, 0));
  return system(in, SystemCall{SystemCall::Op::wall_clock, {}, {}, 0});
}

Result<Value> t_monotonic(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("monotonic", kwargs));
  OW_TRY(arity("monotonic", args, 0, 0));
  return system(in, SystemCall{SystemCall::Op::monotonic_clock, {}, {}, 0});
}

Result<Value> t_sleep(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("sleep", kwargs));
  OW_TRY(arity("sleep", args, 1, 1));
  if (!args[0].is_number())
    return raise(Exc::TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(args[0])));
  double seconds = args[0].is(Kind::floating) ? args[0].as_float() : static_cast<double>(args[0].as_int());
  if (seconds < 0) return raise(Exc::ValueError, "sleep length must be non-negative");
  return system(in, SystemCall{SystemCall::Op::sleep, {}, {}, seconds});
}

// ---- str methods

Result<Value> s_join(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("join", kwargs));
  OW_TRY(arity("join", args, 2, 2));
  auto items = OW_TRY(iterate(args[1], in.tracker()));
  // The result's size is known before it is built: `"x" * 10**6` joined 10**4 times meets
  // MemoryError here, where the script can catch it.
  const std::string& separator = text_of(args[0]);
  std::uint64_t size = items.empty() ? 0 : separator.size() * (items.size() - 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is(Kind::str))
      return raise(Exc::TypeError, fmt::format("sequence item {}: expected str instance, {} found", i, type_name(items[i])));
    size += text_of(items[i]).size();
  }
  OW_TRY(in.tracker().reserve(size));
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += text_of(items[i]);
  }
  return make_str(std::move(out));
}

// str.format: `{[name][.attr|[key]]...[!conv][:spec]}` fields over the arguments. The object
// model is closed, so a field reads no attribute at all (Python's would reach `__class__`).
struct FormatState {
  Args args;
  const Kwargs& kwargs;
  int next_auto = 0;
  bool manual = false;
};

Result<Value> format_field_value(FormatState& st, std::string_view name) {
  std::size_t end = name.find_first_of(".[");
  std::string_view head = name.substr(0, end);
  Value v;
  if (head.empty() || std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::size_t index;
    if (head.empty()) {
      if (st.manual)
        return raise(Exc::ValueError, "cannot switch from manual field specification to automatic field numbering");
      index = static_cast<std::size_t>(st.next_auto++);
    } else {
      if (st.next_auto)
        return raise(Exc::ValueError, "cannot switch from automatic field numbering to manual field specification");
      st.manual = true;
      index = std::stoul(std::string(head));
    }
    if (index + 1 >= st.args.size())
      return raise(Exc::IndexError, fmt::format("Replacement index {} out of range for positional args tuple", index));
    v = st.args[index + 1];
  } else {
    auto it = std::find_if(st.kwargs.begin(), st.kwargs.end(), [&](const auto& kv) { return kv.first == head; });
    if (it == st.kwargs.end()) return raise(Exc::KeyError, repr(make_str(std::string(head))));
    v = it->second;
  }
  while (end != std::string_view::npos && end < name.size()) {
    if (name[end] == '.') {
      std::size_t next = name.find_first_of(".[", end + 1);
      std::string attr(name.substr(end + 1, next == std::string_view::npos ? std::string_view::npos : next - end - 1));
      return raise(Exc::AttributeError, fmt::format("'{}' object has no attribute '{}'", type_name(v), attr));
    }
    std::size_t close = name.find(']', end);
    if (close == std::string_view::npos) return raise(Exc::ValueError, "Missing ']' in format string");
    std::string key(name.substr(end + 1, close - end - 1));
    bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    v = OW_TRY(subscript(v, digits ? Value::from_int(std::stoll(key)) : make_str(key)));
    end = close + 1;
    if (end < name.size() && name[end] != '.' && name[end] != '[')
      return raise(Exc::ValueError, "Only '.' or '[' may follow ']' in format field specifier");
  }
  return v;
}

Result<std::string> format_template(FormatState& st, std::string_view t, int depth) {
  std::string out;
  for (std::size_t k = 0; k < t.size();) {
    char c = t[k];
    if ((c == '{' || c == '}') && k + 1 < t.size() && t[k + 1] == c) {
      out += c;
      k += 2;
      continue;
    }
    if (c == '}') return raise(Exc::ValueError, "Single '}' encountered in format string");
    if (c != '{') {
      out += c;
      ++k;
      continue;
    }
    std::size_t close = k + 1;
    int nested = 1;
    for (; close < t.size(); ++close) {
      if (t[close] == '{') ++nested;
      if (t[close] == '}' && --nested == 0) break;
    }
    if (close >= t.size()) return raise(Exc::ValueError, "Single '{' encountered in format string");
    std::string_view field = t.substr(k + 1, close - k - 1);
    std::size_t stop = field.find_first_of("!:");
    std::string_view name = field.substr(0, stop);
    std::string conversion;
    std::string spec;
    if (stop != std::string_view::npos && field[stop] == '!') {
      std::size_t colon = field.find(':', stop);
      conversion = std::string(field.substr(stop + 1, colon == std::string_view::npos ? colon : colon - stop - 1));
      if (conversion != "r" && conversion != "s" && conversion != "a")
        return raise(Exc::ValueError, "Unknown conversion specifier " + conversion);
      stop = colon;
    }
    Value v = OW_TRY(format_field_value(st, name));  // before the format's own fields, as Python numbers them
    if (stop != std::string_view::npos) {
      if (depth > 1) return raise(Exc::ValueError, "Max string recursion exceeded");
      spec = OW_TRY(format_template(st, field.substr(stop + 1), depth + 1));
    }
    if (conversion == "r" || conversion == "a") v = make_str(repr(v));
    if (conversion == "s") v = make_str(str(v));
    out += OW_TRY(format_value(v, spec));
    k = close + 1;
  }
  return out;
}

Result<Value> s_format(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(arity("format", args, 1, 1u << 30));
  FormatState st{args, kwargs};
  std::string out = OW_TRY(format_template(st, text_of(args[0]), 0));
  OW_TRY(in.tracker().check());
  return make_str(std::move(out));
}

Result<Value> s_split(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> sep_kw = OW_TRY(keyword("split", kwargs, "sep", {"sep", "maxsplit"}));
  std::optional<Value> max_kw = OW_TRY(keyword("split", kwargs, "maxsplit", {"sep", "maxsplit"}));
  OW_TRY(arity("split", args, 1, 3));
  Value sep = args.size() > 1 ? args[1] : or_default(sep_kw, Value());
  std::int64_t maxsplit = args.size() > 2 ? OW_TRY(index_of(args[2])) : max_kw ? OW_TRY(index_of(*max_kw)) : -1;
  const std::string& s = text_of(args[0]);
  std::vector<Value> out;
  if (sep.is_none()) {
    std::size_t p = 0;
    while (true) {
      p = s.find_first_not_of(" \t\n\r\f\v", p);
      if (p == std::string::npos) break;
      if (maxsplit >= 0 && static_cast<std::int64_t>(out.size()) == maxsplit) {
        out.push_back(make_str(strip_spaces(s.substr(p))));
        break;
      }
      std::size_t e = s.find_first_of(" \t\n\r\f\v", p);
      out.push_back(make_str(s.substr(p, e == std::string::npos ? std::string::npos : e - p)));
      if (e == std::string::npos) break;
      p = e;
    }
  } else {
    OW_TRY(need_str("must be str or None, not", sep));
    const std::string& d = text_of(sep);
    if (d.empty()) return raise(Exc::ValueError, "empty separator");
    std::size_t p = 0;
    while (true) {
      std::size_t e = maxsplit >= 0 && static_cast<std::int64_t>(out.size()) == maxsplit ? std::string::npos : s.find(d, p);
      if (e == std::string::npos) {
        out.push_back(make_str(s.substr(p)));
        break;
      }
      out.push_back(make_str(s.substr(p, e - p)));
      p = e + d.size();
    }
  }
  (void)in;
  return make_list(std::move(out));
}

Result<Value> strip_kind(Args args, const Kwargs& kwargs, std::string_view name, bool left, bool right) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 2));
  const std::string& s = text_of(args[0]);
  std::string chars = " \t\n\r\f\v";
  if (args.size() == 2 && !args[1].is_none()) {
    OW_TRY(need_str(fmt::format("{} arg", name), args[1]));
    chars = text_of(args[1]);
  }
  // Multi-byte characters in `chars` strip as whole code points.
  auto chars_list = utf8_split(chars);
  auto points = utf8_split(s);
  auto in_set = [&](const std::string& c) { return std::find(chars_list.begin(), chars_list.end(), c) != chars_list.end(); };
  std::size_t a = 0, b = points.size();
  if (left)
    while (a < b && in_set(points[a])) ++a;
  if (right)
    while (b > a && in_set(points[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) out += points[i];
  return make_str(std::move(out));
}
Result<Value> s_strip(Interpreter&, Args args, const Kwargs& kwargs) { return strip_kind(args, kwargs, "strip", true, true); }
Result<Value> s_lstrip(Interpreter&, Args args, const Kwargs& kwargs) { return strip_kind(args, kwargs, "lstrip", true, false); }
Result<Value> s_rstrip(Interpreter&, Args args, const Kwargs& kwargs) { return strip_kind(args, kwargs, "rstrip", false, true); }

Result<Value> change_case(Args args, const Kwargs& kwargs, std::string_view name, bool upper) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 1));
  const std::string& s = text_of(args[0]);
  if (args[0].as<StrObject>().ascii()) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    return make_str(std::move(out));
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + p),
                              static_cast<utf8proc_ssize_t>(s.size() - p), &c);
    if (n <= 0) {
      out += s[p++];
      continue;
    }
    p += static_cast<std::size_t>(n);
    utf8proc_uint8_t buf[4];
    auto w = utf8proc_encode_char(upper ? utf8proc_toupper(c) : utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
  }
  return make_str(std::move(out));
}
Result<Value> s_upper(Interpreter&, Args args, const Kwargs& kwargs) { return change_case(args, kwargs, "upper", true); }
Result<Value> s_lower(Interpreter&, Args args, const Kwargs& kwargs) { return change_case(args, kwargs, "lower", false); }

Result<Value> affix(Args args, const Kwargs& kwargs, std::string_view name, bool prefix) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 2, 2));
  const std::string& s = text_of(args[0]);
  auto test = [&](const Value& a) -> Result<bool> {
    if (!a.is(Kind::str))
      return raise(Exc::TypeError, fmt::format("{} first arg must be str or a tuple of str, not {}", name, type_name(a)));
    return prefix ? s.starts_with(text_of(a)) : s.ends_with(text_of(a));
  };
  if (args[1].is(Kind::tuple)) {
    for (const auto& a : args[1].as<TupleObject>().items)
      if (OW_TRY(test(a))) return Value::from_bool(true);
    return Value::from_bool(false);
  }
  return Value::from_bool(OW_TRY(test(args[1])));
}
Result<Value> s_startswith(Interpreter&, Args args, const Kwargs& kwargs) { return affix(args, kwargs, "startswith", true); }
Result<Value> s_endswith(Interpreter&, Args args, const Kwargs& kwargs) { return affix(args, kwargs, "endswith", false); }

Result<Value> s_replace(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("replace", kwargs));
  OW_TRY(arity("replace", args, 3, 4));
  OW_TRY(need_str("replace() argument 1", args[1]));
  OW_TRY(need_str("replace() argument 2", args[2]));
  const std::string& s = text_of(args[0]);
  const std::string& from = text_of(args[1]);
  const std::string& to = text_of(args[2]);
  std::int64_t count = args.size() == 4 ? OW_TRY(index_of(args[3])) : -1;
  std::string out;
  if (from.empty()) {
    auto points = utf8_split(s);
    std::int64_t done = 0;
    for (std::size_t i = 0; i <= points.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (i < points.size()) out += points[i];
      OW_TRY(in.tracker().check());
    }
    return make_str(std::move(out));
  }
  std::size_t p = 0;
  for (std::int64_t done = 0; count < 0 || done < count; ++done) {
    std::size_t e = s.find(from, p);
    if (e == std::string::npos) break;
    out.append(s, p, e - p);
    out += to;
    p = e + from.size();
  }
  out.append(s, p);
  return make_str(std::move(out));
}

Result<Value> s_find(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("find", kwargs));
  OW_TRY(arity("find", args, 2, 2));
  OW_TRY(need_str("find() argument", args[1]));
  const std::string& s = text_of(args[0]);
  std::size_t at = s.find(text_of(args[1]));
  if (at == std::string::npos) return Value::from_int(-1);
  return Value::from_int(static_cast<std::int64_t>(utf8_length(std::string_view(s).substr(0, at))));
}

Result<Value> s_count(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("count", kwargs));
  OW_TRY(arity("count", args, 2, 2));
  OW_TRY(need_str("count() argument", args[1]));
  const std::string& s = text_of(args[0]);
  const std::string& needle = text_of(args[1]);
  if (needle.empty()) return Value::from_int(static_cast<std::int64_t>(args[0].as<StrObject>().length() + 1));
  std::int64_t n = 0;
  for (std::size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) ++n;
  return Value::from_int(n);
}

Result<Value> s_isdigit(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("isdigit", kwargs));
  OW_TRY(arity("isdigit", args, 1, 1));
  const std::string& s = text_of(args[0]);
  return Value::from_bool(!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// ---- list methods

std::vector<Value>& items_of(const Value& v) { return v.as<ListObject>().items; }

Result<Value> l_append(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("append", kwargs));
  OW_TRY(arity("append", args, 2, 2));
  auto& items = items_of(args[0]);
  OW_TRY(grow_storage(in.tracker(), items, 1));
  items.push_back(args[1]);
  return Value();
}

Result<Value> l_extend(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("extend", kwargs));
  OW_TRY(arity("extend", args, 2, 2));
  auto more = OW_TRY(iterate(args[1], in.tracker()));
  auto& items = items_of(args[0]);
  OW_TRY(grow_storage(in.tracker(), items, more.size()));
  items.insert(items.end(), more.begin(), more.end());
  return Value();
}

Result<Value> l_pop(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("pop", kwargs));
  OW_TRY(arity("pop", args, 1, 2));
  auto& items = items_of(args[0]);
  if (items.empty()) return raise(Exc::IndexError, "pop from empty list");
  std::int64_t i = args.size() == 2 ? OW_TRY(index_of(args[1])) : -1;
  auto size = static_cast<std::int64_t>(items.size());
  if (i < 0) i += size;
  if (i < 0 || i >= size) return raise(Exc::IndexError, "pop index out of range");
  Value v = std::move(items[static_cast<std::size_t>(i)]);
  items.erase(items.begin() + i);
  return v;
}

Result<Value> l_insert(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("insert", kwargs));
  OW_TRY(arity("insert", args, 3, 3));
  auto& items = items_of(args[0]);
  std::int64_t i = OW_TRY(index_of(args[1]));
  auto size = static_cast<std::int64_t>(items.size());
  if (i < 0) i = std::max<std::int64_t>(0, i + size);
  i = std::min(i, size);
  OW_TRY(grow_storage(in.tracker(), items, 1));
  items.insert(items.begin() + i, args[2]);
  return Value();
}

Result<Value> l_index_or_remove(Args args, const Kwargs& kwargs, bool remove) {
  OW_TRY(no_kwargs(remove ? "remove" : "index", kwargs));
  OW_TRY(arity(remove ? "remove" : "index", args, 2, 2));
  auto& items = items_of(args[0]);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].identical(args[1]) || equal(items[i], args[1])) {
      if (!remove) return Value::from_int(static_cast<std::int64_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return Value();
    }
  }
  if (remove) return raise(Exc::ValueError, "list.remove(x): x not in list");
  return raise(Exc::ValueError, repr(args[1]) + " is not in list");
}
Result<Value> l_index(Interpreter&, Args args, const Kwargs& kwargs) { return l_index_or_remove(args, kwargs, false); }
Result<Value> l_remove(Interpreter&, Args args, const Kwargs& kwargs) { return l_index_or_remove(args, kwargs, true); }

Result<Value> l_count(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("count", kwargs));
  OW_TRY(arity("count", args, 2, 2));
  std::int64_t n = 0;
  for (const auto& item : items_of(args[0]))
    if (item.identical(args[1]) || equal(item, args[1])) ++n;
  return Value::from_int(n);
}

Result<Value> l_sort(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> key = OW_TRY(keyword("sort", kwargs, "key", {"key", "reverse"}));
  std::optional<Value> reverse = OW_TRY(keyword("sort", kwargs, "reverse", {"key", "reverse"}));
  OW_TRY(arity("sort", args, 1, 1));
  auto items = items_of(args[0]);
  OW_TRY(sort_values(in, items, key, reverse && truthy(*reverse)));
  items_of(args[0]) = std::move(items);
  return Value();
}

Result<Value> l_reverse(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("reverse", kwargs));
  OW_TRY(arity("reverse", args, 1, 1));
  std::reverse(items_of(args[0]).begin(), items_of(args[0]).end());
  return Value();
}

Result<Value> l_copy(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("copy", kwargs));
  OW_TRY(arity("copy", args, 1, 1));
  if (args[0].is(Kind::dict)) {
    auto* d = new DictObject();
    Value out(d);
    d->entries = args[0].as<DictObject>().entries;
    return out;
  }
  return make_list(items_of(args[0]));
}

Result<Value> l_clear(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("clear", kwargs));
  OW_TRY(arity("clear", args, 1, 1));
  if (args[0].is(Kind::dict)) {
    args[0].as<DictObject>().entries.clear();
    args[0].as<DictObject>().changed();
  } else {
    items_of(args[0]).clear();
  }
  return Value();
}

// ---- dict methods

DictObject& dict_of(const Value& v) { return v.as<DictObject>(); }

Status hashable(const Value& key) { return check_hashable(key); }

Result<Value> d_get(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("get", kwargs));
  OW_TRY(arity("get", args, 2, 3));
  OW_TRY(hashable(args[1]));
  const auto& d = dict_of(args[0]);
  if (auto i = d.find(args[1])) return d.entries[*i].second;
  return args.size() == 3 ? args[2] : Value();
}

Result<Value> d_view(Args args, const Kwargs& kwargs, std::string_view name, int which) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 1));
  return Value(new DictView(args[0], static_cast<DictView::Which>(which)));
}
Result<Value> d_keys(Interpreter&, Args args, const Kwargs& kwargs) { return d_view(args, kwargs, "keys", 0); }
Result<Value> d_values(Interpreter&, Args args, const Kwargs& kwargs) { return d_view(args, kwargs, "values", 1); }
Result<Value> d_items(Interpreter&, Args args, const Kwargs& kwargs) { return d_view(args, kwargs, "items", 2); }

Result<Value> d_pop(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("pop", kwargs));
  OW_TRY(arity("pop", args, 2, 3));
  OW_TRY(hashable(args[1]));
  auto& d = dict_of(args[0]);
  if (auto i = d.find(args[1])) {
    Value v = std::move(d.entries[*i].second);
    d.entries.erase(d.entries.begin() + static_cast<std::ptrdiff_t>(*i));
    d.changed();
    return v;
  }
  if (args.size() == 3) return args[2];
  return raise_value(make_exception(exception_type(Exc::KeyError), {args[1]}));
}

Result<Value> d_setdefault(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("setdefault", kwargs));
  OW_TRY(arity("setdefault", args, 2, 3));
  OW_TRY(hashable(args[1]));
  auto& d = dict_of(args[0]);
  if (auto i = d.find(args[1])) return d.entries[*i].second;
  Value v = args.size() == 3 ? args[2] : Value();
  OW_TRY(grow_storage(in.tracker(), d.entries, 1));
  d.entries.emplace_back(args[1], v);
  return v;
}

Result<Value> d_update(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(arity("update", args, 1, 2));
  auto& d = dict_of(args[0]);
  if (args.size() == 2) {
    Value other = OW_TRY(b_dict(in, args.subspan(1), {}));
    for (const auto& [k, v] : other.as<DictObject>().entries) d.set(k, v);
  }
  for (const auto& [k, v] : kwargs) d.set(make_str(k), v);
  return Value();
}

// ---- tables

struct Entry {
  const char* name;
  BuiltinFn fn;
};

// map and filter build lists, as generator expressions do here: scripts consume them whole.
Result<Value> b_map(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("map", kwargs));
  if (args.size() < 2) return raise(Exc::TypeError, "map() must have at least two arguments.");
  std::vector<std::vector<Value>> columns;
  std::size_t rows = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 1; i < args.size(); ++i) {
    columns.push_back(OW_TRY(iterate(args[i], in.tracker())));
    rows = std::min(rows, columns.back().size());
  }
  std::vector<Value> out;
  std::vector<Value> call_args(columns.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns.size(); ++c) call_args[c] = columns[c][r];
    Value mapped = OW_TRY(in.call(args[0], std::span<const Value>(call_args), {}));
    OW_TRY(grow_storage(in.tracker(), out, 1));
    out.push_back(std::move(mapped));
  }
  return make_list(std::move(out));
}

Result<Value> b_filter(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("filter", kwargs));
  if (args.size() != 2) return raise(Exc::TypeError, fmt::format("filter expected 2 arguments, got {}", args.size()));
  auto items = OW_TRY(iterate(args[1], in.tracker()));
  std::vector<Value> out;
  for (Value& item : items) {
    bool keep = false;
    if (args[0].is_none()) {
      keep = truthy(item);
    } else {
      Value verdict = OW_TRY(in.call(args[0], std::span<const Value>(&item, 1), {}));
      keep = truthy(verdict);
    }
    if (!keep) continue;
    OW_TRY(grow_storage(in.tracker(), out, 1));
    out.push_back(std::move(item));
  }
  return make_list(std::move(out));
}

// ---- sets and frozensets

Result<Value> set_conversion(Interpreter& in, Kind kind, const char* name, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs(name, kwargs));
  if (args.size() > 1) return raise(Exc::TypeError, fmt::format("{} expected at most 1 argument, got {}", name, args.size()));
  if (args.empty()) return Value(new SetObject(kind));
  if (kind == Kind::frozenset && args[0].is(Kind::frozenset)) return args[0];
  return make_set(kind, OW_TRY(iterate(args[0], in.tracker())), in.tracker());
}

Result<Value> b_set(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_conversion(in, Kind::set, "set", args, kwargs);
}
Result<Value> b_frozenset(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_conversion(in, Kind::frozenset, "frozenset", args, kwargs);
}

// Arity as CPython words it for these methods ("set.add() takes exactly one argument (0 given)").
Status set_arity(const Value& self, const char* name, Args args, const Kwargs& kwargs, std::size_t given) {
  const std::string label = type_name(self) + "." + name;
  if (!kwargs.empty()) return raise(Exc::TypeError, label + "() takes no keyword arguments");
  if (args.size() - 1 == given) return {};
  if (given == 0) return raise(Exc::TypeError, fmt::format("{}() takes no arguments ({} given)", label, args.size() - 1));
  return raise(Exc::TypeError, fmt::format("{}() takes exactly one argument ({} given)", label, args.size() - 1));
}

SetObject& set_of(const Value& v) { return v.as<SetObject>(); }

// Another operand of a method: any iterable, as a set of the same kind as `self`.
Result<Value> as_set(Interpreter& in, const Value& other) {
  if (is_set_like(other)) return other;
  return make_set(Kind::set, OW_TRY(iterate(other, in.tracker())), in.tracker());
}

Result<Value> set_add(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(set_arity(args[0], "add", args, kwargs, 1));
  OW_TRY(check_hashable(args[1]));
  auto& set = set_of(args[0]);
  if (!set.find(args[1])) {
    OW_TRY(grow_storage(in.tracker(), set.items, 1));
    set.items.push_back(args[1]);
  }
  return Value();
}

Result<Value> set_discard_or_remove(Args args, const Kwargs& kwargs, bool remove) {
  OW_TRY(set_arity(args[0], remove ? "remove" : "discard", args, kwargs, 1));
  OW_TRY(check_hashable(args[1]));
  auto& set = set_of(args[0]);
  auto at = set.find(args[1]);
  if (at) {
    set.items.erase(set.items.begin() + static_cast<std::ptrdiff_t>(*at));
    set.changed();
  } else if (remove) {
    return raise_value(make_exception(exception_type(Exc::KeyError), {args[1]}));
  }
  return Value();
}
Result<Value> set_discard(Interpreter&, Args args, const Kwargs& kwargs) { return set_discard_or_remove(args, kwargs, false); }
Result<Value> set_remove(Interpreter&, Args args, const Kwargs& kwargs) { return set_discard_or_remove(args, kwargs, true); }

Result<Value> set_pop(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(set_arity(args[0], "pop", args, kwargs, 0));
  auto& set = set_of(args[0]);
  if (set.items.empty()) return raise_value(make_exception(exception_type(Exc::KeyError), {make_str("pop from an empty set")}));
  Value item = std::move(set.items.front());
  set.items.erase(set.items.begin());
  set.changed();
  return item;
}

Result<Value> set_copy(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(set_arity(args[0], "copy", args, kwargs, 0));
  if (args[0].is(Kind::frozenset)) return args[0];
  OW_TRY(in.tracker().reserve(set_of(args[0]).items.size() * sizeof(Value)));
  return Value(new SetObject(Kind::set, set_of(args[0]).items));
}

// union, intersection, difference: any number of iterables, folded with the operator.
Result<Value> set_fold(Interpreter& in, Args args, const Kwargs& kwargs, ast::Op op, const char* name) {
  if (!kwargs.empty()) return raise(Exc::TypeError, type_name(args[0]) + "." + name + "() takes no keyword arguments");
  Value result = args[0];
  if (args.size() == 1) return set_copy(in, args, kwargs);
  for (std::size_t i = 1; i < args.size(); ++i) {
    Value other = OW_TRY(as_set(in, args[i]));
    result = OW_TRY(binary(op, result, other, in.tracker()));
  }
  return result;
}
Result<Value> set_union(Interpreter& in, Args args, const Kwargs& kwargs) { return set_fold(in, args, kwargs, ast::Op::bitor_, "union"); }
Result<Value> set_intersection(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_fold(in, args, kwargs, ast::Op::bitand_, "intersection");
}
Result<Value> set_difference(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_fold(in, args, kwargs, ast::Op::sub, "difference");
}
Result<Value> set_symmetric_difference(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(set_arity(args[0], "symmetric_difference", args, kwargs, 1));
  Value other = OW_TRY(as_set(in, args[1]));
  return binary(ast::Op::bitxor, args[0], other, in.tracker());
}
Result<Value> set_relation(Interpreter& in, Args args, const Kwargs& kwargs, ast::Op op, const char* name) {
  OW_TRY(set_arity(args[0], name, args, kwargs, 1));
  Value other = OW_TRY(as_set(in, args[1]));
  return binary(op, args[0], other, in.tracker());
}
Result<Value> set_issubset(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_relation(in, args, kwargs, ast::Op::le, "issubset");
}
Result<Value> set_issuperset(Interpreter& in, Args args, const Kwargs& kwargs) {
  return set_relation(in, args, kwargs, ast::Op::ge, "issuperset");
}

// ---- bytes: UTF-8 and ASCII are the encodings a flow meets

Result<std::string> encoding_of(std::string_view fn, Args args, const Kwargs& kwargs, std::size_t at) {
  std::optional<Value> named = OW_TRY(keyword(fn, kwargs, "encoding", {"encoding", "errors"}));
  Value encoding = args.size() > at ? args[at] : or_default(named, make_str("utf-8"));
  if (!encoding.is(Kind::str))
    return raise(Exc::TypeError, fmt::format("{}() argument 'encoding' must be str, not {}", fn, type_name(encoding)));
  std::string name;
  for (char c : text_of(encoding)) name += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "utf-8" || name == "utf8") return std::string("utf-8");
  if (name == "ascii" || name == "us-ascii") return std::string("ascii");
  return raise(Exc::LookupError, "unknown encoding: " + text_of(encoding));
}

Result<Value> s_encode(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(arity("encode", args, 1, 2));
  const std::string encoding = OW_TRY(encoding_of("encode", args, kwargs, 1));
  const std::string& text = text_of(args[0]);
  OW_TRY(in.tracker().reserve(text.size()));
  if (encoding == "ascii") {
    const auto& s = args[0].as<StrObject>();
    if (!s.ascii()) {
      std::size_t position = 0;
      for (const auto& c : utf8_split(text)) {
        if (static_cast<unsigned char>(c[0]) >= 0x80) {
          char32_t code = 0;
          auto* p = reinterpret_cast<const unsigned char*>(c.data());
          code = c.size() == 2 ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F)
               : c.size() == 3 ? ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                               : ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
          return raise(Exc::UnicodeEncodeError,
                       fmt::format("'ascii' codec can't encode character '\\{}{:0{}x}' in position {}: ordinal not in range(128)",
                                   code > 0xFFFF ? 'U' : code > 0xFF ? 'u' : 'x', static_cast<std::uint32_t>(code),
                                   code > 0xFFFF ? 8 : code > 0xFF ? 4 : 2, position));
        }
        ++position;
      }
    }
  }
  return make_bytes(text);
}

// UTF-8 as CPython checks it: the first bad byte's position and why.
Result<Value> b_decode(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(arity("decode", args, 1, 2));
  const std::string encoding = OW_TRY(encoding_of("decode", args, kwargs, 1));
  const std::string& data = args[0].as<BytesObject>().data;
  OW_TRY(in.tracker().reserve(data.size()));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto fail = [&](std::size_t end, const char* why) -> Result<Value> {
      if (end > i + 1)
        return raise(Exc::UnicodeDecodeError, fmt::format("'{}' codec can't decode bytes in position {}-{}: {}", encoding, i, end - 1, why));
      return raise(Exc::UnicodeDecodeError, fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}", encoding, c, i, why));
    };
    if (encoding == "ascii") return fail(i + 1, "ordinal not in range(128)");
    std::size_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (need == 0) return fail(i + 1, "invalid start byte");
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fail(i + k, "unexpected end of data");
      const unsigned char d = p[i + k];
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      if (d < lo || d > hi) return fail(i + k, "invalid continuation byte");
    }
    i += need + 1;
  }
  return make_str(data);
}

Result<Value> b_hex_method(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("hex", kwargs));
  OW_TRY(arity("hex", args, 1, 1));
  std::string out;
  for (char c : args[0].as<BytesObject>().data) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return make_str(std::move(out));
}

Result<Value> b_bytes(Interpreter& in, Args args, const Kwargs& kwargs) {
  if (args.empty() && kwargs.empty()) return make_bytes("");
  if (!args.empty() && args[0].is(Kind::str)) {
    if (args.size() == 1 && kwargs.empty()) return raise(Exc::TypeError, "string argument without an encoding");
    std::vector<Value> rest(args.begin(), args.end());
    return s_encode(in, rest, kwargs);
  }
  OW_TRY(no_kwargs("bytes", kwargs));
  if (args.size() > 1) return raise(Exc::TypeError, "encoding without a string argument");
  const Value& v = args[0];
  if (v.is(Kind::bytes)) return v;
  if (v.is_int_like()) {
    if (v.is(Kind::big_integer)) return raise(Exc::OverflowError, "cannot fit 'int' into an index-sized integer");
    if (v.as_int() < 0) return raise(Exc::ValueError, "negative count");
    OW_TRY(in.tracker().reserve(static_cast<std::uint64_t>(v.as_int())));
    return make_bytes(std::string(static_cast<std::size_t>(v.as_int()), '\0'));
  }
  if (!v.is(Kind::list) && !v.is(Kind::tuple) && !v.is(Kind::range) && !v.is(Kind::iterator) && !is_set_like(v) &&
      !v.is(Kind::dict) && !v.is(Kind::dict_view))
    return raise(Exc::TypeError, "cannot convert '" + type_name(v) + "' object to bytes");
  auto items = OW_TRY(iterate(v, in.tracker()));
  std::string out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (!item.is_int_like())
      return raise(Exc::TypeError, fmt::format("'{}' object cannot be interpreted as an integer", type_name(item)));
    if (item.is(Kind::big_integer) || item.as_int() < 0 || item.as_int() > 255)
      return raise(Exc::ValueError, "bytes must be in range(0, 256)");
    out += static_cast<char>(item.as_int());
  }
  return make_bytes(std::move(out));
}

constexpr Entry kFunctions[] = {
    {"print", b_print},     {"len", b_len},         {"repr", b_repr},       {"str", b_str},
    {"bool", b_bool},       {"int", b_int},         {"float", b_float},     {"list", b_list},
    {"tuple", b_tuple},     {"dict", b_dict},       {"range", b_range},     {"abs", b_abs}, {"pow", b_pow},
    {"min", b_min},         {"max", b_max},         {"sum", b_sum},         {"isinstance", b_isinstance},
    {"sorted", b_sorted},   {"reversed", b_reversed}, {"enumerate", b_enumerate}, {"zip", b_zip},
    {"any", b_any},         {"all", b_all},         {"round", b_round},     {"divmod", b_divmod},
    {"chr", b_chr},         {"ord", b_ord},         {"open", b_open},       {"type", b_type},
    {"map", b_map},         {"filter", b_filter},   {"iter", b_iter},       {"next", b_next},
    {"hex", b_hex},         {"oct", b_oct},         {"bin", b_bin},
    {"set", b_set},         {"frozenset", b_frozenset}, {"bytes", b_bytes},
};

// The conversions that are classes in Python: their type is `type`.
constexpr std::string_view kClassNames[] = {"str",   "bool",  "int", "float",    "list",
                                           "tuple", "dict",  "range", "type", "set", "frozenset", "bytes"};


// ---- more str methods, over code points
std::vector<utf8proc_int32_t> code_points(const std::string& s) {
  std::vector<utf8proc_int32_t> out;
  for (std::size_t p = 0; p < s.size();) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + p),
                              static_cast<utf8proc_ssize_t>(s.size() - p), &c);
    if (n <= 0) {
      c = static_cast<unsigned char>(s[p]);
      n = 1;
    }
    out.push_back(c);
    p += static_cast<std::size_t>(n);
  }
  return out;
}

void append_code_point(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buf[4];
  auto w = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
}

bool cp_alpha(utf8proc_int32_t c) {
  auto cat = utf8proc_category(c);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
bool cp_numeric(utf8proc_int32_t c) {
  auto cat = utf8proc_category(c);
  return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}
bool cp_space(utf8proc_int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85) return true;
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}
bool cp_cased(utf8proc_int32_t c) {
  return utf8proc_isupper(c) || utf8proc_islower(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_LT;
}

template <class Test>
Result<Value> str_test(Args args, const Kwargs& kwargs, std::string_view name, Test test) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 1));
  auto cps = code_points(text_of(args[0]));
  return Value::from_bool(!cps.empty() && std::all_of(cps.begin(), cps.end(), test));
}
Result<Value> s_isalpha(Interpreter&, Args args, const Kwargs& kwargs) { return str_test(args, kwargs, "isalpha", cp_alpha); }
Result<Value> s_isalnum(Interpreter&, Args args, const Kwargs& kwargs) {
  return str_test(args, kwargs, "isalnum", [](utf8proc_int32_t c) { return cp_alpha(c) || cp_numeric(c); });
}
Result<Value> s_isspace(Interpreter&, Args args, const Kwargs& kwargs) { return str_test(args, kwargs, "isspace", cp_space); }

Result<Value> case_test(Args args, const Kwargs& kwargs, std::string_view name, bool upper) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 1));
  bool any = false;
  for (auto c : code_points(text_of(args[0]))) {
    if (upper ? utf8proc_islower(c) : (utf8proc_isupper(c) || utf8proc_category(c) == UTF8PROC_CATEGORY_LT))
      return Value::from_bool(false);
    if (upper ? utf8proc_isupper(c) : utf8proc_islower(c)) any = true;
  }
  return Value::from_bool(any);
}
Result<Value> s_isupper(Interpreter&, Args args, const Kwargs& kwargs) { return case_test(args, kwargs, "isupper", true); }
Result<Value> s_islower(Interpreter&, Args args, const Kwargs& kwargs) { return case_test(args, kwargs, "islower", false); }

Result<Value> s_title(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("title", kwargs));
  OW_TRY(arity("title", args, 1, 1));
  std::string out;
  bool previous_cased = false;
  for (auto c : code_points(text_of(args[0]))) {
    append_code_point(out, previous_cased ? utf8proc_tolower(c) : utf8proc_totitle(c));
    previous_cased = cp_cased(c);
  }
  return make_str(std::move(out));
}

Result<Value> s_capitalize(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("capitalize", kwargs));
  OW_TRY(arity("capitalize", args, 1, 1));
  std::string out;
  bool first = true;
  for (auto c : code_points(text_of(args[0]))) {
    append_code_point(out, first ? utf8proc_totitle(c) : utf8proc_tolower(c));
    first = false;
  }
  return make_str(std::move(out));
}

Result<Value> s_rfind(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("rfind", kwargs));
  OW_TRY(arity("rfind", args, 2, 2));
  OW_TRY(need_str("rfind() argument", args[1]));
  const std::string& s = text_of(args[0]);
  std::size_t at = s.rfind(text_of(args[1]));
  if (at == std::string::npos) return Value::from_int(-1);
  return Value::from_int(static_cast<std::int64_t>(utf8_length(std::string_view(s).substr(0, at))));
}

Result<Value> s_index(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("index", kwargs));
  OW_TRY(arity("index", args, 2, 2));
  OW_TRY(need_str("index() argument", args[1]));
  const std::string& s = text_of(args[0]);
  std::size_t at = s.find(text_of(args[1]));
  if (at == std::string::npos) return raise(Exc::ValueError, "substring not found");
  return Value::from_int(static_cast<std::int64_t>(utf8_length(std::string_view(s).substr(0, at))));
}

Result<Value> partition_like(Args args, const Kwargs& kwargs, std::string_view name, bool from_right) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 2, 2));
  OW_TRY(need_str("must be str, not", args[1]));
  const std::string& s = text_of(args[0]);
  const std::string& sep = text_of(args[1]);
  if (sep.empty()) return raise(Exc::ValueError, "empty separator");
  std::size_t at = from_right ? s.rfind(sep) : s.find(sep);
  if (at == std::string::npos)
    return from_right ? make_tuple({make_str(""), make_str(""), args[0]}) : make_tuple({args[0], make_str(""), make_str("")});
  return make_tuple({make_str(s.substr(0, at)), args[1], make_str(s.substr(at + sep.size()))});
}
Result<Value> s_partition(Interpreter&, Args args, const Kwargs& kwargs) { return partition_like(args, kwargs, "partition", false); }
Result<Value> s_rpartition(Interpreter&, Args args, const Kwargs& kwargs) { return partition_like(args, kwargs, "rpartition", true); }

Result<Value> s_zfill(Interpreter& in, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("zfill", kwargs));
  OW_TRY(arity("zfill", args, 2, 2));
  std::int64_t width = OW_TRY(index_of(args[1]));
  const std::string& s = text_of(args[0]);
  std::int64_t len = static_cast<std::int64_t>(utf8_length(s));
  if (width <= len) return args[0];
  OW_TRY(in.tracker().check());
  std::size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  return make_str(s.substr(0, sign) + std::string(static_cast<std::size_t>(width - len), '0') + s.substr(sign));
}

Result<Value> justify(Interpreter& in, Args args, const Kwargs& kwargs, std::string_view name, char how) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 2, 3));
  std::int64_t width = OW_TRY(index_of(args[1]));
  std::string fill = " ";
  if (args.size() > 2) {
    if (!args[2].is(Kind::str))
      return raise(Exc::TypeError, fmt::format("{}() argument 2 must be str, not {}", name, type_name(args[2])));
    if (utf8_length(text_of(args[2])) != 1)
      return raise(Exc::TypeError, "The fill character must be exactly one character long");
    fill = text_of(args[2]);
  }
  const std::string& s = text_of(args[0]);
  std::int64_t len = static_cast<std::int64_t>(utf8_length(s));
  if (width <= len) return args[0];
  OW_TRY(in.tracker().check());
  std::int64_t pad = width - len;
  std::int64_t left = how == 'l' ? 0 : how == 'r' ? pad : pad / 2 + (pad & width & 1);
  std::string out;
  for (std::int64_t k = 0; k < left; ++k) out += fill;
  out += s;
  for (std::int64_t k = left; k < pad; ++k) out += fill;
  return make_str(std::move(out));
}
Result<Value> s_ljust(Interpreter& in, Args args, const Kwargs& kwargs) { return justify(in, args, kwargs, "ljust", 'l'); }
Result<Value> s_rjust(Interpreter& in, Args args, const Kwargs& kwargs) { return justify(in, args, kwargs, "rjust", 'r'); }
Result<Value> s_center(Interpreter& in, Args args, const Kwargs& kwargs) { return justify(in, args, kwargs, "center", 'c'); }

Result<Value> s_splitlines(Interpreter&, Args args, const Kwargs& kwargs) {
  std::optional<Value> keep_kw = OW_TRY(keyword("splitlines", kwargs, "keepends", {"keepends"}));
  OW_TRY(arity("splitlines", args, 1, 2));
  bool keep = args.size() > 1 ? truthy(args[1]) : keep_kw && truthy(*keep_kw);
  auto cps = code_points(text_of(args[0]));
  std::vector<Value> out;
  std::string line;
  for (std::size_t k = 0; k < cps.size(); ++k) {
    auto c = cps[k];
    bool boundary = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                    c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!boundary) {
      append_code_point(line, c);
      continue;
    }
    std::string ending;
    append_code_point(ending, c);
    if (c == '\r' && k + 1 < cps.size() && cps[k + 1] == '\n') {
      ending += '\n';
      ++k;
    }
    out.push_back(make_str(keep ? line + ending : line));
    line.clear();
  }
  if (!line.empty()) out.push_back(make_str(std::move(line)));
  return make_list(std::move(out));
}

Result<Value> s_rsplit(Interpreter& in, Args args, const Kwargs& kwargs) {
  std::optional<Value> sep_kw = OW_TRY(keyword("rsplit", kwargs, "sep", {"sep", "maxsplit"}));
  std::optional<Value> max_kw = OW_TRY(keyword("rsplit", kwargs, "maxsplit", {"sep", "maxsplit"}));
  OW_TRY(arity("rsplit", args, 1, 3));
  Value sep = args.size() > 1 ? args[1] : or_default(sep_kw, Value());
  std::int64_t maxsplit = args.size() > 2 ? OW_TRY(index_of(args[2])) : max_kw ? OW_TRY(index_of(*max_kw)) : -1;
  if (maxsplit < 0) {
    std::vector<Value> forward{args[0], sep};
    return s_split(in, forward, {});
  }
  const std::string& s = text_of(args[0]);
  std::vector<Value> out;
  if (sep.is_none()) {
    static constexpr const char* kSpace = " \t\n\r\f\v";
    std::size_t end = s.find_last_not_of(kSpace);
    while (end != std::string::npos) {
      if (static_cast<std::int64_t>(out.size()) == maxsplit) {
        std::size_t start = s.find_first_not_of(kSpace);
        out.push_back(make_str(s.substr(start, end + 1 - start)));
        break;
      }
      std::size_t start = s.find_last_of(kSpace, end);
      std::size_t from = start == std::string::npos ? 0 : start + 1;
      out.push_back(make_str(s.substr(from, end + 1 - from)));
      if (start == std::string::npos) break;
      end = s.find_last_not_of(kSpace, start);
    }
  } else {
    OW_TRY(need_str("must be str or None, not", sep));
    const std::string& d = text_of(sep);
    if (d.empty()) return raise(Exc::ValueError, "empty separator");
    std::size_t end = s.size();
    while (true) {
      std::size_t at = static_cast<std::int64_t>(out.size()) == maxsplit || end < d.size()
                           ? std::string::npos
                           : s.rfind(d, end - d.size());
      if (at == std::string::npos) {
        out.push_back(make_str(s.substr(0, end)));
        break;
      }
      out.push_back(make_str(s.substr(at + d.size(), end - at - d.size())));
      end = at;
    }
  }
  std::reverse(out.begin(), out.end());
  return make_list(std::move(out));
}


// ---- math
Result<double> math_arg(const Value& v, std::string_view fn) {
  if (!v.is_int_like() && !v.is(Kind::floating) && !v.is(Kind::big_integer))
    return raise(Exc::TypeError, fmt::format("must be real number, not {}", type_name(v)));
  (void)fn;
  if (v.is(Kind::floating)) return v.as_float();
  if (!v.is(Kind::big_integer)) return static_cast<double>(v.as_int());
  BigInt n = to_big(v);
  if (boost::multiprecision::msb(boost::multiprecision::abs(n)) >= 1024)
    return raise(Exc::OverflowError, "int too large to convert to float");
  return n.convert_to<double>();
}

template <class F>
Result<Value> math_unary(Args args, const Kwargs& kwargs, std::string_view name, F f) {
  OW_TRY(no_kwargs(name, kwargs));
  OW_TRY(arity(name, args, 1, 1));
  double x = OW_TRY(math_arg(args[0], name));
  return f(x);
}

Result<Value> rounded_to_int(const Value& v, bool up, std::string_view name) {
  if (v.is(Kind::boolean)) return Value::from_int(v.as_int());
  if (v.is_int_like() || v.is(Kind::big_integer)) return v;
  double x = OW_TRY(math_arg(v, name));
  if (std::isnan(x)) return raise(Exc::ValueError, "cannot convert float NaN to integer");
  if (std::isinf(x)) return raise(Exc::OverflowError, "cannot convert float infinity to integer");
  return make_int(BigInt(up ? std::ceil(x) : std::floor(x)));
}

Result<Value> m_floor(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("floor", kwargs));
  OW_TRY(arity("floor", args, 1, 1));
  return rounded_to_int(args[0], false, "floor");
}
Result<Value> m_ceil(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("ceil", kwargs));
  OW_TRY(arity("ceil", args, 1, 1));
  return rounded_to_int(args[0], true, "ceil");
}
Result<Value> m_sqrt(Interpreter&, Args args, const Kwargs& kwargs) {
  return math_unary(args, kwargs, "sqrt", [](double x) -> Result<Value> {
    if (x < 0) return raise(Exc::ValueError, "math domain error");
    return Value::from_float(std::sqrt(x));
  });
}
Result<Value> m_exp(Interpreter&, Args args, const Kwargs& kwargs) {
  return math_unary(args, kwargs, "exp", [](double x) -> Result<Value> {
    double r = std::exp(x);
    if (std::isinf(r) && std::isfinite(x)) return raise(Exc::OverflowError, "math range error");
    return Value::from_float(r);
  });
}
Result<Value> m_fabs(Interpreter&, Args args, const Kwargs& kwargs) {
  return math_unary(args, kwargs, "fabs", [](double x) -> Result<Value> { return Value::from_float(std::fabs(x)); });
}
Result<Value> m_isfinite(Interpreter&, Args args, const Kwargs& kwargs) {
  return math_unary(args, kwargs, "isfinite",
                    [](double x) -> Result<Value> { return Value::from_bool(std::isfinite(x)); });
}
Result<Value> m_isnan(Interpreter&, Args args, const Kwargs& kwargs) {
  return math_unary(args, kwargs, "isnan", [](double x) -> Result<Value> { return Value::from_bool(std::isnan(x)); });
}
Result<Value> m_log(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("log", kwargs));
  OW_TRY(arity("log", args, 1, 2));
  auto ln = [](const Value& v) -> Result<double> {
    // A big integer past a float's range still has a logarithm: take it by its bit length.
    if (v.is(Kind::big_integer) && to_big(v) > 0) {
      BigInt n = to_big(v);
      std::size_t bits = boost::multiprecision::msb(n) + 1;
      if (bits > 1000) {
        std::size_t shift = bits - 64;
        double top = static_cast<double>(n >> shift);
        return std::log(top) + static_cast<double>(shift) * std::log(2.0);
      }
    }
    double x = OW_TRY(math_arg(v, "log"));
    if (x <= 0) return raise(Exc::ValueError, "math domain error");
    return std::log(x);
  };
  double num = OW_TRY(ln(args[0]));
  if (args.size() == 1) return Value::from_float(num);
  double den = OW_TRY(ln(args[1]));
  if (den == 0) return raise(Exc::ZeroDivisionError, "float division by zero");
  return Value::from_float(num / den);
}
Result<Value> m_pow(Interpreter&, Args args, const Kwargs& kwargs) {
  OW_TRY(no_kwargs("pow", kwargs));
  OW_TRY(arity("pow", args, 2, 2));
  double x = OW_TRY(math_arg(args[0], "pow"));
  double y = OW_TRY(math_arg(args[1], "pow"));
  if (x == 0 && y < 0) return raise(Exc::ValueError, "math domain error");
  if (x < 0 && std::isfinite(x) && std::isfinite(y) && y != std::floor(y))
    return raise(Exc::ValueError, "math domain error");
  double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y)) return raise(Exc::OverflowError, "math range error");
  return Value::from_float(r);
}

struct Tables {
  std::map<std::string, Value, std::less<>> builtins;
  std::map<std::string, Value, std::less<>> modules;
  std::map<std::string, Value, std::less<>> plain_classes;
  std::map<std::pair<Kind, std::string>, const BuiltinFunction*, std::less<>> methods;

  Tables() {
    for (const auto& e : kFunctions)
      builtins[e.name] = Value(new BuiltinFunction(
          e.name, e.fn, std::find(std::begin(kClassNames), std::end(kClassNames), e.name) != std::end(kClassNames)));
    for (std::size_t i = 0; i < std::size(kPlainClasses); ++i)
      plain_classes[kPlainClasses[i]] = Value(new BuiltinFunction(kPlainClasses[i], kPlainClassFns[i], true));
    for (const TypeObject* type : all_exception_types())
      if (type->module().empty()) builtins[type->name()] = Value(const_cast<TypeObject*>(type));
    auto* time = new ModuleObject("time");
    time->attributes = {{"time", Value(new BuiltinFunction("time", t_time))},
                        {"monotonic", Value(new BuiltinFunction("monotonic", t_monotonic))},
                        {"sleep", Value(new BuiltinFunction("sleep", t_sleep))}};
    modules["time"] = Value(time);
    auto* math = new ModuleObject("math");
    math->attributes = {{"floor", Value(new BuiltinFunction("floor", m_floor))},
                        {"ceil", Value(new BuiltinFunction("ceil", m_ceil))},
                        {"sqrt", Value(new BuiltinFunction("sqrt", m_sqrt))},
                        {"log", Value(new BuiltinFunction("log", m_log))},
                        {"exp", Value(new BuiltinFunction("exp", m_exp))},
                        {"pow", Value(new BuiltinFunction("pow", m_pow))},
                        {"fabs", Value(new BuiltinFunction("fabs", m_fabs))},
                        {"isfinite", Value(new BuiltinFunction("isfinite", m_isfinite))},
                        {"isnan", Value(new BuiltinFunction("isnan", m_isnan))},
                        {"inf", Value::from_float(HUGE_VAL)},
                        {"nan", Value::from_float(std::nan(""))},
                        {"pi", Value::from_float(3.141592653589793)},
                        {"e", Value::from_float(2.718281828459045)}};
    modules["math"] = Value(math);
    auto* json = new ModuleObject("json");
    json->attributes = {{"loads", Value(new BuiltinFunction("loads", json_loads))},
                        {"dumps", Value(new BuiltinFunction("dumps", json_dumps))},
                        {"JSONDecodeError", Value(const_cast<TypeObject*>(&exception_type(Exc::JSONDecodeError)))}};
    modules["json"] = Value(json);
    modules["re"] = make_re_module();
    for (const ReMethod& m : re_methods()) method(m.kind, m.name, m.fn);
    method(Kind::str, "join", s_join);
    method(Kind::str, "split", s_split);
    method(Kind::str, "strip", s_strip);
    method(Kind::str, "lstrip", s_lstrip);
    method(Kind::str, "rstrip", s_rstrip);
    method(Kind::str, "upper", s_upper);
    method(Kind::str, "lower", s_lower);
    method(Kind::str, "startswith", s_startswith);
    method(Kind::str, "endswith", s_endswith);
    method(Kind::str, "replace", s_replace);
    method(Kind::str, "find", s_find);
    method(Kind::str, "count", s_count);
    method(Kind::str, "isdigit", s_isdigit);
    method(Kind::str, "format", s_format);
    method(Kind::str, "isalpha", s_isalpha);
    method(Kind::str, "isalnum", s_isalnum);
    method(Kind::str, "isspace", s_isspace);
    method(Kind::str, "isupper", s_isupper);
    method(Kind::str, "islower", s_islower);
    method(Kind::str, "title", s_title);
    method(Kind::str, "capitalize", s_capitalize);
    method(Kind::str, "rfind", s_rfind);
    method(Kind::str, "index", s_index);
    method(Kind::str, "partition", s_partition);
    method(Kind::str, "rpartition", s_rpartition);
    method(Kind::str, "zfill", s_zfill);
    method(Kind::str, "ljust", s_ljust);
    method(Kind::str, "rjust", s_rjust);
    method(Kind::str, "center", s_center);
    method(Kind::str, "splitlines", s_splitlines);
    method(Kind::str, "rsplit", s_rsplit);
    method(Kind::list, "append", l_append);
    method(Kind::list, "extend", l_extend);
    method(Kind::list, "pop", l_pop);
    method(Kind::list, "insert", l_insert);
    method(Kind::list, "index", l_index);
    method(Kind::list, "remove", l_remove);
    method(Kind::list, "count", l_count);
    method(Kind::list, "sort", l_sort);
    method(Kind::list, "reverse", l_reverse);
    method(Kind::list, "copy", l_copy);
    method(Kind::list, "clear", l_clear);
    method(Kind::dict, "get", d_get);
    method(Kind::dict, "keys", d_keys);
    method(Kind::dict, "values", d_values);
    method(Kind::dict, "items", d_items);
    method(Kind::dict, "pop", d_pop);
    method(Kind::dict, "setdefault", d_setdefault);
    method(Kind::dict, "update", d_update);
    method(Kind::dict, "copy", l_copy);
    method(Kind::dict, "clear", l_clear);
    for (Kind kind : {Kind::set, Kind::frozenset}) {
      method(kind, "union", set_union);
      method(kind, "intersection", set_intersection);
      method(kind, "difference", set_difference);
      method(kind, "symmetric_difference", set_symmetric_difference);
      method(kind, "issubset", set_issubset);
      method(kind, "issuperset", set_issuperset);
      method(kind, "copy", set_copy);
    }
    method(Kind::str, "encode", s_encode);
    method(Kind::bytes, "decode", b_decode);
    method(Kind::bytes, "hex", b_hex_method);
    method(Kind::set, "add", set_add);
    method(Kind::set, "discard", set_discard);
    method(Kind::set, "remove", set_remove);
    method(Kind::set, "pop", set_pop);
  }

  void method(Kind kind, const char* name, BuiltinFn fn) { methods[{kind, name}] = new BuiltinFunction(name, fn); }
};

// Built once per process and never freed: the values are immortal.
const Tables& tables() {
  static const Tables* t = new Tables();
  return *t;
}

const Value* find_builtin_value(std::string_view name) { return find_builtin(name); }

const Value* find_plain_class(std::string_view name) {
  const auto& c = tables().plain_classes;
  auto it = c.find(name);
  return it == c.end() ? nullptr : &it->second;
}

}  // namespace

const Value* find_builtin(std::string_view name) {
  const auto& b = tables().builtins;
  auto it = b.find(name);
  return it == b.end() ? nullptr : &it->second;
}

const Value* find_module(std::string_view name) {
  const auto& m = tables().modules;
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

const BuiltinFunction* find_method(Kind kind, std::string_view name) {
  const auto& m = tables().methods;
  auto it = m.find(std::pair<Kind, std::string>(kind, std::string(name)));
  return it == m.end() ? nullptr : it->second;
}

}  // namespace ow::tool_flow::interp
