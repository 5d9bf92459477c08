// What one `GET /files` request derives from the shared project catalog and where a browse
// path points: the per-request view (agent-blocked entries dropped, paths re-rooted at the
// pushed working directory), the query ranking in four tiers and the limit, and the browse
// directory with its agent-block prefix. Pure functions; the route does the I/O around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::routes {

// Whole seconds or milliseconds of the configuration as a duration, saturating where nanoseconds
// would overflow (a time-to-live of u64::MAX seconds is "forever", not negative).
std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds);
std::chrono::nanoseconds saturating_milliseconds(std::uint64_t milliseconds);

// The full Unicode lowercase mapping (İ becomes "i̇", final sigma in context), as ICU's root
// locale gives it.
std::string full_lowercase(std::string_view text);

// A lazy walk over the catalog's paths in catalog order, keeping owned copies of the kept ones.
class CatalogView {
 public:
  // `is_blocked` judges project-relative paths; `relative_root` (never empty) re-roots the view.
  CatalogView(const std::vector<std::string>& paths, std::function<bool(std::string_view)> is_blocked,
              std::optional<std::string> relative_root);
  std::optional<std::string> next();

 private:
  const std::vector<std::string>* paths_;
  std::size_t at_ = 0;
  std::function<bool(std::string_view)> is_blocked_;
  std::optional<std::string> prefix_;   // the root and "/"
};

struct RankedMatches {
  std::vector<std::string> entries;
  std::uint64_t match_count = 0;
  friend bool operator==(const RankedMatches&, const RankedMatches&) = default;
};
// Basename exact, basename prefix, segment prefix, then substring, on lowercase text; catalog
// order within a tier. `lower_query` is already lowercase.
RankedMatches rank_query_matches(std::vector<std::string> entries, std::string_view lower_query);

struct QueryBudget {
  std::vector<std::string> files;
  bool truncated = false;
  friend bool operator==(const QueryBudget&, const QueryBudget&) = default;
};
// No query: the whole view, the limit unused. An empty query: the first `limit` entries, reading
// at most one more. Otherwise the ranked matches cut at `limit`.
QueryBudget apply_query_budget(CatalogView& view, const std::optional<std::string>& query, std::uint64_t limit,
                               bool walk_truncated);

// The directory a browse path lists; the empty path (listing nothing) when "~" has no usable HOME.
std::filesystem::path resolve_browse_directory(const std::filesystem::path& project_root, std::string_view path,
                                               const std::optional<std::filesystem::path>& working_directory);
// The directory relative to the project root as text ("" for the root itself); nothing outside it.
std::optional<std::string> agentblock_browse_prefix(const std::filesystem::path& directory,
                                                    const std::filesystem::path& project_root);
// The pushed working directory relative to the project root; nothing when it is the root itself
// or lies outside it.
std::optional<std::string> session_relative_root(const std::optional<std::filesystem::path>& working_directory,
                                                 const std::filesystem::path& project_root);

}  // namespace ow::daemon::routes
