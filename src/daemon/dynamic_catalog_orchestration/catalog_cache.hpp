// The on-disk cache of dynamic providers' raw catalogs: one JSON file per provider, reused while
// it is fresh or while a recent fetch has just failed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/file_ops.hpp"
#include "base/record/decl.hpp"
#include "base/timestamp.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {

inline constexpr std::int64_t kFreshSeconds = 300;
inline constexpr std::int64_t kRetryAfterFailureSeconds = 30;

struct CatalogCacheRecord {
  std::uint32_t schema_version = 1;
  std::string provider_kind;
  std::string provider_url;
  base::Timestamp fetched_at;
  base::Timestamp last_attempt_at;
  std::optional<std::string> last_error_class;
  boost::json::value raw;
  friend bool operator==(const CatalogCacheRecord&, const CatalogCacheRecord&) = default;
};
OW_RL_DECLARE(CatalogCacheRecord);

// <root>/provider-catalogs/<kind>/<name>-<16 hex>.json; the hash ignores trailing "/" of the URL.
std::filesystem::path catalog_cache_path(const std::filesystem::path& root, std::string_view kind,
                                         std::string_view name, std::string_view url);
// Nothing for a file that cannot be read, is not a record, or has a newer schema than 1.
std::optional<CatalogCacheRecord> read_cache(const std::filesystem::path& path);
// Pretty JSON to "<path>.tmp" (0600, directories 0700), flushed, renamed over `path`, then the
// directory flushed (a failure of that last step is ignored).
std::expected<void, base::FileError> write_cache_atomic(const std::filesystem::path& path, const CatalogCacheRecord& record);
// The same with a step between the flushed temporary file and the rename; a failure it returns
// stops the write there, as a crash would.
std::expected<void, base::FileError> write_cache_atomic_with(
    const std::filesystem::path& path, const CatalogCacheRecord& record,
    const std::function<std::expected<void, base::FileError>()>& before_rename);

bool is_cache_fresh(const CatalogCacheRecord& record, base::Timestamp now = base::now_utc());
bool should_retry_after_failure(const CatalogCacheRecord& record, base::Timestamp now = base::now_utc());

}  // namespace ow::daemon::dynamic_catalog_orchestration
