#include "daemon/sync/cursors.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/sync/record_log.hpp"

namespace ow::daemon::sync {
namespace {

using K = core::ClientProtocolError::Kind;
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kCursorInvalid = "sync cursor token invalid";
constexpr std::size_t kSignaturePrefix = 8;

core::ClientTokenClaimsV1 cursor_claims(const AuthorityState& state, std::uint64_t revision, std::int64_t expires_at) {
  core::ClientTokenClaimsV1 claims;
  claims.version = 1;
  claims.scope = core::KnownClientTokenScope::sync_cursor;
  claims.session_id = state.session_id;
  claims.epoch_id = state.epoch;
  claims.expires_at_unix = expires_at;
  boost::json::object payload;
  payload["revision"] = revision;
  claims.payload = rl::Json(std::move(payload));
  return claims;
}

// The first 8 characters of the token's signature part, or nothing when it has none.
std::optional<std::string> signature_prefix(const core::OpaqueClientToken& token) {
  const std::string& text = token.as_str();
  const auto dot = text.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string_view signature = std::string_view(text).substr(dot + 1);
  if (signature.size() < kSignaturePrefix) return std::nullopt;
  const std::string_view prefix = signature.substr(0, kSignaturePrefix);
  if (!base::is_valid_utf8(prefix)) return std::nullopt;
  return std::string(prefix);
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The start revision a compact cursor names.
std::expected<std::uint64_t, core::ClientProtocolError> check_compact(const AuthorityState& state,
                                                                      std::string_view rest, base::Timestamp now) {
  const auto parts = split_dots(rest);
  if (parts.size() != 4) return std::unexpected(K::InvalidCursor);
  const auto epoch = core::SyncEpochId::parse(parts[0]);
  if (!epoch) return std::unexpected(K::InvalidCursor);
  const auto revision = parse_base36(parts[1]);
  if (!revision) return std::unexpected(K::InvalidCursor);
  const auto expires_at = parse_i64(parts[2]);
  if (!expires_at) return std::unexpected(K::InvalidCursor);
  if (*epoch != state.epoch) return std::unexpected(K::EpochMismatch);
  auto minted = state.token_key.mint(cursor_claims(state, *revision, *expires_at));
  if (!minted) return std::unexpected(K::InvalidCursor);
  const auto prefix = signature_prefix(*minted);
  if (!prefix || *prefix != parts[3]) return std::unexpected(K::InvalidCursor);
  OW_TRY(state.token_key.validate(*minted, core::KnownClientTokenScope::sync_cursor, state.session_id,
                                        state.epoch, now));
  if (*revision > state.revision) return std::unexpected(K::InvalidCursor);
  return *revision;
}

// The start revision a full cursor token names.
std::expected<std::uint64_t, core::ClientProtocolError> check_token(const AuthorityState& state,
                                                                    std::string_view text, base::Timestamp now) {
  const auto token = core::OpaqueClientToken::parse(text);
  if (!token) return std::unexpected(K::InvalidCursor);
  const auto claims =
      state.token_key.validate(*token, core::KnownClientTokenScope::sync_cursor, std::nullopt, state.epoch, now);
  if (!claims) return std::unexpected(K::InvalidCursor);
  if (!claims->session_id) return std::unexpected(K::InvalidCursor);
  if (claims->session_id->as_str() != state.session_id.as_str()) return std::unexpected(K::CursorWrongSession);
  const auto* payload = claims->payload ? claims->payload->if_object() : nullptr;
  const auto* revision = payload ? payload->if_contains("revision") : nullptr;
  if (!revision) return std::unexpected(K::InvalidCursor);
  std::uint64_t value = 0;
  if (const auto* u = revision->if_uint64()) {
    value = *u;
  } else if (const auto* i = revision->if_int64(); i && *i >= 0) {
    value = static_cast<std::uint64_t>(*i);
  } else {
    return std::unexpected(K::InvalidCursor);
  }
  if (value > state.revision) return std::unexpected(K::InvalidCursor);
  return value;
}

}  // namespace

std::string base36(std::uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  return digits;
}

std::optional<std::uint64_t> parse_base36(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = kDigits.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    if (value > (UINT64_MAX - digit) / 36) return std::nullopt;
    value = value * 36 + digit;
  }
  return value;
}

std::expected<core::RevisionString, std::string> public_cursor(const AuthorityState& state, std::uint64_t revision,
                                                               base::Timestamp now) {
  const std::int64_t expires_at = now.seconds + kTokenLifetimeSeconds;
  auto token = state.token_key.mint(cursor_claims(state, revision, expires_at));
  if (!token) return std::unexpected(token.error().display());
  const auto prefix = signature_prefix(*token);
  if (!prefix) return std::unexpected(std::string(kCursorInvalid));
  auto cursor = core::RevisionString::parse(
      fmt::format("s.{}.{}.{}.{}", state.epoch.as_str(), base36(revision), expires_at, *prefix));
  if (!cursor) return std::unexpected(std::string(kCursorInvalid));
  return *std::move(cursor);
}

std::expected<std::vector<SharedSyncRecord>, core::ClientProtocolError> replay_records(
    AuthorityState& state, const std::optional<std::string>& cursor, base::Timestamp now) {
  prune_journal_by_age(state, now);
  std::uint64_t start = 0;
  if (cursor) {
    const std::string_view text = *cursor;
    auto checked = OW_TRY(text.starts_with("s.") ? check_compact(state, text.substr(2), now) : check_token(state, text, now));
    start = checked;
  }
  std::optional<std::uint64_t> oldest;
  if (!state.journal.empty()) oldest = state.journal.front().record->revision.as_counter();
  const std::uint64_t oldest_retained = oldest ? *oldest : saturating_add(state.revision, 1);
  if (start < state.revision && start + 1 < oldest_retained) return std::unexpected(K::CursorTooOld);
  // The journal holds consecutive revisions from the oldest on, so the records wanted are a tail.
  std::size_t first = 0;
  if (oldest && start >= *oldest) first = static_cast<std::size_t>(std::min<std::uint64_t>(start - *oldest + 1, state.journal.size()));
  std::vector<SharedSyncRecord> records;
  records.reserve(state.journal.size() - first);
  for (auto it = state.journal.begin() + static_cast<std::ptrdiff_t>(first); it != state.journal.end(); ++it) {
    const auto revision = it->record->revision.as_counter();
    if (revision && *revision > start) records.push_back(it->record);
  }
  return records;
}

}  // namespace ow::daemon::sync
