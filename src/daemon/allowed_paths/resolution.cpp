#include "daemon/allowed_paths/resolution.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/fold_match.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::allowed_paths {

namespace fs = std::filesystem;
using core::ToolError;

namespace {

std::string display_of(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool denied(int code) { return code == EACCES || code == EPERM; }

std::expected<struct stat, int> link_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<fs::path, ToolError> canonical_or_denied(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  return canonical;
}

// The entry of the folded-name lookup, which must exist as itself and not be a link.
std::expected<fs::path, ToolError> matched_entry(const fs::path& parent, const std::string& name) {
  fs::path candidate = parent / name;
  auto st = link_status(candidate);
  if (!st) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  if (S_ISLNK(st->st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  return canonical_or_denied(candidate);
}

std::expected<fs::path, ToolError> missing_file_diagnostic(const fs::path& path) {
  const std::string display = display_of(path);
  if (!path.has_relative_path()) return std::unexpected(project_fs::file_not_found_error(display, false, {}));
  if (link_status(path)) return std::unexpected(ToolError{ToolError::FileNotFound{}});   // a dangling link
  if (!path.has_filename()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().native();
  auto match = OW_TRY(project_fs::path_listing_match(parent, name));
  switch (match.kind) {
    case project_fs::FoldMatch::Kind::DirectoryMissing:
      return std::unexpected(project_fs::file_not_found_error(display, false, {}));
    case project_fs::FoldMatch::Kind::Matched:
      return matched_entry(parent, match.name);
    case project_fs::FoldMatch::Kind::Ambiguous:
      return std::unexpected(project_fs::file_not_found_error(display, true, match.candidates));
    case project_fs::FoldMatch::Kind::NoMatch:
    case project_fs::FoldMatch::Kind::ListingFailed:
      break;
  }
  const std::string key = base::is_valid_utf8(name) ? core::nfkc_case_fold_key(name) : std::string();
  return std::unexpected(
      project_fs::file_not_found_error(display, true, project_fs::nearest_names(match.all_names, key)));
}

// A target below directories that do not exist yet: the rest must be plain names.
std::expected<WritableTarget, ToolError> below_missing_directories(const fs::path& walked,
                                                                   const std::vector<fs::path>& parts,
                                                                   std::size_t from) {
  fs::path rest;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") return std::unexpected(ToolError{ToolError::PathTraversal{}});
    rest /= parts[i];
  }
  return WritableTarget{walked / rest, walked, rest};
}

}  // namespace

ToolError denied_or_not_found(int code) {
  if (denied(code)) return ToolError{ToolError::PermissionDenied{}};
  return ToolError{ToolError::FileNotFound{}};
}

fs::path join_normalized(const fs::path& working_directory, const fs::path& relative) {
  return project_fs::normalize_lexically_under(working_directory / relative);
}

std::expected<fs::path, ToolError> resolve_existing_entry(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (!error) return canonical;
  if (error.value() != ENOENT) return std::unexpected(denied_or_not_found(error.value()));
  return missing_file_diagnostic(path);
}

std::expected<void, ToolError> require_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(denied_or_not_found(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return {};
}

std::expected<fs::path, ToolError> resolve_existing_regular(const fs::path& path) {
  auto resolved = resolve_existing_entry(path);
  if (!resolved) return resolved;
  OW_TRY(require_regular_file(*resolved));
  return resolved;
}

std::expected<fs::path, ToolError> resolve_existing_file_or_dir(const fs::path& path) {
  auto resolved = resolve_existing_entry(path);
  if (!resolved) return resolved;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(denied_or_not_found(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return resolved;
}

std::expected<fs::path, ToolError> resolve_rename_source(const fs::path& path) {
  auto st = link_status(path);
  if (!st) return std::unexpected(denied_or_not_found(st.error()));
  if (S_ISLNK(st->st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  return resolve_existing_regular(path);
}

std::expected<WritableTarget, ToolError> resolve_writable_target(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part);
  }
  fs::path walked = path.root_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::unexpected(ToolError{ToolError::PathTraversal{}});
    if (parts[i] == ".") continue;
    const bool final = i + 1 == parts.size();
    fs::path candidate = walked / parts[i];
    auto st = link_status(candidate);
    if (st) {
      if (final && S_ISLNK(st->st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
      auto canonical = OW_TRY(canonical_or_denied(candidate));
      walked = std::move(canonical);
      continue;
    }
    if (st.error() != ENOENT) return std::unexpected(denied_or_not_found(st.error()));
    if (!final) return below_missing_directories(walked, parts, i);
    const std::string name = parts[i].native();
    auto match = project_fs::path_listing_match(walked, name);
    if (!match || match->kind == project_fs::FoldMatch::Kind::DirectoryMissing) {
      return std::unexpected(project_fs::file_not_found_error(display_of(path), false, {}));
    }
    if (match->kind == project_fs::FoldMatch::Kind::Ambiguous) {
      return std::unexpected(project_fs::file_not_found_error(display_of(path), true, match->candidates));
    }
    if (match->kind != project_fs::FoldMatch::Kind::Matched) {
      walked /= name;   // a new file
      continue;
    }
    // The fold match names the entry actually written: the caller judges that spelling.
    auto matched = link_status(walked / match->name);
    if (!matched) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    if (S_ISLNK(matched->st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    walked /= match->name;
  }
  struct stat st {};
  if (::lstat(walked.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  auto split = OW_TRY(split_parent_name(walked));
  return WritableTarget{std::move(walked), std::move(split.parent), std::move(split.name)};
}

std::expected<ParentAndName, ToolError> split_parent_name(const fs::path& path) {
  if (!path.has_relative_path() || !path.has_filename() || !path.has_parent_path()) {
    return std::unexpected(ToolError{ToolError::InvalidInput{}});
  }
  return ParentAndName{path.parent_path(), path.filename()};
}

}  // namespace ow::daemon::allowed_paths
