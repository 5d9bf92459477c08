#include "extensions/sigstore/trusted_root.hpp"

#include <chrono>

#include <boost/json.hpp>

namespace ow::extensions::sigstore {

namespace {

namespace json = boost::json;

constexpr std::string_view kRootMediaTypes[] = {
    "application/vnd.dev.sigstore.trustedroot+json;version=0.1",
    "application/vnd.dev.sigstore.trustedroot.v0.2+json",
};

std::optional<int> number_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

const json::object* object_member(const json::object& parent, std::string_view key, std::string_view where,
                                  std::string& error) {
  const json::value* value = parent.if_contains(key);
  if (!value) return nullptr;
  if (!value->is_object()) error = std::string(where) + "." + std::string(key) + " must be an object";
  return value->if_object();
}

std::optional<std::string> string_member(const json::object& parent, std::string_view key, std::string_view where,
                                         std::string& error) {
  const json::value* value = parent.if_contains(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    error = std::string(where) + "." + std::string(key) + " must be a string";
    return std::nullopt;
  }
  return std::string(value->get_string());
}

ValidityWindow read_window(const json::object& parent, std::string_view where, std::string& error, bool* present) {
  ValidityWindow window;
  const json::object* valid_for = object_member(parent, "validFor", where, error);
  if (present) *present = valid_for != nullptr;
  if (!valid_for) return window;
  for (auto [key, bound] : {std::pair{"start", &window.start}, std::pair{"end", &window.end}}) {
    auto text = string_member(*valid_for, key, std::string(where) + ".validFor", error);
    if (!text) continue;
    *bound = parse_rfc3339(*text);
    if (!*bound) window.malformed = true;
  }
  return window;
}

std::vector<TrustedLog> read_logs(const json::object& root, std::string_view key, std::string& error) {
  std::vector<TrustedLog> logs;
  const json::value* list = root.if_contains(key);
  if (!list) return logs;
  if (!list->is_array()) {
    error = std::string(key) + " must be an array";
    return logs;
  }
  for (const json::value& item : list->get_array()) {
    const std::string where = std::string(key) + "[" + std::to_string(logs.size()) + "]";
    if (!item.is_object()) {
      error = where + " must be an object";
      return logs;
    }
    const json::object& o = item.get_object();
    TrustedLog log;
    log.base_url = string_member(o, "baseUrl", where, error).value_or("");
    if (const json::object* key_object = object_member(o, "publicKey", where, error)) {
      if (auto raw = string_member(*key_object, "rawBytes", where + ".publicKey", error))
        log.public_key = decode_base64_field(*raw);
      log.key_details = string_member(*key_object, "keyDetails", where + ".publicKey", error).value_or("");
      log.valid_for = read_window(*key_object, where + ".publicKey", error, &log.has_validity);
    }
    if (const json::object* id = object_member(o, "logId", where, error))
      if (auto key_id = string_member(*id, "keyId", where + ".logId", error)) log.log_id = decode_base64_field(*key_id);
    if (!error.empty()) return logs;
    logs.push_back(std::move(log));
  }
  return logs;
}

std::vector<TrustedAuthority> read_authorities(const json::object& root, std::string_view key, std::string& error) {
  std::vector<TrustedAuthority> authorities;
  const json::value* list = root.if_contains(key);
  if (!list) return authorities;
  if (!list->is_array()) {
    error = std::string(key) + " must be an array";
    return authorities;
  }
  for (const json::value& item : list->get_array()) {
    const std::string where = std::string(key) + "[" + std::to_string(authorities.size()) + "]";
    if (!item.is_object()) {
      error = where + " must be an object";
      return authorities;
    }
    const json::object& o = item.get_object();
    TrustedAuthority authority;
    if (const json::object* chain = object_member(o, "certChain", where, error)) {
      const json::value* certificates = chain->if_contains("certificates");
      if (certificates && !certificates->is_array()) error = where + ".certChain.certificates must be an array";
      if (certificates && certificates->is_array()) {
        for (const json::value& cert : certificates->get_array()) {
          if (!cert.is_object()) {
            error = where + ".certChain.certificates must hold objects";
            break;
          }
          auto raw = string_member(cert.get_object(), "rawBytes", where + ".certChain.certificates", error);
          authority.certificates.push_back(raw ? decode_base64_field(*raw) : std::nullopt);
        }
      }
    }
    authority.valid_for = read_window(o, where, error, nullptr);
    if (!error.empty()) return authorities;
    authorities.push_back(std::move(authority));
  }
  return authorities;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or an offset.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const auto year = number_at(text, 0, 4), month = number_at(text, 5, 2), day = number_at(text, 8, 2),
             hour = number_at(text, 11, 2), minute = number_at(text, 14, 2), second = number_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = number_at(zone, 1, 2), om = number_at(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<Blob> decode_base64_field(std::string_view text) {
  Blob out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  std::size_t symbols = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+' || c == '-') value = 62;
    else if (c == '/' || c == '_') value = 63;
    else if (c == '=') {
      ++padding;
      continue;
    }
    if (value < 0 || padding > 0) return std::nullopt;  // a stray byte, or data after padding
    ++symbols;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) return std::nullopt;
  return out;
}

std::expected<TrustedRoot, std::string> parse_trusted_root(std::string_view text) {
  boost::system::error_code ec;
  json::value document = json::parse(text, ec);
  if (ec || !document.is_object()) return std::unexpected(std::string("trusted root is not a JSON object"));
  const json::object& o = document.get_object();
  TrustedRoot root;
  std::string error;
  root.media_type = string_member(o, "mediaType", "trusted root", error).value_or("");
  if (!error.empty()) return std::unexpected(error);
  bool known = false;
  for (std::string_view m : kRootMediaTypes) known = known || root.media_type == m;
  if (!known) return std::unexpected("unsupported trusted root media type \"" + root.media_type + "\"");
  root.tlogs = read_logs(o, "tlogs", error);
  if (error.empty()) root.certificate_authorities = read_authorities(o, "certificateAuthorities", error);
  if (error.empty()) root.ctlogs = read_logs(o, "ctlogs", error);
  if (error.empty()) root.timestamp_authorities = read_authorities(o, "timestampAuthorities", error);
  if (!error.empty()) return std::unexpected(error);
  return root;
}

}  // namespace ow::extensions::sigstore
