// What a requested file name means when no entry of exactly that name exists: the one entry
// that equals it after NFKC case folding, or a "file not found" error listing the three entries
// whose names begin most like it. Directories of more than 4095 entries match only exactly.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error/tool_error.hpp"

namespace ow::daemon::project_fs {

inline constexpr std::size_t kFoldListingLimit = 4095;
inline constexpr std::size_t kNearestNameLimit = 3;

struct FoldMatch {
  enum class Kind { Matched, Ambiguous, NoMatch, ListingFailed, DirectoryMissing };
  Kind kind = Kind::NoMatch;
  std::string name;                     // Matched
  std::vector<std::string> candidates;  // Ambiguous, ascending byte order
  std::vector<std::string> all_names;   // Ambiguous, NoMatch: the UTF-8 names in listing order
  std::error_code error;                // ListingFailed
};

// One listed entry: its raw name, or the error met reading it.
using ListingEntry = std::expected<std::string, std::error_code>;

FoldMatch fold_match_names(std::string_view requested, const std::vector<ListingEntry>& listing);

// Lists the directory by path (no handle family): DirectoryMissing when it does not exist.
std::expected<FoldMatch, core::ToolError> path_listing_match(const std::filesystem::path& directory,
                                                             std::string_view requested);

struct FoldLookup {
  std::optional<std::string> found;   // the name to use
  std::vector<std::string> nearest;   // when not found: at most three names
};

// `display` is the caller's relative path, carried by the not-found error unchanged.
std::expected<FoldLookup, core::ToolError> fold_lookup_by_path(const std::filesystem::path& parent,
                                                               std::string_view requested,
                                                               std::string_view display);
// The same through an open directory handle (the handle family); a directory of more than
// 4095 entries gives no match and no suggestions.
std::expected<FoldLookup, core::ToolError> fold_lookup_in_dir(int parent, std::string_view requested,
                                                              std::string_view display);

// Names ordered by shared leading characters with `key`, then by key length difference, then
// by bytes; the first `limit` kept.
std::vector<std::string> nearest_names(const std::vector<std::string>& names, std::string_view key,
                                       std::size_t limit = kNearestNameLimit);
std::size_t common_prefix_chars(std::string_view a, std::string_view b);
// At most 160 bytes: control and white-space characters escaped, long names cut with "...".
std::string escape_name_for_display(std::string_view name);
// FileNotFoundPath with the first three names, each escaped for display.
core::ToolError file_not_found_error(std::string_view display, bool parent_exists,
                                     const std::vector<std::string>& names);

}  // namespace ow::daemon::project_fs
