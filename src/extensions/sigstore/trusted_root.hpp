// A Sigstore trusted root (the trusted-root JSON format): the transparency logs, the
// certificate authorities, the certificate transparency logs and the timestamp authorities a
// bundle is checked against. Reading checks the document's shape; a key, certificate or window
// that does not decode is kept as unreadable, and the verification step that needs it refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::extensions::sigstore {

using Blob = std::vector<std::uint8_t>;

// Seconds since the epoch; an absent bound is open.
struct ValidityWindow {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
  bool malformed = false;  // a bound that is not an RFC 3339 time
  bool covers(std::int64_t t) const { return (!start || *start <= t) && (!end || t <= *end); }
};

// A transparency log or certificate transparency log.
struct TrustedLog {
  std::string base_url;
  std::optional<Blob> public_key;  // DER SubjectPublicKeyInfo; nothing when it does not decode
  std::string key_details;
  ValidityWindow valid_for;
  bool has_validity = false;
  std::optional<Blob> log_id;  // the key identifier; nothing when it does not decode
};

// A Fulcio certificate authority or a timestamp authority: its chain, leaf first.
struct TrustedAuthority {
  std::vector<std::optional<Blob>> certificates;  // DER; nothing for one that does not decode
  ValidityWindow valid_for;
};

struct TrustedRoot {
  std::string media_type;
  std::vector<TrustedLog> tlogs;
  std::vector<TrustedAuthority> certificate_authorities;
  std::vector<TrustedLog> ctlogs;
  std::vector<TrustedAuthority> timestamp_authorities;
};

// The parser's reason on failure.
std::expected<TrustedRoot, std::string> parse_trusted_root(std::string_view json);

// RFC 3339 ("2022-12-31T23:59:59.999Z", an offset instead of Z) to whole seconds, fraction dropped.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Standard or URL-safe alphabet, padding optional, as protobuf's JSON form allows.
std::optional<Blob> decode_base64_field(std::string_view text);

}  // namespace ow::extensions::sigstore
