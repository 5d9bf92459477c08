#include "updater/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> canon_fail(std::string message) {
  return std::unexpected(UpdaterError::make(Kind::Canonicalization, std::move(message)));
}

class DuplicateScan {
 public:
  explicit DuplicateScan(std::string_view text) : s_(text) {}

  std::expected<void, UpdaterError> value() {
    skip_space();
    if (at_end()) return canon_fail("invalid JSON value");
    const char c = s_[i_];
    if (c == '"') {
      OW_TRY(string());
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      while (!at_end() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '+' || s_[i_] == '-' || s_[i_] == '.' ||
                           s_[i_] == 'e' || s_[i_] == 'E'))
        ++i_;
      return {};
    }
    if (c == 't' || c == 'f' || c == 'n') {
      while (!at_end() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
      return {};
    }
    if (c == '[') return array();
    if (c == '{') return object();
    return canon_fail("invalid JSON value");
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::expected<void, UpdaterError> array() {
    ++i_;
    skip_space();
    if (!at_end() && s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      if (auto v = value(); !v) return v;
      skip_space();
      if (!at_end() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (!at_end() && s_[i_] == ']') {
        ++i_;
        return {};
      }
      return canon_fail("expected ',' or ']' in array");
    }
  }

  std::expected<void, UpdaterError> object() {
    ++i_;
    std::unordered_set<std::string> names;
    skip_space();
    if (!at_end() && s_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      skip_space();
      if (at_end() || s_[i_] != '"') return canon_fail("expected string key in object");
      auto name = OW_TRY(string());
      if (!names.insert(name).second) return std::unexpected(UpdaterError::make(Kind::DuplicateMember, name));
      skip_space();
      if (at_end() || s_[i_] != ':') return canon_fail("expected ':' after object key");
      ++i_;
      if (auto v = value(); !v) return v;
      skip_space();
      if (!at_end() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (!at_end() && s_[i_] == '}') {
        ++i_;
        return {};
      }
      return canon_fail("expected ',' or '}' in object");
    }
  }

  // The decoded text of the string that starts at the quotation mark under the cursor.
  std::expected<std::string, UpdaterError> string() {
    const std::size_t start = i_;
    ++i_;
    bool escaped = false;
    while (true) {
      if (at_end()) return canon_fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') break;
      if (c < 0x20) return canon_fail("unescaped control character in string");
      if (c == '\\') {
        escaped = true;
        ++i_;
        if (at_end()) return canon_fail("unterminated escape");
      }
      ++i_;
    }
    const std::string_view raw = s_.substr(start + 1, i_ - start - 1);
    const std::string_view quoted = s_.substr(start, i_ - start + 1);
    ++i_;
    if (!base::is_valid_utf8(raw)) return canon_fail("invalid UTF-8 string");
    if (!escaped) return std::string(raw);
    auto tree = rl::parse_json_text(quoted);
    if (!tree) return canon_fail("invalid JSON string: " + tree.error().display());
    return std::string(tree->root().as_string());
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;

std::u16string utf16_of(std::string_view utf8) {
  std::u16string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto [cp, len] = base::decode_utf8_at(utf8, i);
    i += len == 0 ? 1 : len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::expected<void, UpdaterError> write_canonical(rl::JsonNode n, std::string& out) {
  switch (n.kind()) {
    case rl::NodeKind::null: out += "null"; return {};
    case rl::NodeKind::boolean: out += n.as_bool() ? "true" : "false"; return {};
    case rl::NodeKind::u64:
      if (n.as_u64() > kMaxSafe) return canon_fail(fmt::format("integer {} is outside the safe range", n.as_u64()));
      out += std::to_string(n.as_u64());
      return {};
    case rl::NodeKind::i64:
      if (n.as_i64() < -static_cast<std::int64_t>(kMaxSafe))
        return canon_fail(fmt::format("integer {} is outside the safe range", n.as_i64()));
      out += std::to_string(n.as_i64());
      return {};
    case rl::NodeKind::f64:
      if (!std::isfinite(n.as_f64())) return canon_fail("number is not finite");
      out += ecmascript_number(n.as_f64());
      return {};
    case rl::NodeKind::string: write_string(n.as_string(), out); return {};
    case rl::NodeKind::array:
      out.push_back('[');
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (auto w = write_canonical(n.element(i), out); !w) return w;
      }
      out.push_back(']');
      return {};
    case rl::NodeKind::object: {
      std::vector<std::pair<std::u16string, std::size_t>> order;
      order.reserve(n.size());
      for (std::size_t i = 0; i < n.size(); ++i) order.emplace_back(utf16_of(n.key(i)), i);
      std::sort(order.begin(), order.end());
      out.push_back('{');
      for (std::size_t j = 0; j < order.size(); ++j) {
        if (j > 0 && order[j].first == order[j - 1].first)
          return canon_fail("duplicate member name " + std::string(n.key(order[j].second)));
        if (j > 0) out.push_back(',');
        write_string(n.key(order[j].second), out);
        out.push_back(':');
        if (auto w = write_canonical(n.value(order[j].second), out); !w) return w;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

std::expected<void, UpdaterError> reject_duplicate_members(std::string_view text) {
  return DuplicateScan(text).value();
}

std::string ecmascript_number(double value) {
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  // The shortest digits that read back as `value`, in the form d[.ddd]e[+-]x.
  char buffer[64];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(done.ptr - buffer));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;   // value = 0.digits * 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<std::string, UpdaterError> canonicalize_json(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  if (!tree) return canon_fail(tree.error().display());
  std::string out;
  OW_TRY(write_canonical(tree->root(), out));
  return out;
}

}  // namespace ow::updater
