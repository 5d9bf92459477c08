#include "daemon/dynamic_catalog_orchestration/catalog_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/sip_hasher.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

namespace fs = std::filesystem;

using R = CatalogCacheRecord;
OW_RL_DEFINE(CatalogCacheRecord,
  record<R>("CatalogCacheRecord",
    field<&R::schema_version>("schema_version"),
    field<&R::provider_kind>("provider_kind"),
    field<&R::provider_url>("provider_url"),
    field<&R::fetched_at>("fetched_at"),
    field<&R::last_attempt_at>("last_attempt_at"),
    field<&R::last_error_class>("last_error_class", default_absent),
    field<&R::raw>("raw")))

namespace {

base::FileError os_error(std::string operation, const fs::path& path, int error_number) {
  return base::FileError{std::move(operation), path, error_number};
}

// Every missing directory down to `dir` is made private: the cache says which providers and
// services the user talks to.
std::expected<void, base::FileError> create_private_directories(const fs::path& dir) {
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error("create directory", current, errno));
  }
  return {};
}

std::int64_t whole_seconds_since(base::Timestamp then, base::Timestamp now) {
  const std::int64_t nanos = (now.seconds - then.seconds) * 1'000'000'000 +
                             (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos));
  return nanos / 1'000'000'000;   // toward zero
}

}  // namespace

fs::path catalog_cache_path(const fs::path& root, std::string_view kind, std::string_view name, std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  base::SipHasher13 hasher;
  hasher.write(kind);
  hasher.write_u8(0xFF);
  hasher.write(name);
  hasher.write_u8(0xFF);
  hasher.write(url);
  hasher.write_u8(0xFF);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  return root / "provider-catalogs" / std::string(kind) / (std::string(name) + "-" + hex + ".json");
}

std::optional<CatalogCacheRecord> read_cache(const fs::path& path) {
  auto text = base::read_file_nofollow(path);
  if (!text) return std::nullopt;
  auto record = rl::try_from_json<CatalogCacheRecord>(*text);
  if (!record || record->schema_version > 1) return std::nullopt;
  return std::move(*record);
}

std::expected<void, base::FileError> write_cache_atomic(const fs::path& path, const CatalogCacheRecord& record) {
  return write_cache_atomic_with(path, record, [] { return std::expected<void, base::FileError>(); });
}

std::expected<void, base::FileError> write_cache_atomic_with(
    const fs::path& path, const CatalogCacheRecord& record,
    const std::function<std::expected<void, base::FileError>()>& before_rename) {
  std::optional<std::string> text;
  try {
    text = rl::to_json_pretty(record);
  } catch (const rl::WriteError& error) {
    return std::unexpected(base::FileError{"serialize", path, 0, 0, error.what()});
  }
  const fs::path parent = path.parent_path();
  if (auto made = create_private_directories(parent); !made) return made;
  fs::path temporary = path;
  temporary += ".tmp";
  {
    base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(os_error("open", temporary, errno));
    // An older file made under a wider umask keeps its mode through O_TRUNC.
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error("chmod", temporary, errno));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (auto wrote = base::write_all(fd.get(), {bytes, text->size()}, temporary); !wrote) return wrote;
    if (auto flushed = base::full_flush(fd.get(), temporary); !flushed) return flushed;
  }
  if (auto step = before_rename(); !step) return step;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(os_error("rename", path, errno));
  (void)base::sync_directory(parent);
  return {};
}

bool is_cache_fresh(const CatalogCacheRecord& record, base::Timestamp now) {
  return whole_seconds_since(record.fetched_at, now) < kFreshSeconds;
}

bool should_retry_after_failure(const CatalogCacheRecord& record, base::Timestamp now) {
  return whole_seconds_since(record.last_attempt_at, now) >= kRetryAfterFailureSeconds;
}

}  // namespace ow::daemon::dynamic_catalog_orchestration
