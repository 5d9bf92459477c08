#include "daemon/routes/files_catalog.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Conversions through a const map are safe from several threads.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `path` below `root` by whole components: the remainder, or nothing when it lies elsewhere.
std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;   // the empty last part of a root written with a trailing "/"
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

std::string_view basename_of(std::string_view lower) {
  if (lower.ends_with('/')) lower.remove_suffix(1);
  const auto slash = lower.rfind('/');
  return slash == std::string_view::npos ? lower : lower.substr(slash + 1);
}

bool some_segment_starts_with(std::string_view lower, std::string_view query) {
  std::size_t start = 0;
  while (true) {
    const auto slash = lower.find('/', start);
    const std::string_view segment = lower.substr(start, slash == std::string_view::npos ? lower.npos : slash - start);
    if (segment.starts_with(query)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

std::chrono::nanoseconds saturating_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
  return seconds >= kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(std::chrono::seconds(seconds));
}

std::chrono::nanoseconds saturating_milliseconds(std::uint64_t milliseconds) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  return milliseconds >= kMax ? std::chrono::nanoseconds::max()
                              : std::chrono::nanoseconds(std::chrono::milliseconds(milliseconds));
}

std::string full_lowercase(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::string valid = base::utf8_lossy(text);
  std::string out(valid.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

CatalogView::CatalogView(const std::vector<std::string>& paths, std::function<bool(std::string_view)> is_blocked,
                         std::optional<std::string> relative_root)
    : paths_(&paths), is_blocked_(std::move(is_blocked)) {
  if (relative_root) prefix_ = *relative_root + "/";
}

std::optional<std::string> CatalogView::next() {
  while (at_ < paths_->size()) {
    const std::string& path = (*paths_)[at_++];
    if (is_blocked_ && is_blocked_(path)) continue;
    if (!prefix_) return path;
    // On text: with the root "src", "srcx/a" and "src/" itself are not below it.
    if (path.size() > prefix_->size() && path.starts_with(*prefix_)) return path.substr(prefix_->size());
  }
  return std::nullopt;
}

RankedMatches rank_query_matches(std::vector<std::string> entries, std::string_view lower_query) {
  if (lower_query.empty()) {
    const auto count = static_cast<std::uint64_t>(entries.size());
    return RankedMatches{std::move(entries), count};
  }
  std::vector<std::string> tiers[4];
  std::uint64_t matches = 0;
  for (std::string& entry : entries) {
    const std::string lower = full_lowercase(entry);
    const std::string_view base = basename_of(lower);
    int tier = -1;
    if (base == lower_query) {
      tier = 0;
    } else if (base.starts_with(lower_query)) {
      tier = 1;
    } else if (some_segment_starts_with(lower, lower_query)) {
      tier = 2;
    } else if (lower.find(lower_query) != std::string::npos) {
      tier = 3;
    }
    if (tier < 0) continue;
    tiers[tier].push_back(std::move(entry));
    ++matches;
  }
  RankedMatches out;
  out.match_count = matches;
  out.entries.reserve(static_cast<std::size_t>(matches));
  for (auto& tier : tiers)
    for (std::string& entry : tier) out.entries.push_back(std::move(entry));
  return out;
}

QueryBudget apply_query_budget(CatalogView& view, const std::optional<std::string>& query, std::uint64_t limit,
                               bool walk_truncated) {
  QueryBudget out;
  if (!query) {
    while (auto entry = view.next()) out.files.push_back(std::move(*entry));
    out.truncated = walk_truncated;
    return out;
  }
  if (query->empty()) {
    const std::uint64_t wanted = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
    std::uint64_t seen = 0;
    while (seen < wanted) {
      auto entry = view.next();
      if (!entry) break;
      ++seen;
      if (seen <= limit) out.files.push_back(std::move(*entry));
    }
    out.truncated = seen > limit || walk_truncated;
    return out;
  }
  std::vector<std::string> all;
  while (auto entry = view.next()) all.push_back(std::move(*entry));
  RankedMatches ranked = rank_query_matches(std::move(all), full_lowercase(*query));
  if (ranked.entries.size() > limit) ranked.entries.resize(static_cast<std::size_t>(limit));
  out.files = std::move(ranked.entries);
  out.truncated = ranked.match_count > limit || walk_truncated;
  return out;
}

fs::path resolve_browse_directory(const fs::path& project_root, std::string_view path,
                                  const std::optional<fs::path>& working_directory) {
  if (path.starts_with('/')) return fs::path(std::string(path));
  if (path == "~" || path.starts_with("~/")) {
    std::string expanded = core::expand_home_prefix(path);
    if (expanded == path) return {};
    return fs::path(std::move(expanded));
  }
  if (path == ".." || path.starts_with("../")) {
    return project_fs::normalize_lexically_under(project_root / std::string(path));
  }
  if (path == "." || path.starts_with("./")) {
    const fs::path& base = working_directory ? *working_directory : project_root;
    return project_fs::normalize_lexically_under(base / std::string(path));
  }
  return {};
}

std::optional<std::string> agentblock_browse_prefix(const fs::path& directory, const fs::path& project_root) {
  auto rest = strip_root(project_fs::normalize_lexically_under(directory), project_root);
  if (!rest) return std::nullopt;
  return base::utf8_lossy(rest->generic_string());
}

std::optional<std::string> session_relative_root(const std::optional<fs::path>& working_directory,
                                                 const fs::path& project_root) {
  if (!working_directory) return std::nullopt;
  auto rest = strip_root(*working_directory, project_root);
  if (!rest || rest->empty()) return std::nullopt;
  return base::utf8_lossy(rest->generic_string());
}

}  // namespace ow::daemon::routes
