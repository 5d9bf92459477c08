#include "daemon/project_fs/fold_match.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::project_fs {

namespace {

using core::ToolError;

ToolError listing_error(const std::error_code& error) {
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return ToolError{ToolError::PermissionDenied{}};
  }
  return ToolError{ToolError::InternalError{error.message()}};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whitespace other than the space is shown escaped unless the character prints on its own.
bool is_printable_code_point(char32_t c) {
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category != UTF8PROC_CATEGORY_CC && category != UTF8PROC_CATEGORY_ZL && category != UTF8PROC_CATEGORY_ZP &&
         category != UTF8PROC_CATEGORY_CN && category != UTF8PROC_CATEGORY_CS && category != UTF8PROC_CATEGORY_CO;
}

}  // namespace

FoldMatch fold_match_names(std::string_view requested, const std::vector<ListingEntry>& listing) {
  std::optional<std::string> requested_key;
  if (base::is_valid_utf8(requested)) requested_key = core::nfkc_case_fold_key(requested);
  FoldMatch out;
  bool exact = false;
  for (const ListingEntry& entry : listing) {
    if (!entry) {
      out.kind = FoldMatch::Kind::ListingFailed;
      out.error = entry.error();
      return out;
    }
    const std::string& name = *entry;
    const bool equal = name == requested;
    exact = exact || equal;
    if (!base::is_valid_utf8(name)) continue;
    out.all_names.push_back(name);
    if (!equal && requested_key && core::nfkc_case_fold_key(name) == *requested_key) out.candidates.push_back(name);
  }
  if (exact) {
    out.kind = FoldMatch::Kind::Matched;
    out.name = std::string(requested);
  } else if (out.candidates.empty()) {
    out.kind = FoldMatch::Kind::NoMatch;
  } else if (out.candidates.size() == 1) {
    out.kind = FoldMatch::Kind::Matched;
    out.name = out.candidates.front();
  } else {
    out.kind = FoldMatch::Kind::Ambiguous;
    std::sort(out.candidates.begin(), out.candidates.end());
  }
  return out;
}

std::expected<FoldMatch, ToolError> path_listing_match(const std::filesystem::path& directory,
                                                       std::string_view requested) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    std::error_code error(errno, std::generic_category());
    if (error == std::errc::no_such_file_or_directory) return FoldMatch{.kind = FoldMatch::Kind::DirectoryMissing};
    return std::unexpected(listing_error(error));
  }
  std::vector<ListingEntry> listing;
  bool truncated = false;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        std::error_code error(errno, std::generic_category());
        if (listing.size() >= kFoldListingLimit) return std::unexpected(listing_error(error));
        listing.push_back(std::unexpected(error));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (listing.size() >= kFoldListingLimit) {
      truncated = true;
      break;
    }
    listing.emplace_back(std::string(name));
  }
  FoldMatch match = fold_match_names(requested, listing);
  if (match.kind == FoldMatch::Kind::ListingFailed) return std::unexpected(listing_error(match.error));
  if (truncated && !(match.kind == FoldMatch::Kind::Matched && match.name == requested)) {
    return FoldMatch{.kind = FoldMatch::Kind::NoMatch};
  }
  return match;
}

std::expected<FoldLookup, ToolError> fold_lookup_by_path(const std::filesystem::path& parent,
                                                         std::string_view requested, std::string_view display) {
  auto match = OW_TRY(path_listing_match(parent, requested));
  switch (match.kind) {
    case FoldMatch::Kind::DirectoryMissing:
      return std::unexpected(file_not_found_error(display, false, {}));
    case FoldMatch::Kind::Matched:
      return FoldLookup{.found = match.name};
    case FoldMatch::Kind::Ambiguous:
      return std::unexpected(file_not_found_error(display, true, match.candidates));
    case FoldMatch::Kind::NoMatch:
    case FoldMatch::Kind::ListingFailed: {
      std::string key = base::is_valid_utf8(requested) ? core::nfkc_case_fold_key(requested) : std::string();
      return FoldLookup{.nearest = nearest_names(match.all_names, key)};
    }
  }
  return FoldLookup{};
}

std::expected<FoldLookup, ToolError> fold_lookup_in_dir(int parent, std::string_view requested,
                                                        std::string_view display) {
  auto second = backend::open_entry(parent, ".", backend::kDirectoryStepFlags, 0);
  if (!second) return std::unexpected(backend::tool_error_from_io(second.error()));
  DIR* raw = ::fdopendir(second->get());
  if (raw == nullptr) return std::unexpected(backend::tool_error_from_io(std::error_code(errno, std::generic_category())));
  second->release();   // the stream owns it now
  std::unique_ptr<DIR, DirCloser> dir(raw);
  std::vector<ListingEntry> listing;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(backend::tool_error_from_io(std::error_code(errno, std::generic_category())));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (listing.size() >= kFoldListingLimit) return FoldLookup{};   // truncated: no match, no suggestions
    listing.emplace_back(std::string(name));
  }
  FoldMatch match = fold_match_names(requested, listing);
  switch (match.kind) {
    case FoldMatch::Kind::Matched:
      return FoldLookup{.found = match.name};
    case FoldMatch::Kind::Ambiguous:
      return std::unexpected(file_not_found_error(display, true, match.candidates));
    default: {
      std::string key = base::is_valid_utf8(requested) ? core::nfkc_case_fold_key(requested) : std::string();
      return FoldLookup{.nearest = nearest_names(match.all_names, key)};
    }
  }
}

std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t count = 0;
  while (i < a.size() && j < b.size()) {
    if (core::next_code_point(a, i) != core::next_code_point(b, j)) break;
    ++count;
  }
  return count;
}

std::vector<std::string> nearest_names(const std::vector<std::string>& names, std::string_view key,
                                       std::size_t limit) {
  struct Ranked {
    std::size_t shared;
    std::size_t length_gap;
    const std::string* name;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(names.size());
  for (const std::string& name : names) {
    std::string name_key = core::nfkc_case_fold_key(name);
    std::size_t gap = name_key.size() > key.size() ? name_key.size() - key.size() : key.size() - name_key.size();
    ranked.push_back({common_prefix_chars(name_key, key), gap, &name});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.shared != y.shared) return x.shared > y.shared;
    if (x.length_gap != y.length_gap) return x.length_gap < y.length_gap;
    return *x.name < *y.name;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(*ranked[i].name);
  return out;
}

std::string escape_name_for_display(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t c = core::next_code_point(name, i);
    std::string piece;
    if (c == U' ' || (!core::is_control_code_point(c) && !base::is_unicode_whitespace(c))) {
      base::append_utf8(piece, c);
    } else if (c == U'\t') {
      piece = "\\t";
    } else if (c == U'\n') {
      piece = "\\n";
    } else if (c == U'\r') {
      piece = "\\r";
    } else if (c == 0) {
      piece = "\\0";
    } else if (is_printable_code_point(c)) {
      base::append_utf8(piece, c);
    } else {
      piece = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
    if (out.size() + piece.size() >= 158) {
      out += "...";
      break;
    }
    out += piece;
  }
  return out;
}

ToolError file_not_found_error(std::string_view display, bool parent_exists, const std::vector<std::string>& names) {
  ToolError::FileNotFoundPath error{.path = std::string(display), .parent_exists = parent_exists, .nearest = {}};
  for (std::size_t i = 0; i < names.size() && i < kNearestNameLimit; ++i) {
    error.nearest.push_back(escape_name_for_display(names[i]));
  }
  return ToolError{std::move(error)};
}

}  // namespace ow::daemon::project_fs
