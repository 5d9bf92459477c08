// The file operations of the POSIX backend, built on the descents of unix.cpp: the final
// component is always opened with O_NOFOLLOW, so a link as the target of an open, a write or
// an unlink fails with PathTraversal; only remove_entry_no_follow_beneath removes a link.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/ref_converter.hpp"
#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/backend/unix_internal.hpp"
#include "daemon/project_fs/fold_match.hpp"

namespace ow::daemon::project_fs::backend {

namespace fs = std::filesystem;
using core::ToolError;
using namespace detail;

namespace {

constexpr std::string_view kUnixFileOpsLogTarget = "ostrawind_daemon::project_fs::backend::unix";

// O_NONBLOCK on every write open: a FIFO without a reader fails with ENXIO instead of stalling
// the thread, and nothing is truncated before the type check.
constexpr int kOverwriteFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateExclusiveFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::string lossy(const fs::path& path) { return base::utf8_lossy(path.native()); }

// Truncation only after the type check leaves FIFOs, devices and directories untouched.
std::expected<void, ToolError> require_regular_then_truncate(int fd) {
  if (auto regular = require_regular_file(fd); !regular) return regular;
  if (::ftruncate(fd, 0) != 0) return std::unexpected(tool_error_from_io(last_error()));
  return {};
}

std::expected<void, ToolError> unlink_name(int parent, const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  if (::unlinkat(parent, name.c_str(), 0) != 0) return std::unexpected(tool_error_from_io(last_error()));
  return {};
}

// An existing name that is not a regular file refuses the rename; a missing one is the
// normal case.
std::expected<void, ToolError> probe_rename_destination(int parent, const std::string& name) {
  auto opened = open_entry(parent, name, kProbeFlags, 0);
  if (!opened) {
    if (opened.error().value() == ENOENT) return {};
    return std::unexpected(tool_error_from_io(opened.error()));
  }
  return require_regular_file(opened->get());
}

std::string_view rollback_of_new_name(int source_parent, const std::string& source_name, int destination_parent,
                                      const std::string& destination_name) {
  auto source = stat_entry_no_follow(source_parent, source_name);
  auto destination = stat_entry_no_follow(destination_parent, destination_name);
  if (!source || !destination) return "skipped-stat-failed";
  // Only a name that still is our own link is removed, never a file someone else put there.
  if (!same_file(*source, *destination)) return "skipped-inode-mismatch";
  return ::unlinkat(destination_parent, destination_name.c_str(), 0) == 0 ? "ok" : "failed";
}

// A rename that never replaces an existing destination: linkat fails atomically with EEXIST.
std::expected<void, ToolError> link_then_unlink_rename(int source_parent, const std::string& source_name,
                                                       int destination_parent, const std::string& destination_name,
                                                       const std::string& source_path,
                                                       const std::string& destination_path, bool strict) {
  if (source_name.find('\0') != std::string::npos || destination_name.find('\0') != std::string::npos) {
    return std::unexpected(ToolError{ToolError::InvalidInput{}});
  }
  if (::linkat(source_parent, source_name.c_str(), destination_parent, destination_name.c_str(), 0) == 0) {
    if (::unlinkat(source_parent, source_name.c_str(), 0) == 0) return {};
    std::error_code unlink_error = last_error();
    std::string_view rollback = rollback_of_new_name(source_parent, source_name, destination_parent, destination_name);
    OW_LOG_WARN(kUnixFileOpsLogTarget,
                "removing the rename source failed after the destination link was created; attempted rollback of "
                "the new name",
                {"source", source_path}, {"destination", destination_path}, {"rollback", rollback});
    return std::unexpected(tool_error_from_io(unlink_error));
  }
  const int code = errno;
  if (code == EEXIST) return std::unexpected(ToolError{ToolError::DestinationExists{destination_path}});
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP) {
    return std::unexpected(tool_error_from_io({code, std::generic_category()}));
  }
  if (strict) {
    return std::unexpected(ToolError{ToolError::Unavailable{
        "atomic no-replace rename onto " + destination_path +
        " is unavailable on this filesystem; refusing a rename that could replace the destination"}});
  }
  OW_LOG_WARN(kUnixFileOpsLogTarget,
              "linkat rejected the no-replace rename (filesystem without hardlink support); falling back to a "
              "probe-guarded renameat",
              {"destination", destination_path});
  auto probe = open_entry(destination_parent, destination_name, kProbeFlags, 0);
  if (probe) {
    struct stat st {};
    if (::fstat(probe->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      return std::unexpected(ToolError{ToolError::DestinationExists{destination_path}});
    }
  } else if (probe.error().value() != ENOENT) {
    return std::unexpected(tool_error_from_io(probe.error()));
  }
  if (::renameat(source_parent, source_name.c_str(), destination_parent, destination_name.c_str()) != 0) {
    return std::unexpected(tool_error_from_io(last_error()));
  }
  return {};
}

std::expected<void, ToolError> rename_within_roots(const RootPath& source_root, const fs::path& source,
                                                   const RootPath& destination_root, const fs::path& destination,
                                                   bool strict) {
  auto from = OW_TRY(open_parent_within_root(source_root, source));
  {
    // The source must be named exactly: no fold matching for what is about to move.
    auto opened = open_entry(from.parent.get(), from.final_name, kProbeFlags, 0);
    if (!opened) return std::unexpected(tool_error_from_io(opened.error()));
    if (auto regular = require_regular_file(opened->get()); !regular) return regular;
  }
  auto to = OW_TRY(open_parent_within_root(destination_root, destination));
  if (auto probe = probe_rename_destination(to.parent.get(), to.final_name); !probe) return probe;
  return link_then_unlink_rename(from.parent.get(), from.final_name, to.parent.get(), to.final_name,
                                 lossy(source_root.path / source), lossy(destination_root.path / destination),
                                 strict);
}

std::expected<fs::path, ToolError> append_lexical_rest(fs::path current, const std::vector<fs::path>& parts,
                                                       std::size_t from) {
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!is_normal_component(parts[i])) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    current /= parts[i];
  }
  return current;
}

// One body for both resolutions; `writable` lets missing components be appended lexically.
std::expected<fs::path, ToolError> resolve_within(const fs::path& root, const fs::path& relative, bool writable) {
  auto canonical_root = OW_TRY(canonical_or_denied(root));
  const std::string display = lossy(relative);
  fs::path current = canonical_root;
  std::vector<fs::path> parts = components_of(relative);
  auto inside_root = [&](const fs::path& candidate) -> std::expected<fs::path, ToolError> {
    auto canonical = OW_TRY(canonical_or_denied(candidate));
    if (!starts_with_components(canonical, canonical_root)) {
      return std::unexpected(ToolError{ToolError::PathTraversal{}});
    }
    return canonical;
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!is_normal_component(parts[i])) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    fs::path candidate = current / parts[i];
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
      auto inside = OW_TRY(inside_root(candidate));
      current = std::move(inside);
      continue;
    }
    if (errno != ENOENT) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
    if (i + 1 < parts.size()) {
      if (writable) return append_lexical_rest(std::move(current), parts, i);
      return std::unexpected(file_not_found_error(display, true, {}));
    }
    auto match = OW_TRY(path_listing_match(current, parts[i].native()));
    switch (match.kind) {
      case FoldMatch::Kind::DirectoryMissing:
        if (writable) return append_lexical_rest(std::move(current), parts, i);
        return std::unexpected(file_not_found_error(display, false, {}));
      case FoldMatch::Kind::Ambiguous:
        return std::unexpected(file_not_found_error(display, true, match.candidates));
      case FoldMatch::Kind::NoMatch:
      case FoldMatch::Kind::ListingFailed: {
        if (writable) return append_lexical_rest(std::move(current), parts, i);
        const std::string key = core::nfkc_case_fold_key(base::utf8_lossy(parts[i].native()));
        return std::unexpected(file_not_found_error(display, true, nearest_names(match.all_names, key)));
      }
      case FoldMatch::Kind::Matched:
        break;
    }
    fs::path matched = current / match.name;
    if (::lstat(matched.c_str(), &st) != 0) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    if (S_ISLNK(st.st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    auto inside = OW_TRY(inside_root(matched));
    current = std::move(inside);
  }
  if (!starts_with_components(current, canonical_root)) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  return current;
}

}  // namespace

// ---- Root-path family ----

std::expected<void, ToolError> write_whole_content(int fd, std::span<const std::uint8_t> content) {
  if (!base::write_all(fd, content, {})) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  return {};
}

std::expected<std::string, ToolError> write_atomically_within_root(const RootPath& root, const fs::path& relative,
                                                                  std::span<const std::uint8_t> content, mode_t mode) {
  auto descent = OW_TRY(open_parent_within_root(root, relative, MissingDirectories::create));
  const int parent = descent.parent.get();
  std::string name = descent.final_name;
  // Opened for writing but not truncated: the refusals of an in-place write (a final link, a
  // file the user may not write, a FIFO without a reader) hold for the replacement too.
  auto probe = open_entry(parent, name, kOverwriteFlags, 0);
  if (!probe && probe.error().value() == ENOENT) {
    auto lookup = OW_TRY(fold_lookup_by_path(descent.resolved_parent, name, lossy(relative)));
    if (lookup.found) {
      name = *lookup.found;
      probe = open_entry(parent, name, kOverwriteFlags, 0);
    }
  }
  base::AtomicMode atomic{mode, false};
  if (probe) {
    struct stat st {};
    if (::fstat(probe->get(), &st) != 0) return std::unexpected(tool_error_from_io(last_error()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    // The replacement keeps the permission bits (an executable script stays executable); the
    // set-id bits go, as a plain write by a non-root user clears them too.
    atomic = {static_cast<mode_t>(st.st_mode & 0777), true};
  } else if (probe.error().value() != ENOENT) {
    return std::unexpected(tool_error_from_write_open(probe.error()));
  }
  probe = base::UniqueFd();
  if (auto written = base::write_file_atomic_at(parent, descent.resolved_parent, name, content, atomic); !written) {
    return std::unexpected(tool_error_from_io(written.error().code()));
  }
  return name;
}

std::expected<base::UniqueFd, ToolError> create_exclusive_within_root(const RootPath& root, const fs::path& relative,
                                                                      mode_t mode) {
  auto descent = OW_TRY(open_parent_within_root(root, relative, MissingDirectories::create));
  auto created = open_entry(descent.parent.get(), descent.final_name, kCreateExclusiveFlags, mode);
  if (!created) {
    if (created.error().value() == EEXIST) {
      return std::unexpected(ToolError{ToolError::DestinationExists{lossy(root.path / relative)}});
    }
    return std::unexpected(tool_error_from_io(created.error()));
  }
  return std::move(*created);
}

std::expected<void, ToolError> create_new_file_beneath(const RootPath& root, const fs::path& relative,
                                                       std::span<const std::uint8_t> content, bool refuse_non_empty) {
  auto descent = OW_TRY(open_parent_within_root(root, relative, MissingDirectories::create));
  if (refuse_non_empty) {
    auto listing = duplicate(descent.parent.get());
    if (!listing) return std::unexpected(tool_error_from_io(listing.error()));
    DIR* raw = ::fdopendir(listing->get());
    if (raw == nullptr) return std::unexpected(tool_error_from_io(last_error()));
    listing->release();   // the stream owns it now
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path parent = relative.parent_path();
      return std::unexpected(ToolError{ToolError::Unavailable{"refusing to scaffold into non-empty directory " +
                                                              (parent.empty() ? std::string(".") : lossy(parent))}});
    }
  }
  auto created = open_entry(descent.parent.get(), descent.final_name, kCreateExclusiveFlags, 0666);
  if (!created) {
    if (created.error().value() == EEXIST) return std::unexpected(ToolError{ToolError::DestinationExists{lossy(relative)}});
    return std::unexpected(tool_error_from_io(created.error()));
  }
  return write_whole_content(created->get(), content);
}

std::expected<base::UniqueFd, ToolError> open_existing_file_beneath(const RootPath& root, const fs::path& relative) {
  auto descent = OW_TRY(open_parent_within_root(root, relative));
  // Non-blocking (not as a plain read open would be) so that a FIFO without a writer cannot
  // stall the daemon; the caller looks at the type.
  auto opened = OW_TRY(open_existing_with_fold(descent.parent.get(), descent.resolved_parent, descent.final_name,
                                        lossy(relative), kProbeFlags));
  return std::move(opened.fd);
}

std::expected<base::UniqueFd, ToolError> open_existing_regular_file_beneath(const RootPath& root,
                                                                            const fs::path& relative) {
  auto fd = open_existing_file_beneath(root, relative);
  if (!fd) return fd;
  OW_TRY(require_regular_file(fd->get()));
  return fd;
}

std::expected<void, ToolError> unlink_beneath(const RootPath& root, const fs::path& relative) {
  auto descent = OW_TRY(open_parent_within_root(root, relative));
  auto opened = OW_TRY(open_existing_with_fold(descent.parent.get(), descent.resolved_parent, descent.final_name,
                                        lossy(relative), kProbeFlags));
  if (auto regular = require_regular_file(opened.fd.get()); !regular) return regular;
  opened.fd = base::UniqueFd();
  return unlink_name(descent.parent.get(), opened.name);
}

std::expected<void, ToolError> remove_entry_no_follow_beneath(const RootPath& root, const fs::path& relative,
                                                              const RemovalCheck& check) {
  auto descent = OW_TRY(open_parent_within_root_keeping_root(root, relative, MissingDirectories::refuse));
  const int parent = descent.parent.get();
  std::string name = descent.final_name;
  auto st = stat_entry_no_follow(parent, name);
  if (!st) {
    if (st.error().value() != ENOENT) return std::unexpected(tool_error_from_io(st.error()));
    auto lookup = OW_TRY(fold_lookup_in_dir(parent, name, lossy(relative)));
    if (!lookup.found) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    name = *lookup.found;
    st = stat_entry_no_follow(parent, name);
    if (!st) return std::unexpected(tool_error_from_io(st.error()));
  }
  if (S_ISDIR(st->st_mode)) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  if (!starts_with_components(descent.resolved_parent, descent.canonical_root)) {
    return std::unexpected(ToolError{ToolError::PathTraversal{}});
  }
  RemovalCandidate candidate{.root_handle = descent.root.get(),
                             .root_path = descent.canonical_root,
                             .parent_handle = parent,
                             .parent_path = descent.resolved_parent,
                             .relative_dir = descent.resolved_parent.lexically_relative(descent.canonical_root),
                             .entry_name = name};
  if (candidate.relative_dir == ".") candidate.relative_dir.clear();
  if (auto allowed = check(candidate); !allowed) return allowed;
  return unlink_name(parent, name);
}

std::expected<void, ToolError> rename_beneath(const RootPath& source_root, const fs::path& source,
                                              const RootPath& destination_root, const fs::path& destination) {
  return rename_within_roots(source_root, source, destination_root, destination, false);
}

std::expected<void, ToolError> rename_no_replace_beneath(const RootPath& source_root, const fs::path& source,
                                                         const RootPath& destination_root,
                                                         const fs::path& destination) {
  return rename_within_roots(source_root, source, destination_root, destination, true);
}

std::expected<fs::path, ToolError> resolve_beneath(const fs::path& root, const fs::path& relative) {
  return resolve_within(root, relative, false);
}

std::expected<fs::path, ToolError> resolve_writable_beneath(const fs::path& root, const fs::path& relative) {
  return resolve_within(root, relative, true);
}

// ---- Directory-handle family ----

std::expected<OpenedEntry, ToolError> open_beneath_for_write(int directory, const fs::path& relative, bool exclusive) {
  auto descent = OW_TRY(open_parent_in_dir(directory, relative, MissingDirectories::create));
  const int parent = descent.parent.get();
  OpenedEntry entry{.fd = {}, .name = descent.final_name};
  if (exclusive) {
    auto created = open_entry(parent, entry.name, kCreateExclusiveFlags, 0600);
    if (!created) {
      if (created.error().value() == EEXIST) return std::unexpected(ToolError{ToolError::DestinationExists{lossy(relative)}});
      return std::unexpected(tool_error_from_io(created.error()));
    }
    entry.fd = std::move(*created);
    return entry;
  }
  auto opened = open_entry(parent, entry.name, kOverwriteFlags, 0);
  if (!opened) {
    if (opened.error().value() != ENOENT) return std::unexpected(tool_error_from_write_open(opened.error()));
    auto lookup = OW_TRY(fold_lookup_in_dir(parent, entry.name, lossy(relative)));
    if (lookup.found) {
      entry.name = *lookup.found;
      opened = open_entry(parent, entry.name, kOverwriteFlags, 0);
    } else {
      opened = open_entry(parent, entry.name, kCreateExclusiveFlags | O_NONBLOCK, 0600);
    }
    if (!opened) return std::unexpected(tool_error_from_write_open(opened.error()));
  }
  entry.fd = std::move(*opened);
  OW_TRY(require_regular_then_truncate(entry.fd.get()));
  return entry;
}

std::expected<base::UniqueFd, ToolError> open_existing_regular_file_in_dir(int directory, const fs::path& relative) {
  auto descent = OW_TRY(open_parent_in_dir(directory, relative, MissingDirectories::refuse));
  auto opened = OW_TRY(open_existing_with_fold_in_dir(descent.parent.get(), descent.final_name, lossy(relative)));
  OW_TRY(require_regular_file(opened.fd.get()));
  return std::move(opened.fd);
}

std::expected<void, ToolError> unlink_in_dir(int directory, const fs::path& relative) {
  auto descent = OW_TRY(open_parent_in_dir(directory, relative, MissingDirectories::refuse));
  auto opened = OW_TRY(open_existing_with_fold_in_dir(descent.parent.get(), descent.final_name, lossy(relative)));
  if (auto regular = require_regular_file(opened.fd.get()); !regular) return regular;
  opened.fd = base::UniqueFd();
  return unlink_name(descent.parent.get(), opened.name);
}

std::expected<void, ToolError> rename_in_dir(int directory, const fs::path& source, const fs::path& destination,
                                             bool strict) {
  auto from = OW_TRY(open_parent_in_dir(directory, source, MissingDirectories::refuse));
  auto opened = OW_TRY(open_existing_with_fold_in_dir(from.parent.get(), from.final_name, lossy(source)));
  if (auto regular = require_regular_file(opened.fd.get()); !regular) return regular;
  opened.fd = base::UniqueFd();
  auto to = OW_TRY(open_parent_in_dir(directory, destination, MissingDirectories::refuse));
  return link_then_unlink_rename(from.parent.get(), opened.name, to.parent.get(), to.final_name, lossy(source),
                                 lossy(destination), strict);
}

}  // namespace ow::daemon::project_fs::backend
