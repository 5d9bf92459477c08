#include "codex_auth/token_store.hpp"

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/try.hpp"
#include "core/ids/directories.hpp"

namespace ow::codex_auth {

namespace fs = std::filesystem;

OW_RL_DEFINE(CodexTokenRecord,
  record<CodexTokenRecord>("CodexTokenRecord", deny_unknown_fields, no_positional,
    field<&CodexTokenRecord::version>("version"),
    field<&CodexTokenRecord::issuer>("issuer"),
    field<&CodexTokenRecord::client_id>("client_id"),
    field<&CodexTokenRecord::account_id>("account_id", null_when_absent),
    field<&CodexTokenRecord::plan_type>("plan_type", null_when_absent),
    field<&CodexTokenRecord::is_fedramp_account>("is_fedramp_account"),
    field<&CodexTokenRecord::access_token>("access_token"),
    field<&CodexTokenRecord::access_token_expires_at>("access_token_expires_at", null_when_absent),
    field<&CodexTokenRecord::refresh_token>("refresh_token"),
    field<&CodexTokenRecord::refresh_token_expires_at>("refresh_token_expires_at", null_when_absent),
    field<&CodexTokenRecord::last_refresh>("last_refresh")))

namespace {

struct Locations {
  fs::path primary;
  fs::path fallback;
  bool same() const { return primary == fallback; }   // compared component by component
};

std::expected<Locations, TokenStoreError> locations(std::string_view profile) {
  auto primary = core::codex_token_path(profile);
  if (!primary) return std::unexpected(TokenStoreError::path(primary.error()));
  auto fallback = core::codex_token_path_fallback(profile);
  if (!fallback) return std::unexpected(TokenStoreError::path(fallback.error()));
  return Locations{std::move(*primary), std::move(*fallback)};
}

std::expected<std::optional<CodexTokenRecord>, TokenStoreError> read_file(const fs::path& path) {
  auto text = OW_TRY(account_files::read_token_text(path));
  if (!text) return std::optional<CodexTokenRecord>();
  auto record = OW_TRY(parse_record(*text));
  return std::optional<CodexTokenRecord>(std::move(record));
}

}  // namespace

std::expected<CodexTokenRecord, TokenStoreError> parse_record(std::string_view text) {
  auto parsed = rl::try_from_json<CodexTokenRecord>(text);
  if (!parsed) return std::unexpected(TokenStoreError{TokenStoreError::Json{parsed.error().display()}});
  return std::move(*parsed);
}

std::string record_text(const CodexTokenRecord& record) { return rl::to_json_pretty(record); }

std::expected<std::optional<CodexTokenRecord>, TokenStoreError> LockedStore::read() const {
  auto at = OW_TRY(locations(profile_));
  if (at.same()) return read_file(at.primary);
  auto primary = read_file(at.primary);
  if (!primary || *primary) return primary;
  return read_file(at.fallback);
}

std::expected<void, TokenStoreError> LockedStore::write(const CodexTokenRecord& record) const {
  auto at = OW_TRY(locations(profile_));
  // A record found only in the fallback location is rewritten where it was found.
  const bool to_fallback =
      !at.same() && account_files::token_file_exists(at.fallback) && !account_files::token_file_exists(at.primary);
  const fs::path& target = to_fallback ? at.fallback : at.primary;
  if (auto made = account_files::ensure_private_directory(target.parent_path()); !made) return made;
  return account_files::replace_token_file(target, record_text(record));
}

std::expected<void, TokenStoreError> LockedStore::remove() const {
  auto at = OW_TRY(locations(profile_));
  if (auto removed = account_files::remove_token_file(at.primary); !removed) return removed;
  if (at.same()) return {};
  return account_files::remove_token_file(at.fallback);
}

std::expected<LockedStore, TokenStoreError> lock_profile(std::string_view profile, LockTiming timing) {
  auto lock = acquire_with_timing(profile, timing);
  if (!lock) return std::unexpected(TokenStoreError{TokenStoreError::Lock{std::move(lock.error())}});
  return LockedStore(std::move(*lock), std::string(profile));
}

std::expected<std::optional<CodexTokenRecord>, TokenStoreError> read(std::string_view profile) {
  return with_profile_lock_with_timing(profile, [](LockedStore& store) { return store.read(); });
}

std::expected<void, TokenStoreError> write(std::string_view profile, const CodexTokenRecord& record) {
  return with_profile_lock_with_timing(profile, [&](LockedStore& store) { return store.write(record); });
}

std::expected<void, TokenStoreError> remove(std::string_view profile) {
  return with_profile_lock_with_timing(profile, [](LockedStore& store) { return store.remove(); });
}

}  // namespace ow::codex_auth
