#include "base/json_schema/json_text.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>

namespace ow::json_schema {
namespace {

// Walks the value through the record writer's compact form, stopping once `out` holds more
// than `limit` bytes (the open containers are then left unclosed).
void write_prefix(rl::JsonWriter& w, const std::string& out, const boost::json::value& v, std::size_t limit) {
  if (out.size() > limit) return;
  switch (v.kind()) {
    case boost::json::kind::array: {
      const auto& arr = v.get_array();
      w.begin_seq(arr.size());
      for (const auto& element : arr) {
        write_prefix(w, out, element, limit);
        if (out.size() > limit) return;
      }
      w.end_seq();
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      w.begin_map(obj.size());
      for (const auto& member : obj) {
        w.str({member.key().data(), member.key().size()});
        write_prefix(w, out, member.value(), limit);
        if (out.size() > limit) return;
      }
      w.end_map();
      return;
    }
    default: rl::serialize_dom(v, w);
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

std::string to_compact_json(const boost::json::value& value) {
  std::string out;
  rl::JsonWriter w(out);
  rl::serialize_dom(value, w);
  return out;
}

std::string to_compact_json_prefix(const boost::json::value& value, std::size_t max_bytes) {
  std::string out;
  rl::JsonWriter w(out);
  write_prefix(w, out, value, max_bytes);
  return out;
}

std::string to_pretty_json(const boost::json::value& value) {
  std::string out;
  rl::JsonWriter w(out, rl::JsonWriter::Style::pretty);
  rl::serialize_dom(value, w);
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
