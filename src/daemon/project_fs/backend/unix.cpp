#include "daemon/project_fs/backend/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/utf8.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/fold_match.hpp"

namespace ow::daemon::project_fs::backend {

namespace fs = std::filesystem;
using core::ToolError;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<base::UniqueFd, std::error_code> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return base::UniqueFd(copy);
}

bool is_normal_component(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text != "/";
}

std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& component : path) {
    if (!component.empty()) out.push_back(component);
  }
  return out;
}

std::expected<fs::path, ToolError> canonical_or_denied(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  return canonical;
}

}  // namespace

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;   // a trailing separator of the prefix
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

ToolError tool_error_from_io(const std::error_code& error) {
  switch (error.value()) {
    case EXDEV:
      return ToolError{ToolError::Unavailable{"operation cannot cross filesystem boundaries"}};
    case ENOTDIR:
    case ELOOP:
      return ToolError{ToolError::PathTraversal{}};
    case ENOENT:
      return ToolError{ToolError::FileNotFound{}};
    case EINVAL:
      return ToolError{ToolError::InvalidInput{}};
    default:
      return ToolError{ToolError::PermissionDenied{}};
  }
}

std::expected<base::UniqueFd, std::error_code> open_entry(int directory, std::string_view name, int flags,
                                                          mode_t mode) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string terminated(name);
  int fd = ::openat(directory, terminated.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(last_error());
  return base::UniqueFd(fd);
}

std::expected<base::UniqueFd, std::error_code> open_dir_entry(int directory, std::string_view name) {
  return open_entry(directory, name, kDirectoryStepFlags, 0);
}

std::expected<struct stat, std::error_code> stat_entry_no_follow(int directory, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string terminated(name);
  struct stat st {};
  if (::fstatat(directory, terminated.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<void, ToolError> require_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(tool_error_from_io(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  return {};
}

std::expected<base::UniqueFd, ToolError> open_canonical_dir_beneath(int ancestor, const fs::path& ancestor_path,
                                                                    const fs::path& target) {
  if (!starts_with_components(target, ancestor_path)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  auto current = duplicate(ancestor);
  if (!current) return std::unexpected(tool_error_from_io(current.error()));
  std::vector<fs::path> ancestor_parts = components_of(ancestor_path);
  std::vector<fs::path> target_parts = components_of(target);
  for (std::size_t i = ancestor_parts.size(); i < target_parts.size(); ++i) {
    if (!is_normal_component(target_parts[i])) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    auto next = open_dir_entry(current->get(), target_parts[i].native());
    if (!next) return std::unexpected(tool_error_from_io(next.error()));
    *current = std::move(*next);
  }
  return std::move(*current);
}

std::expected<ParentWithinRoot, ToolError> open_parent_within_root(const fs::path& root, const fs::path& relative) {
  auto canonical_root = canonical_or_denied(root);
  if (!canonical_root) return std::unexpected(canonical_root.error());
  base::UniqueFd slash;
  {
    auto opened = open_entry(AT_FDCWD, "/", kDirectoryStepFlags, 0);
    if (!opened) return std::unexpected(tool_error_from_io(opened.error()));
    slash = std::move(*opened);
  }
  auto root_handle = open_canonical_dir_beneath(slash.get(), "/", *canonical_root);
  if (!root_handle) return std::unexpected(root_handle.error());
  slash = base::UniqueFd();

  auto current = duplicate(root_handle->get());
  if (!current) return std::unexpected(tool_error_from_io(current.error()));
  fs::path resolved = *canonical_root;
  std::vector<fs::path> parts = components_of(relative);
  if (parts.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  for (const fs::path& part : parts) {
    if (!is_normal_component(part)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_dir_entry(current->get(), parts[i].native());
    if (next) {
      *current = std::move(*next);
      resolved /= parts[i];
      continue;
    }
    const int code = next.error().value();
    if (code != ENOTDIR && code != ELOOP) return std::unexpected(tool_error_from_io(next.error()));
    // A link (or a non-directory): follow it only when its canonical target stays inside.
    auto target = canonical_or_denied(resolved / parts[i]);
    if (!target) return std::unexpected(target.error());
    if (!starts_with_components(*target, *canonical_root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    auto reopened = open_canonical_dir_beneath(root_handle->get(), *canonical_root, *target);
    if (!reopened) return std::unexpected(reopened.error());
    *current = std::move(*reopened);
    resolved = *target;
  }
  return ParentWithinRoot{std::move(*current), parts.back().native(), std::move(resolved)};
}

std::expected<OpenedEntry, ToolError> open_existing_with_fold(int parent, const fs::path& resolved_parent,
                                                              std::string_view name, std::string_view display,
                                                              int flags) {
  auto opened = open_entry(parent, name, flags, 0);
  if (opened) return OpenedEntry{std::move(*opened), std::string(name)};
  if (opened.error().value() != ENOENT) return std::unexpected(tool_error_from_io(opened.error()));
  auto lookup = fold_lookup_by_path(resolved_parent, name, display);
  if (!lookup) return std::unexpected(lookup.error());
  if (!lookup->found) return std::unexpected(file_not_found_error(display, true, lookup->nearest));
  auto again = open_entry(parent, *lookup->found, flags, 0);
  if (!again) return std::unexpected(tool_error_from_io(again.error()));
  return OpenedEntry{std::move(*again), *lookup->found};
}

std::expected<fs::path, ToolError> resolve_beneath(const fs::path& root, const fs::path& relative) {
  auto canonical_root = canonical_or_denied(root);
  if (!canonical_root) return std::unexpected(canonical_root.error());
  const std::string display = base::utf8_lossy(relative.native());
  fs::path current = *canonical_root;
  std::vector<fs::path> parts = components_of(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_normal_component(parts[i])) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    fs::path candidate = current / parts[i];
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
      auto canonical = canonical_or_denied(candidate);
      if (!canonical) return std::unexpected(canonical.error());
      if (!starts_with_components(*canonical, *canonical_root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
      current = std::move(*canonical);
      continue;
    }
    if (errno != ENOENT) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    if (i + 1 < parts.size()) return std::unexpected(file_not_found_error(display, true, {}));
    auto match = path_listing_match(current, parts[i].native());
    if (!match) return std::unexpected(match.error());
    switch (match->kind) {
      case FoldMatch::Kind::DirectoryMissing:
        return std::unexpected(file_not_found_error(display, false, {}));
      case FoldMatch::Kind::Ambiguous:
        return std::unexpected(file_not_found_error(display, true, match->candidates));
      case FoldMatch::Kind::NoMatch:
      case FoldMatch::Kind::ListingFailed: {
        const std::string key = core::nfkc_case_fold_key(base::utf8_lossy(parts[i].native()));
        return std::unexpected(file_not_found_error(display, true, nearest_names(match->all_names, key)));
      }
      case FoldMatch::Kind::Matched:
        break;
    }
    fs::path matched = current / match->name;
    if (::lstat(matched.c_str(), &st) != 0) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    if (S_ISLNK(st.st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    auto canonical = canonical_or_denied(matched);
    if (!canonical) return std::unexpected(canonical.error());
    if (!starts_with_components(*canonical, *canonical_root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    current = std::move(*canonical);
  }
  if (!starts_with_components(current, *canonical_root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  return current;
}

}  // namespace ow::daemon::project_fs::backend
