#include "base/json_schema/json_text.hpp"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ow::json_schema {
namespace {

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point relative to the first digit
  const int k = kk - length;    // power of ten of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// Stops descending once `out` holds more than `limit` bytes, so a huge or deeply nested value
// costs little when only its start is shown.
void write(std::string& out, const boost::json::value& v, int indent, bool pretty, std::size_t limit = kUnbounded) {
  if (out.size() > limit) return;
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: append_double(out, v.get_double()); break;
    case boost::json::kind::string: append_json_string(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& element : arr) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        write(out, element, indent + 1, pretty, limit);
      }
      if (pretty && !arr.empty()) newline(indent);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& member : obj) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        append_json_string(out, member.key());
        out += pretty ? ": " : ":";
        write(out, member.value(), indent + 1, pretty, limit);
      }
      if (pretty && !obj.empty()) newline(indent);
      out += '}';
      break;
    }
  }
}

// Exact comparison of a signed integer with a finite double.
// JSON text has no NaN; one built in memory compares as larger than every number so that no
// conversion below sees it.
int compare_int_double(std::int64_t i, double d) {
  if (std::isnan(d)) return -1;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<std::int64_t>(t);
  if (i != ti) return i < ti ? -1 : 1;
  double frac = d - t;
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

int compare_uint_double(std::uint64_t u, double d) {
  if (std::isnan(d)) return -1;
  if (d >= 18446744073709551616.0) return -1;
  if (d < 0) return 1;
  double t = std::trunc(d);
  auto tu = static_cast<std::uint64_t>(t);
  if (u != tu) return u < tu ? -1 : 1;
  return d - t > 0 ? -1 : 0;
}

int compare_int_uint(std::int64_t i, std::uint64_t u) {
  if (i < 0) return -1;
  auto ui = static_cast<std::uint64_t>(i);
  return ui < u ? -1 : (ui > u ? 1 : 0);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string to_compact_json(const boost::json::value& value) {
  std::string out;
  write(out, value, 0, false);
  return out;
}

std::string to_compact_json_prefix(const boost::json::value& value, std::size_t max_bytes) {
  std::string out;
  write(out, value, 0, false, max_bytes);
  return out;
}

std::string to_pretty_json(const boost::json::value& value) {
  std::string out;
  write(out, value, 0, true);
  return out;
}

int compare_numbers(const boost::json::value& a, const boost::json::value& b) {
  using boost::json::kind;
  auto three = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (a.kind()) {
    case kind::int64:
      switch (b.kind()) {
        case kind::int64: return three(a.get_int64(), b.get_int64());
        case kind::uint64: return compare_int_uint(a.get_int64(), b.get_uint64());
        default: return compare_int_double(a.get_int64(), b.get_double());
      }
    case kind::uint64:
      switch (b.kind()) {
        case kind::int64: return -compare_int_uint(b.get_int64(), a.get_uint64());
        case kind::uint64: return three(a.get_uint64(), b.get_uint64());
        default: return compare_uint_double(a.get_uint64(), b.get_double());
      }
    default:
      switch (b.kind()) {
        case kind::int64: return -compare_int_double(b.get_int64(), a.get_double());
        case kind::uint64: return -compare_uint_double(b.get_uint64(), a.get_double());
        default: return three(a.get_double(), b.get_double());
      }
  }
}

bool json_equal(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        auto it = y.find(member.key());
        if (it == y.end() || !json_equal(member.value(), it->value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace ow::json_schema
