#include "kimi_auth/token_store.hpp"

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/try.hpp"
#include "core/ids/directories.hpp"

namespace ow::kimi_auth {

OW_RL_DEFINE(KimiTokenRecord,
  record<KimiTokenRecord>("KimiTokenRecord", deny_unknown_fields, no_positional,
    field<&KimiTokenRecord::version>("version"),
    field<&KimiTokenRecord::issuer>("issuer"),
    field<&KimiTokenRecord::client_id>("client_id"),
    field<&KimiTokenRecord::access_token>("access_token"),
    field<&KimiTokenRecord::access_token_expires_at>("access_token_expires_at", null_when_absent),
    field<&KimiTokenRecord::refresh_token>("refresh_token"),
    field<&KimiTokenRecord::scope>("scope", null_when_absent),
    field<&KimiTokenRecord::token_type>("token_type"),
    field<&KimiTokenRecord::last_refresh>("last_refresh")))

std::expected<KimiTokenRecord, TokenStoreError> parse_record(std::string_view text) {
  auto parsed = rl::try_from_json<KimiTokenRecord>(text);
  if (!parsed) return std::unexpected(TokenStoreError{TokenStoreError::Json{parsed.error().display()}});
  return std::move(*parsed);
}

std::string record_text(const KimiTokenRecord& record) { return rl::to_json_pretty(record); }

std::expected<std::optional<KimiTokenRecord>, TokenStoreError> LockedStore::read() const {
  auto path = core::kimi_token_path(profile_);
  if (!path) return std::unexpected(TokenStoreError::path(path.error()));
  auto text = OW_TRY(account_files::read_token_text(*path));
  if (!text) return std::optional<KimiTokenRecord>();
  auto record = OW_TRY(parse_record(*text));
  return std::optional<KimiTokenRecord>(std::move(record));
}

std::expected<void, TokenStoreError> LockedStore::write(const KimiTokenRecord& record) const {
  auto dir = core::auth_kimi_dir();
  if (!dir) return std::unexpected(TokenStoreError::path(dir.error()));
  if (auto made = account_files::ensure_private_directory(*dir); !made) return made;
  auto path = core::kimi_token_path(profile_);
  if (!path) return std::unexpected(TokenStoreError::path(path.error()));
  return account_files::replace_token_file(*path, record_text(record));
}

std::expected<void, TokenStoreError> LockedStore::remove() const {
  auto path = core::kimi_token_path(profile_);
  if (!path) return std::unexpected(TokenStoreError::path(path.error()));
  return account_files::remove_token_file(*path);
}

std::expected<LockedStore, TokenStoreError> lock_profile(std::string_view profile, LockTiming timing) {
  auto lock = acquire_with_timing(profile, timing);
  if (!lock) return std::unexpected(TokenStoreError{TokenStoreError::Lock{std::move(lock.error())}});
  return LockedStore(std::move(*lock), std::string(profile));
}

std::expected<std::optional<KimiTokenRecord>, TokenStoreError> read(std::string_view profile) {
  return with_profile_lock_with_timing(profile, [](LockedStore& store) { return store.read(); });
}

std::expected<void, TokenStoreError> write(std::string_view profile, const KimiTokenRecord& record) {
  return with_profile_lock_with_timing(profile, [&](LockedStore& store) { return store.write(record); });
}

std::expected<void, TokenStoreError> remove(std::string_view profile) {
  return with_profile_lock_with_timing(profile, [](LockedStore& store) { return store.remove(); });
}

}  // namespace ow::kimi_auth
