#include "tool_flow/interp/format.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/exceptions.hpp"
#include "tool_flow/interp/interpreter.hpp"
#include "tool_flow/interp/objects.hpp"
#include "tool_flow/interp/text.hpp"

namespace ow::tool_flow::interp {
namespace format_spec {

struct Spec {
  std::string fill = " ";
  char align = 0;  // < > ^ = or 0 for the type's default
  char sign = '-';
  bool alternate = false;
  std::size_t width = 0;
  char grouping = 0;
  int precision = -1;
  char type = 0;
};

// Python's grammar: [[fill]align][sign][z][#][0][width][grouping][.precision][type].
Result<Spec> parse_spec(std::string_view s, const Value& v) {
  Spec spec;
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The fill is one code point, so it may take several bytes.
  std::size_t first = s.empty() ? 0 : utf8_offset(s, 1);
  if (!s.empty() && first < s.size() && is_align(s[first])) {
    spec.fill = std::string(s.substr(0, first));
    spec.align = s[first];
    i = first + 1;
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) spec.sign = s[i++];
  if (i < s.size() && s[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  if (i < s.size() && s[i] == '0') {
    if (!spec.align) {
      spec.fill = "0";
      spec.align = '=';
    }
    ++i;
  }
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') spec.width = spec.width * 10 + (s[i++] - '0');
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) spec.grouping = s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return raise(Exc::ValueError, "Format specifier missing precision");
    spec.precision = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') spec.precision = spec.precision * 10 + (s[i++] - '0');
  }
  if (i < s.size()) spec.type = s[i++];
  if (i < s.size()) return raise(Exc::ValueError, "Invalid format specifier");
  (void)v;
  return spec;
}

std::string group(std::string digits, char sep, std::size_t every) {
  std::string out;
  std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k && (n - k) % every == 0) out += sep;
    out += digits[k];
  }
  return out;
}

// Pads `sign + body` to the width; '=' puts the padding between them.
std::string pad(const Spec& spec, const std::string& sign, const std::string& body, char default_align) {
  std::size_t len = utf8_length(sign) + utf8_length(body);
  if (len >= spec.width) return sign + body;
  std::size_t n = spec.width - len;
  auto fill = [&](std::size_t k) {
    std::string out;
    for (std::size_t j = 0; j < k; ++j) out += spec.fill;
    return out;
  };
  switch (spec.align ? spec.align : default_align) {
    case '<': return sign + body + fill(n);
    case '^': return fill(n / 2) + sign + body + fill(n - n / 2);
    case '=': return sign + fill(n) + body;
    default: return fill(n) + sign + body;
  }
}

std::string sign_text(const Spec& spec, bool negative) {
  if (negative) return "-";
  if (spec.sign == '+') return "+";
  if (spec.sign == ' ') return " ";
  return "";
}

std::string type_letter(char type) { return std::string(1, type); }

Result<std::string> format_float(double d, const Spec& spec) {
  char type = spec.type;
  bool negative = std::signbit(d) && !std::isnan(d);
  double a = std::fabs(d);
  std::string body;
  if (type == '%') a *= 100;
  if (std::isinf(a) || std::isnan(a)) {
    body = std::isnan(a) ? "nan" : "inf";
    if (type == 'E' || type == 'F' || type == 'G') body = std::isnan(a) ? "NAN" : "INF";
    if (type == '%') body += "%";
  } else if (!type && spec.precision < 0) {
    body = repr(Value::from_float(a));
  } else {
    int precision = spec.precision < 0 ? 6 : spec.precision;
    char c = type ? type : 'g';
    if (c == '%') c = 'f';
    if (c == 'n') c = 'g';
    std::string format = std::string("%") + (spec.alternate ? "#" : "") + ".*" + c;
    if ((c == 'g' || c == 'G') && precision == 0) precision = 1;
    char buffer[512];
    int n = std::snprintf(buffer, sizeof buffer, format.c_str(), precision, a);
    if (n < 0 || n >= static_cast<int>(sizeof buffer)) {
      body = fmt::format("{:.{}f}", a, precision);
    } else {
      body.assign(buffer, static_cast<std::size_t>(n));
    }
    if (!type && body.find_first_of(".e") == std::string::npos) body += ".0";
    if (type == '%') body += "%";
  }
  if (spec.grouping) {
    std::size_t end = body.find_first_not_of("0123456789");
    if (end == std::string::npos) end = body.size();
    body = group(body.substr(0, end), spec.grouping, 3) + body.substr(end);
  }
  return pad(spec, sign_text(spec, negative), body, '>');
}

Result<std::string> format_int(const Value& v, const Spec& spec) {
  BigInt n = to_big(v);
  bool negative = n < 0;
  if (negative) n = -n;
  std::string prefix;
  std::string digits;
  std::size_t every = 3;
  switch (spec.type) {
    case 0:
    case 'd':
    case 'n': digits = n.str(); break;
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      unsigned base = spec.type == 'o' ? 8 : spec.type == 'b' ? 2 : 16;
      const char* alphabet = spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      if (n == 0) digits = "0";
      while (n > 0) {
        digits.insert(digits.begin(), alphabet[static_cast<unsigned>(n % base)]);
        n /= base;
      }
      if (spec.alternate) prefix = std::string("0") + (spec.type == 'X' ? 'X' : spec.type);
      every = 4;
      break;
    }
    case 'c': {
      if (negative || n > 0x10FFFF) return raise(Exc::OverflowError, "%c arg not in range(0x110000)");
      std::string out;
      char32_t code = static_cast<char32_t>(static_cast<std::uint32_t>(n));
      Value ch = Value::from_int(static_cast<std::int64_t>(code));
      (void)ch;
      // UTF-8 of one code point.
      if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
      return pad(spec, "", out, '<');
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%': return format_float(static_cast<double>(to_big(v)), spec);
    default:
      return raise(Exc::ValueError,
                   fmt::format("Unknown format code '{}' for object of type '{}'", spec.type, type_name(v)));
  }
  if (spec.grouping) digits = group(digits, spec.grouping, every);
  return pad(spec, sign_text(spec, negative) + prefix, digits, '>');
}

}  // namespace format_spec

Result<std::string> format_value(const Value& v, std::string_view spec_text) {
  if (spec_text.empty()) return str(v);
  format_spec::Spec spec = OW_TRY(format_spec::parse_spec(spec_text, v));
  if (v.is(Kind::str)) {
    if (spec.type && spec.type != 's')
      return raise(Exc::ValueError, fmt::format("Unknown format code '{}' for object of type 'str'", spec.type));
    if (spec.sign != '-') return raise(Exc::ValueError, "Sign not allowed in string format specifier");
    if (spec.align == '=') return raise(Exc::ValueError, "'=' alignment not allowed in string format specifier");
    std::string text = str(v);
    if (spec.precision >= 0 && utf8_length(text) > static_cast<std::size_t>(spec.precision))
      text = text.substr(0, utf8_offset(text, static_cast<std::size_t>(spec.precision)));
    return format_spec::pad(spec, "", text, '<');
  }
  if (v.is(Kind::integer) || v.is(Kind::big_integer) || v.is(Kind::boolean)) return format_spec::format_int(v, spec);
  if (v.is(Kind::floating)) {
    if (spec.type && std::string_view("eEfFgGn%").find(spec.type) == std::string_view::npos)
      return raise(Exc::ValueError,
                   fmt::format("Unknown format code '{}' for object of type 'float'", spec.type));
    return format_spec::format_float(v.as_float(), spec);
  }
  return raise(Exc::TypeError, fmt::format("unsupported format string passed to {}.__format__", type_name(v)));
}

}  // namespace ow::tool_flow::interp
