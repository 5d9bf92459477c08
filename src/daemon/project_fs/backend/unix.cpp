#include "daemon/project_fs/backend/unix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/backend/unix_internal.hpp"
#include "daemon/project_fs/fold_match.hpp"

namespace ow::daemon::project_fs::backend {

namespace fs = std::filesystem;
using core::ToolError;

namespace detail {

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

std::expected<base::UniqueFd, std::error_code> DescentCursor::take() {
  if (owned_.valid()) return std::move(owned_);
  return duplicate(base_);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace detail

using namespace detail;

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

ToolError tool_error_from_write_open(const std::error_code& error) {
  if (error.value() == ENXIO) return ToolError{ToolError::InvalidInput{}};
  return tool_error_from_io(error);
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

std::expected<void, ToolError> make_dir_entry(int directory, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  std::string terminated(name);
  if (::mkdirat(directory, terminated.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(tool_error_from_io(last_error()));
  }
  return {};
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

std::expected<base::UniqueFd, std::error_code> open_dir_beneath(int directory, const fs::path& relative) {
  DescentCursor current(directory);
  for (const fs::path& part : components_of(relative)) {
    if (!is_normal_component(part)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto next = OW_TRY(open_dir_entry(current.get(), part.native()));
    current.advance(std::move(next));
  }
  return current.take();
}

std::expected<base::UniqueFd, ToolError> open_canonical_dir_beneath(int ancestor, const fs::path& ancestor_path,
                                                                    const fs::path& target) {
  if (!starts_with_components(target, ancestor_path)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  DescentCursor current(ancestor);
  std::vector<fs::path> ancestor_parts = components_of(ancestor_path);
  std::vector<fs::path> target_parts = components_of(target);
  for (std::size_t i = ancestor_parts.size(); i < target_parts.size(); ++i) {
    if (!is_normal_component(target_parts[i])) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    auto next = open_dir_entry(current.get(), target_parts[i].native());
    if (!next) return std::unexpected(tool_error_from_io(next.error()));
    current.advance(std::move(*next));
  }
  auto reached = current.take();
  if (!reached) return std::unexpected(tool_error_from_io(reached.error()));
  return std::move(*reached);
}

std::expected<RootDescent, ToolError> open_parent_within_root_keeping_root(const RootPath& root,
                                                                           const fs::path& relative,
                                                                           MissingDirectories missing) {
  auto canonical_root = OW_TRY(canonical_or_denied(root.path));
  // The caller judged this very text; a different answer now means a component was swapped.
  if (root.must_be_canonical && canonical_root.native() != root.path.native()) {
    return std::unexpected(ToolError{ToolError::PathTraversal{}});
  }
  base::UniqueFd root_handle;
  {
    auto slash = open_entry(AT_FDCWD, "/", kDirectoryStepFlags, 0);
    if (!slash) return std::unexpected(tool_error_from_io(slash.error()));
    auto opened = OW_TRY(open_canonical_dir_beneath(slash->get(), "/", canonical_root));
    root_handle = std::move(opened);
  }

  std::vector<fs::path> parts = components_of(relative);
  if (parts.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  for (const fs::path& part : parts) {
    if (!is_normal_component(part)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  }
  DescentCursor current(root_handle.get());
  fs::path resolved = canonical_root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i].native();
    auto next = open_dir_entry(current.get(), name);
    if (next) {
      current.advance(std::move(*next));
      resolved /= parts[i];
      continue;
    }
    const int code = next.error().value();
    if (code == ENOTDIR || code == ELOOP) {
      // A link (or a non-directory): follow it only when its canonical target stays inside,
      // and then only along the canonical path from the root handle, never through a link.
      auto target = OW_TRY(canonical_or_denied(resolved / parts[i]));
      if (!starts_with_components(target, canonical_root)) {
        return std::unexpected(ToolError{ToolError::PathTraversal{}});
      }
      auto reopened = OW_TRY(open_canonical_dir_beneath(root_handle.get(), canonical_root, target));
      current.advance(std::move(reopened));
      resolved = target;
      continue;
    }
    if (missing == MissingDirectories::refuse || code != ENOENT) {
      return std::unexpected(tool_error_from_io(next.error()));
    }
    OW_TRY(make_dir_entry(current.get(), name));
    auto created = open_dir_entry(current.get(), name);
    if (!created) return std::unexpected(tool_error_from_io(created.error()));
    current.advance(std::move(*created));
    resolved /= parts[i];
  }
  auto parent = current.take();
  if (!parent) return std::unexpected(tool_error_from_io(parent.error()));
  return RootDescent{std::move(root_handle), std::move(*parent), parts.back().native(), std::move(canonical_root),
                     std::move(resolved)};
}

std::expected<ParentWithinRoot, ToolError> open_parent_within_root(const RootPath& root, const fs::path& relative,
                                                                   MissingDirectories missing) {
  auto descent = OW_TRY(open_parent_within_root_keeping_root(root, relative, missing));
  return ParentWithinRoot{std::move(descent.parent), std::move(descent.final_name),
                          std::move(descent.resolved_parent)};
}

std::expected<ParentInDir, ToolError> open_parent_in_dir(int directory, const fs::path& relative,
                                                         MissingDirectories missing) {
  std::vector<fs::path> parts = components_of(relative);
  if (parts.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  for (const fs::path& part : parts) {
    if (!is_normal_component(part)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  }
  DescentCursor current(directory);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& name = parts[i].native();
    auto next = open_dir_entry(current.get(), name);
    if (!next) {
      if (missing == MissingDirectories::refuse || next.error().value() != ENOENT) {
        return std::unexpected(tool_error_from_io(next.error()));
      }
      OW_TRY(make_dir_entry(current.get(), name));
      next = open_dir_entry(current.get(), name);
      if (!next) return std::unexpected(tool_error_from_io(next.error()));
    }
    current.advance(std::move(*next));
  }
  auto parent = current.take();
  if (!parent) return std::unexpected(tool_error_from_io(parent.error()));
  return ParentInDir{std::move(*parent), parts.back().native()};
}

std::expected<void, ToolError> check_no_symlink_in_dir(int directory, const fs::path& relative) {
  DescentCursor current(directory);
  std::vector<fs::path> parts = components_of(relative);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_normal_component(parts[i])) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    const std::string& name = parts[i].native();
    auto st = stat_entry_no_follow(current.get(), name);
    if (!st) {
      if (st.error().value() == ENOENT) return {};   // the rest does not exist yet
      return std::unexpected(tool_error_from_io(st.error()));
    }
    if (S_ISLNK(st->st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    if (i + 1 < parts.size()) {
      auto next = open_dir_entry(current.get(), name);
      if (!next) return std::unexpected(tool_error_from_io(next.error()));
      current.advance(std::move(*next));
    }
  }
  return {};
}

namespace {

// The exact name, else the one entry `lookup` finds for it.
template <class Lookup>
std::expected<OpenedEntry, ToolError> open_with_fold(int parent, std::string_view name, std::string_view display,
                                                     int flags, const Lookup& lookup) {
  auto opened = open_entry(parent, name, flags, 0);
  if (opened) return OpenedEntry{std::move(*opened), std::string(name)};
  if (opened.error().value() != ENOENT) return std::unexpected(tool_error_from_io(opened.error()));
  std::expected<FoldLookup, ToolError> found = lookup();
  if (!found) return std::unexpected(found.error());
  if (!found->found) return std::unexpected(file_not_found_error(display, true, found->nearest));
  auto again = open_entry(parent, *found->found, flags, 0);
  if (!again) return std::unexpected(tool_error_from_io(again.error()));
  return OpenedEntry{std::move(*again), *found->found};
}

}  // namespace

std::expected<OpenedEntry, ToolError> open_existing_with_fold(int parent, const fs::path& resolved_parent,
                                                              std::string_view name, std::string_view display,
                                                              int flags) {
  return open_with_fold(parent, name, display, flags,
                        [&] { return fold_lookup_by_path(resolved_parent, name, display); });
}

std::expected<OpenedEntry, ToolError> open_existing_with_fold_in_dir(int parent, std::string_view name,
                                                                     std::string_view display) {
  return open_with_fold(parent, name, display, kProbeFlags, [&] { return fold_lookup_in_dir(parent, name, display); });
}

RootPath RootPath::canonical(std::filesystem::path resolved) {
  RootPath root(resolved);
  root.must_be_canonical = true;
  return root;
}

}  // namespace ow::daemon::project_fs::backend
