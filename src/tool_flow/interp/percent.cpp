// printf-style formatting, `text % args`, as CPython's str does it: each conversion is mapped to
// a format spec and rendered by the mini-language, so both spellings print numbers alike.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/format.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/objects.hpp"
#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {

// Its own namespace: the module compiles as a unity build.
namespace percent_detail {

struct Arguments {
  std::vector<Value> items;
  std::size_t next = 0;
  const DictObject* mapping = nullptr;
  bool single = false;   // the right operand was one value, not a tuple

  Result<Value> take() {
    if (next >= items.size()) return raise(Exc::TypeError, "not enough arguments for format string");
    return items[next++];
  }
};

Result<std::size_t> star(Arguments& args) {
  Value v = OW_TRY(args.take());
  if (!v.is(Kind::integer) && !v.is(Kind::boolean)) return raise(Exc::TypeError, "* wants int");
  const std::int64_t n = v.as_int();
  return static_cast<std::size_t>(n < 0 ? 0 : n);
}

// The code points of `text` up to `precision`.
std::string truncated(const std::string& text, std::optional<std::size_t> precision) {
  if (!precision) return text;
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < *precision; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string utf8_of(char32_t u) {
  std::string out;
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
  return out;
}

}  // namespace percent_detail

Result<Value> percent_format(const std::string& format, const Value& right, ResourceTracker& tracker) {
  using percent_detail::Arguments;
  Arguments args;
  if (right.is(Kind::tuple)) {
    args.items = right.as<TupleObject>().items;
  } else {
    args.items = {right};
    args.single = true;
    if (right.is(Kind::dict)) args.mapping = &right.as<DictObject>();
  }
  bool used_mapping = false;
  std::string out;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) return raise(Exc::ValueError, "incomplete format");
    std::optional<Value> keyed;
    if (format[i] == '(') {
      if (!args.mapping) return raise(Exc::TypeError, "format requires a mapping");
      std::size_t depth = 1, start = ++i;
      while (i < format.size() && depth > 0) {
        if (format[i] == '(') ++depth;
        if (format[i] == ')') --depth;
        ++i;
      }
      if (depth > 0) return raise(Exc::ValueError, "incomplete format key");
      Value key = make_str(format.substr(start, i - 1 - start));
      auto found = args.mapping->find(key);
      if (!found) return raise_value(make_exception(exception_type(Exc::KeyError), {key}));
      keyed = args.mapping->entries[*found].second;
      used_mapping = true;
    }
    bool minus = false, plus = false, space = false, alternate = false, zero = false;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') minus = true;
      else if (f == '+') plus = true;
      else if (f == ' ') space = true;
      else if (f == '#') alternate = true;
      else if (f == '0') zero = true;
      else break;
    }
    std::size_t width = 0;
    if (i < format.size() && format[i] == '*') {
      width = OW_TRY(percent_detail::star(args));
      ++i;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + static_cast<std::size_t>(format[i++] - '0');
    }
    std::optional<std::size_t> precision;
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        precision = OW_TRY(percent_detail::star(args));
        ++i;
      } else {
        std::size_t p = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') p = p * 10 + static_cast<std::size_t>(format[i++] - '0');
        precision = p;
      }
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    if (i >= format.size()) return raise(Exc::ValueError, "incomplete format");
    const char conversion = format[i];
    const std::size_t at = i++;
    if (conversion == '%') {
      out += '%';
      continue;
    }
    const auto value = [&]() -> Result<Value> {
      if (keyed) return *keyed;
      return args.take();
    };
    const std::string align = minus ? "<" : ">";
    const std::string sign = plus ? "+" : space ? " " : "";
    const std::string pad_width = width > 0 ? std::to_string(width) : std::string();
    std::string piece;
    switch (conversion) {
      case 's':
      case 'r':
      case 'a': {
        Value v = OW_TRY(value());
        std::string text = percent_detail::truncated(conversion == 's' ? str(v) : repr(v), precision);
        piece = OW_TRY(format_value(make_str(std::move(text)), align + pad_width));
        break;
      }
      case 'c': {
        Value v = OW_TRY(value());
        std::string text;
        if (v.is(Kind::str) && v.as<StrObject>().length() == 1) {
          text = v.as<StrObject>().text();
        } else if (v.is(Kind::integer) || v.is(Kind::boolean)) {
          const std::int64_t code = v.as_int();
          if (code < 0 || code > 0x10FFFF) return raise(Exc::OverflowError, "%c arg not in range(0x110000)");
          text = percent_detail::utf8_of(static_cast<char32_t>(code));
        } else {
          return raise(Exc::TypeError, "%c requires int or char");
        }
        piece = OW_TRY(format_value(make_str(std::move(text)), align + pad_width));
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        Value v = OW_TRY(value());
        const bool decimal = conversion == 'd' || conversion == 'i' || conversion == 'u';
        if (v.is(Kind::floating) && decimal) {
          const double d = v.as_float();
          if (std::isnan(d)) return raise(Exc::ValueError, "cannot convert float NaN to integer");
          if (std::isinf(d)) return raise(Exc::OverflowError, "cannot convert float infinity to integer");
          v = make_int(BigInt(std::trunc(d)));
        } else if (!v.is_int_like()) {
          return raise(Exc::TypeError, decimal ? fmt::format("%{} format: a real number is required, not {}", conversion, type_name(v))
                                               : fmt::format("%{} format: an integer is required, not {}", conversion, type_name(v)));
        }
        if (v.is(Kind::boolean)) v = Value::from_int(v.as_int());
        const char type = decimal ? 'd' : conversion;
        std::string body;
        if (precision) {
          const bool negative = to_big(v) < 0;
          body = OW_TRY(format_value(v, sign + (alternate ? "#" : "") + "0" + std::to_string(*precision + (negative || !sign.empty() ? 1 : 0) + (alternate && !decimal ? 2 : 0)) + type));
          piece = OW_TRY(format_value(make_str(std::move(body)), align + pad_width));
        } else {
          piece = OW_TRY(format_value(v, (minus ? "<" : "") + sign + (alternate ? "#" : "") + (zero && !minus ? "0" : "") + pad_width + type));
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        Value v = OW_TRY(value());
        if (!v.is_number())
          return raise(Exc::TypeError, fmt::format("must be real number, not {}", type_name(v)));
        double d = 0;
        if (v.is(Kind::floating)) {
          d = v.as_float();
        } else if (v.is(Kind::big_integer)) {
          d = static_cast<double>(to_big(v));
        } else {
          d = static_cast<double>(v.as_int());
        }
        const std::string spec = (minus ? "<" : "") + sign + (alternate ? "#" : "") + (zero && !minus ? "0" : "") + pad_width + "." +
                                 std::to_string(precision.value_or(6)) + conversion;
        piece = OW_TRY(format_value(Value::from_float(d), spec));
        break;
      }
      default:
        return raise(Exc::ValueError,
                     fmt::format("unsupported format character '{}' (0x{:x}) at index {}", conversion,
                                 static_cast<unsigned char>(conversion), at));
    }
    OW_TRY(tracker.reserve(piece.size()));
    out += piece;
  }
  if (!args.mapping && args.next < args.items.size())
    return raise(Exc::TypeError, "not all arguments converted during string formatting");
  (void)used_mapping;
  return make_str(std::move(out));
}

}  // namespace ow::tool_flow::interp
