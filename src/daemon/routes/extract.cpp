#include "daemon/routes/extract.hpp"

#include <vector>

#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::routes {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_form_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string keyed(std::string_view key, std::string_view text) {
  std::string out(key);
  out.append(": ").append(text);
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

httpd::Response invalid_query_response(std::string_view parser_error) {
  core::ErrorBody body;
  body.code = "invalid_query";
  body.message.append("Failed to deserialize query string: ").append(parser_error);
  return httpd::Response::json(400, rl::to_json(body));
}

std::expected<void, std::string> parse_query(std::string_view query, std::span<const QuerySlot> slots) {
  std::vector<bool> seen(slots.size(), false);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A key that does not decode cannot be one of ours, which are plain words.
    const std::optional<std::string> key = decode_form_text(pair.substr(0, eq));
    if (!key) continue;
    std::size_t index = 0;
    while (index < slots.size() && slots[index].key != *key) ++index;
    if (index == slots.size()) continue;
    const QuerySlot& slot = slots[index];
    if (seen[index]) return std::unexpected(keyed(slot.key, "key given more than once"));
    seen[index] = true;
    std::optional<std::string> value = decode_form_text(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return std::unexpected(keyed(slot.key, "invalid percent-encoding"));
    if (!base::is_valid_utf8(*value)) return std::unexpected(keyed(slot.key, "value is not UTF-8"));
    if (slot.number) {
      const std::optional<std::uint64_t> number = parse_unsigned(*value);
      if (!number) return std::unexpected(keyed(slot.key, "expected an unsigned integer, got \"" + *value + "\""));
      *slot.number = *number;
    } else if (slot.flag) {
      if (*value != "true" && *value != "false")
        return std::unexpected(keyed(slot.key, "expected a boolean, got \"" + *value + "\""));
      *slot.flag = *value == "true";
    } else if (slot.text) {
      *slot.text = std::move(*value);
    }
  }
  return {};
}

}  // namespace ow::daemon::routes
