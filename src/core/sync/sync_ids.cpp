#include "core/sync/sync_ids.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/random.hpp"

namespace ow::core {

std::string OpaqueIdError::display() const { return fmt::format("invalid opaque identifier (length {})", len); }

std::string opaque_id_text(const OpaqueIdBytes& bytes) { return base::base64url_encode(std::span(bytes)); }

std::expected<OpaqueIdBytes, OpaqueIdError> parse_opaque_id(std::string_view text) {
  // Strict decoding admits exactly one text per byte string, so no separate length check.
  auto decoded = base::base64url_decode(text);
  if (!decoded || decoded->size() != 16) return std::unexpected(OpaqueIdError{text.size()});
  OpaqueIdBytes bytes;
  std::ranges::copy(*decoded, bytes.begin());
  return bytes;
}

OpaqueIdBytes random_opaque_id_bytes() {
  OpaqueIdBytes bytes;
  base::fill_random(bytes);
  return bytes;
}

std::string RevisionStringError::display() const {
  return fmt::format("invalid revision string (length {})", len);
}

RevisionString RevisionString::from_counter(std::uint64_t counter) { return RevisionString(std::to_string(counter)); }

std::expected<RevisionString, RevisionStringError> RevisionString::parse(std::string_view text) {
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
  };
  if (text.empty() || text.size() > kMaxLen || !std::ranges::all_of(text, allowed)) {
    return std::unexpected(RevisionStringError{text.size()});
  }
  return RevisionString(std::string(text));
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<ClientFeatureId> client_protocol_features() {
  return {
      ClientFeatureId::from_const("session.sync.v1"),
      ClientFeatureId::from_const("session.history.v1"),
      ClientFeatureId::from_const("session.attachments.v1"),
      ClientFeatureId::from_const("session.targeted-mutations.v1"),
      ClientFeatureId::from_const("daemon.catalog.v1"),
  };
}

}  // namespace ow::core
