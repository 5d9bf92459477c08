#include "base/record/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json.hpp>

namespace ow::rl {
namespace {

// 0: copy as is; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Lays out shortest digits the way the ryu crate does. `sci` is std::to_chars' scientific
// shortest form ("d.ddde±xx"); `limit` is 16 for f64 and 13 for f32, `low` -5 or -6.
void append_ryu_layout(std::string& out, std::string_view sci, int limit, int low) {
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  char digits[32];
  int len = 0;
  std::size_t i = 0;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits[len++] = sci[i];
  int exp = 0;
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int kk = exp + 1;   // 10^(kk-1) <= v < 10^kk
  const int k = kk - len;
  if (0 <= k && kk <= limit) {
    out.append(digits, len);
    out.append(k, '0');
    out += ".0";
  } else if (0 < kk && kk <= limit) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, len - kk);
  } else if (low < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, len);
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits + 1, len - 1);
    }
    out += 'e';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
}

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static_assert(std::endian::native == std::endian::little, "the tail read assumes little-endian words");
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    // Skip eight plain bytes at a time: no quote, backslash or control character.
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 8 || s.size() >= 8) {
      // A short tail is read as the string's last eight bytes, the ones already checked
      // replaced by plain bytes.
      std::uint64_t v;
      if (left >= 8) {
        std::memcpy(&v, p, 8);
      } else {
        std::memcpy(&v, end - 8, 8);
        const unsigned shift = static_cast<unsigned>(8 * (8 - left));
        v = (v >> shift) | ((kOnes * 'a') << (64 - shift));
      }
      auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
      if (!(has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHigh))) {
        p += std::min<std::size_t>(left, 8);
        continue;
      }
    }
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_ryu_layout(out, {buf, r.ptr}, 16, -5);
}

void append_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  append_ryu_layout(out, {buf, r.ptr}, 13, -6);
}

JsonWriter::JsonWriter(std::string& out, Style style) : out_(out), style_(style) {}

void JsonWriter::check_utf8(bool on, std::string message) {
  check_utf8_ = on;
  utf8_message_ = std::move(message);
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * depth(), ' ');
}

std::size_t JsonWriter::depth() const {
  std::size_t d = 0;
  for (const Level& l : stack_) d += l.frame == Frame::struct_variant ? 2 : 1;
  return d;
}

void JsonWriter::before_value() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  switch (top.frame) {
    case Frame::seq:
      if (style_ == Style::pretty) {
        out_ += top.has_value ? ",\n" : "\n";
        out_.append(2 * depth(), ' ');
      } else if (top.has_value) {
        out_ += ',';
      }
      top.has_value = true;
      return;
    case Frame::map:
      if (top.expect_key) throw WriteError("key must be a string");
      return;
    case Frame::record:
    case Frame::struct_variant:
      if (top.expect_key) throw WriteError("struct value written without a field name");
      return;
    case Frame::newtype_variant:
      if (top.has_value) throw WriteError("newtype variant takes exactly one value");
      top.has_value = true;
      return;
    case Frame::direct: return;   // the direct writer placed the separators
  }
}

void JsonWriter::begin_direct() {
  before_value();
  stack_.push_back(Level{Frame::direct});
}

void JsonWriter::end_direct() {
  if (stack_.empty() || stack_.back().frame != Frame::direct) throw WriteError("container closed out of order");
  stack_.pop_back();
  after_value();
}

void JsonWriter::after_value() {
  while (!stack_.empty()) {
    Level& top = stack_.back();
    if (top.frame != Frame::newtype_variant) {
      top.expect_key = true;
      return;
    }
    stack_.pop_back();
    if (style_ == Style::pretty) {
      // The variant's own object is one level deeper than what remains on the stack.
      out_ += '\n';
      out_.append(2 * depth(), ' ');
    }
    out_ += '}';
  }
}

bool JsonWriter::at_key() const {
  return !stack_.empty() && stack_.back().frame == Frame::map && stack_.back().expect_key;
}

void JsonWriter::key_text(std::string_view key) {
  Level& top = stack_.back();
  if (style_ == Style::pretty) {
    out_ += top.has_value ? ",\n" : "\n";
    out_.append(2 * depth(), ' ');
    append_json_string(out_, key);
    out_ += ": ";
  } else {
    if (top.has_value) out_ += ',';
    append_json_string(out_, key);
    out_ += ':';
  }
  top.has_value = true;
  top.expect_key = false;
}

void JsonWriter::open(char bracket, Frame frame) {
  before_value();
  out_ += bracket;
  stack_.push_back(Level{frame});
}

void JsonWriter::close(char bracket, Frame frame) {
  if (stack_.empty() || stack_.back().frame != frame) throw WriteError("container closed out of order");
  Level top = stack_.back();
  if (!top.expect_key) throw WriteError("map entry without a value");
  stack_.pop_back();
  if (style_ == Style::pretty && top.has_value) newline_indent();
  out_ += bracket;
  after_value();
}

void JsonWriter::unit() { none(); }

void JsonWriter::none() {
  before_value();
  out_ += "null";
  after_value();
}

void JsonWriter::some() {}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  after_value();
}

template <typename T>
void JsonWriter::integer(T v) {
  if (at_key()) {
    // serde_json quotes integer map keys.
    std::string text;
    append_integer(text, v);
    key_text(text);
    return;
  }
  before_value();
  append_integer(out_, v);
  after_value();
}

void JsonWriter::i32(std::int32_t v) { integer(v); }
void JsonWriter::i64(std::int64_t v) { integer(v); }
void JsonWriter::u8(std::uint8_t v) { integer(static_cast<unsigned>(v)); }
void JsonWriter::u16(std::uint16_t v) { integer(static_cast<unsigned>(v)); }
void JsonWriter::u32(std::uint32_t v) { integer(v); }
void JsonWriter::u64(std::uint64_t v) { integer(v); }

void JsonWriter::f32(float v) {
  before_value();
  append_f32(out_, v);
  after_value();
}

void JsonWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
  after_value();
}

void JsonWriter::str(std::string_view utf8) {
  if (check_utf8_ && !is_valid_utf8(utf8)) throw WriteError(utf8_message_);
  if (at_key()) {
    key_text(utf8);
    return;
  }
  before_value();
  append_json_string(out_, utf8);
  after_value();
}

void JsonWriter::unit_variant(std::string_view, std::uint32_t, std::string_view name) {
  if (at_key()) {
    key_text(name);
    return;
  }
  before_value();
  append_json_string(out_, name);
  after_value();
}

void JsonWriter::newtype_variant(std::string_view, std::uint32_t, std::string_view name) {
  // A one-member object whose value is still to come; after_value closes it.
  open('{', Frame::newtype_variant);
  key_text(name);
  stack_.back().has_value = false;
}

void JsonWriter::begin_seq(std::optional<std::size_t>) { open('[', Frame::seq); }
void JsonWriter::end_seq() { close(']', Frame::seq); }
void JsonWriter::begin_map(std::optional<std::size_t>) { open('{', Frame::map); }
void JsonWriter::end_map() { close('}', Frame::map); }
void JsonWriter::begin_struct(std::string_view, std::size_t) { open('{', Frame::record); }

void JsonWriter::begin_struct_variant(std::string_view, std::uint32_t, std::string_view variant, std::size_t) {
  open('{', Frame::record);
  key_text(variant);
  out_ += '{';
  Level& top = stack_.back();
  top.frame = Frame::struct_variant;
  top.has_value = false;
  top.expect_key = true;
}

void JsonWriter::field(std::string_view name) {
  if (stack_.empty() || (stack_.back().frame != Frame::record && stack_.back().frame != Frame::struct_variant) ||
      !stack_.back().expect_key)
    throw WriteError("field written outside a struct");
  key_text(name);
}

void JsonWriter::end_struct() {
  if (stack_.empty()) throw WriteError("container closed out of order");
  if (stack_.back().frame == Frame::record) {
    close('}', Frame::record);
    return;
  }
  if (stack_.back().frame != Frame::struct_variant) throw WriteError("container closed out of order");
  Level top = stack_.back();
  if (!top.expect_key) throw WriteError("map entry without a value");
  stack_.pop_back();
  if (style_ == Style::pretty) {
    // Inner object at depth()+2, outer at depth()+1.
    if (top.has_value) {
      out_ += '\n';
      out_.append(2 * (depth() + 1), ' ');
    }
    out_ += '}';
    newline_indent();
    out_ += '}';
  } else {
    out_ += "}}";
  }
  after_value();
}

void JsonWriter::raw_json(std::string_view text) {
  before_value();
  out_ += text;
  after_value();
}

void serialize_dom(const boost::json::value& v, Serializer& out, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.unit();
      return;
    case boost::json::kind::bool_:
      out.boolean(v.get_bool());
      return;
    case boost::json::kind::int64: {
      std::int64_t i = v.get_int64();
      if (i >= 0)
        out.u64(static_cast<std::uint64_t>(i));
      else
        out.i64(i);
      return;
    }
    case boost::json::kind::uint64:
      out.u64(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out.f64(v.get_double());
      return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out.str({s.data(), s.size()});
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out.begin_seq(a.size());
      for (const auto& e : a) serialize_dom(e, out, order);
      out.end_seq();
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out.begin_map(o.size());
      if (order == KeyOrder::sorted) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& m : o) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (const auto* m : members) {
          out.str({m->key().data(), m->key().size()});
          serialize_dom(m->value(), out, order);
        }
      } else {
        for (const auto& m : o) {
          out.str({m.key().data(), m.key().size()});
          serialize_dom(m.value(), out, order);
        }
      }
      out.end_map();
      return;
    }
  }
}

}  // namespace ow::rl
