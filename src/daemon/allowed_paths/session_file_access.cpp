#include "daemon/allowed_paths/session_file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/project_fs.hpp"

namespace ow::daemon::allowed_paths {

namespace fs = std::filesystem;
namespace backend = project_fs::backend;
using core::ToolError;

namespace {

std::string display_of_session_file_access(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool is_traversal(const ToolError& error) { return std::holds_alternative<ToolError::PathTraversal>(error.v); }

fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> boxed(std::expected<base::UniqueFd, ToolError> fd) {
  if (!fd) return std::unexpected(fd.error());
  return core::ProjectFile::boxed(std::move(*fd));
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> open_from_parent(const ParentAndName& split) {
  return boxed(project_fs::open_existing_regular_file_from_parent(split.parent, split.name));
}

// Handles name the same directory: both readable, equal device and inode.
std::expected<void, ToolError> same_directory(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  if (sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  return {};
}

}  // namespace

SessionFileAccess::SessionFileAccess(fs::path project_root, fs::path working_directory, GrantMode mode,
                                     SharedAllowedPaths allowed, std::shared_ptr<CwdExternalCache> cache)
    : project_root_(std::move(project_root)),
      working_directory_(std::move(working_directory)),
      mode_(std::move(mode)),
      allowed_(std::move(allowed)),
      cache_(std::move(cache)) {}

SessionFileAccess::Routed SessionFileAccess::route_of(const std::string& text) {
  fs::path expanded(core::expand_home_prefix(text));
  if (expanded.is_absolute()) return {std::move(expanded), Route::absolute};
  return {std::move(expanded), cwd_is_external() ? Route::external : Route::project};
}

bool SessionFileAccess::cwd_is_external() const {
  if (cache_) {
    if (auto known = cache_->get(working_directory_)) return *known;
    const bool outside = !backend::starts_with_components(canonical_or_given(working_directory_), project_root_);
    cache_->set(working_directory_, outside);
    return outside;
  }
  return !backend::starts_with_components(canonical_or_given(working_directory_), canonical_or_given(project_root_));
}

ToolError SessionFileAccess::outside_scope_error(const fs::path& path) const {
  return ToolError{ToolError::PathOutsideSessionScope{display_of_session_file_access(path), display_of_session_file_access(project_root_)}};
}

std::expected<void, ToolError> SessionFileAccess::session_allows(AllowedPathAccess access, const fs::path& path) const {
  if (std::holds_alternative<AllPaths>(mode_)) return {};
  if (const auto* call = std::get_if<CallGrants>(&mode_); call && call->grants.allows(access, path)) return {};
  // A clone, so the lock is released before any file-system work.
  if (snapshot_allowed_paths(allowed_).allows(access, path)) return {};
  return std::unexpected(outside_scope_error(path));
}

std::expected<ParentAndName, ToolError> SessionFileAccess::granted_fallback(AllowedPathAccess access, bool no_follow,
                                                                            const fs::path& relative) {
  const fs::path joined = join_normalized(working_directory_, relative);
  auto resolved = OW_TRY(no_follow ? resolve_rename_source(joined) : resolve_existing_regular(joined));
  OW_TRY(session_allows(access, resolved));
  return split_parent_name(resolved);
}

std::expected<WritableTarget, ToolError> SessionFileAccess::granted_writable_fallback(const fs::path& relative) {
  auto target = resolve_writable_target(join_normalized(working_directory_, relative));
  if (!target) return target;
  OW_TRY(session_allows(AllowedPathAccess::Write, target->target));
  return target;
}

std::expected<fs::path, ToolError> SessionFileAccess::granted_existing_fallback(const fs::path& relative) {
  auto resolved = resolve_existing_file_or_dir(join_normalized(working_directory_, relative));
  if (!resolved) return resolved;
  OW_TRY(session_allows(AllowedPathAccess::Read, *resolved));
  return resolved;
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> SessionFileAccess::open_existing(const std::string& path,
                                                                                          AllowedPathAccess access) {
  Routed routed = route_of(path);
  switch (routed.route) {
    case Route::absolute: {
      auto resolved = OW_TRY(resolve_existing_regular(routed.path));
      OW_TRY(session_allows(access, resolved));
      auto split = OW_TRY(split_parent_name(resolved));
      return open_from_parent(split);
    }
    case Route::external: {
      auto resolved = OW_TRY(resolve_existing_file_or_dir(working_directory_ / routed.path));
      OW_TRY(require_regular_file(resolved));
      OW_TRY(session_allows(access, resolved));
      auto split = OW_TRY(split_parent_name(resolved));
      return open_from_parent(split);
    }
    case Route::project:
      break;
  }
  auto relative = project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, routed.path.native());
  auto opened = relative ? boxed(project_fs::open_existing_file(project_root_, *relative))
                         : std::unexpected(relative.error());
  if (opened || !is_traversal(opened.error())) return opened;
  auto split = OW_TRY(granted_fallback(access, false, routed.path));
  return open_from_parent(split);
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> SessionFileAccess::open_existing_file(
    const std::string& path) {
  return open_existing(path, AllowedPathAccess::Read);
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> SessionFileAccess::open_existing_file_for_update(
    const std::string& path) {
  return open_existing(path, AllowedPathAccess::ReadWrite);
}

std::expected<void, ToolError> SessionFileAccess::rename(const std::string& from, const std::string& to) {
  return rename_endpoints(from, to, false);
}

std::expected<void, ToolError> SessionFileAccess::rename_no_replace(const std::string& from, const std::string& to) {
  return rename_endpoints(from, to, true);
}

std::expected<void, ToolError> SessionFileAccess::rename_endpoints(const std::string& from, const std::string& to,
                                                                   bool no_replace) {
  const fs::path source(core::expand_home_prefix(from));
  const fs::path destination(core::expand_home_prefix(to));
  const bool external = cwd_is_external();

  std::expected<ParentAndName, ToolError> source_end;
  if (source.is_absolute() || external) {
    auto resolved = OW_TRY(resolve_rename_source(source.is_absolute() ? source : working_directory_ / source));
    if (auto allowed = session_allows(AllowedPathAccess::ReadWrite, resolved); !allowed) return allowed;
    source_end = split_parent_name(resolved);
  } else {
    auto relative = project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, source.native());
    auto located = relative ? project_fs::resolve_existing_path(project_root_, *relative)
                            : std::unexpected(relative.error());
    if (located) {
      if (auto regular = require_regular_file(*located); !regular) return regular;
      source_end = split_parent_name(*located);
    } else if (is_traversal(located.error())) {
      source_end = granted_fallback(AllowedPathAccess::ReadWrite, true, source);
    } else {
      return std::unexpected(located.error());
    }
  }
  if (!source_end) return std::unexpected(source_end.error());

  std::expected<ParentAndName, ToolError> destination_end;
  auto from_target = [](const WritableTarget& target) { return ParentAndName{target.base, target.relative}; };
  if (destination.is_absolute() || external) {
    auto target = OW_TRY(resolve_writable_target(destination.is_absolute() ? destination : working_directory_ / destination));
    if (auto allowed = session_allows(AllowedPathAccess::Write, target.target); !allowed) return allowed;
    destination_end = from_target(target);
  } else {
    auto relative =
        project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, destination.native());
    auto located = relative ? project_fs::resolve_writable_path(project_root_, *relative)
                            : std::unexpected(relative.error());
    if (located) {
      // Beneath the canonical root, so that missing directories on the way are reported by
      // the rename's own descent rather than by canonicalising a parent that does not exist.
      const fs::path root = canonical_or_given(project_root_);
      destination_end = ParentAndName{root, located->lexically_relative(root)};
    } else if (is_traversal(located.error())) {
      auto target = OW_TRY(granted_writable_fallback(destination));
      destination_end = from_target(target);
    } else {
      return std::unexpected(located.error());
    }
  }
  if (!destination_end) return std::unexpected(destination_end.error());

  if (no_replace) {
    return project_fs::rename_file_no_replace_from_parents(source_end->parent, source_end->name,
                                                           destination_end->parent, destination_end->name);
  }
  return project_fs::rename_file_from_parents(source_end->parent, source_end->name, destination_end->parent,
                                              destination_end->name);
}

std::expected<fs::path, ToolError> SessionFileAccess::resolve_search_root(const std::string& path) {
  Routed routed = route_of(path);
  switch (routed.route) {
    case Route::absolute: {
      auto resolved = resolve_existing_file_or_dir(routed.path);
      if (!resolved) return resolved;
      if (backend::starts_with_components(*resolved, canonical_or_given(project_root_))) return resolved;
      OW_TRY(session_allows(AllowedPathAccess::Read, *resolved));
      return resolved;
    }
    case Route::external: {
      auto resolved = resolve_existing_file_or_dir(working_directory_ / routed.path);
      if (!resolved) return resolved;
      OW_TRY(session_allows(AllowedPathAccess::Read, *resolved));
      return resolved;
    }
    case Route::project:
      break;
  }
  auto relative = project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, routed.path.native());
  auto resolved = relative ? project_fs::resolve_existing_path(project_root_, *relative)
                           : std::unexpected(relative.error());
  if (resolved || !is_traversal(resolved.error())) return resolved;
  return granted_existing_fallback(routed.path);
}

std::expected<fs::path, core::SearchRootError> SessionFileAccess::resolve_existing_search_root(
    const std::string& path) {
  using Result = std::expected<fs::path, core::SearchRootError>;
  auto resolved = resolve_search_root(path);
  // In place: gcc 12 misreads a moved std::unexpected of this variant as uninitialised.
  if (!resolved) return Result(std::unexpect, core::search_root_error_from(resolved.error()));
  return Result(std::move(*resolved));
}

bool SessionFileAccess::write_target_exists(const std::string& path) {
  const fs::path expanded(core::expand_home_prefix(path));
  auto granted_for_write = [&](const fs::path& absolute) {
    auto resolved = resolve_existing_regular(absolute);
    return resolved && session_allows(AllowedPathAccess::Write, *resolved).has_value();
  };
  if (expanded.is_absolute()) return granted_for_write(expanded);
  auto relative = project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, expanded.native());
  auto resolved =
      relative ? project_fs::resolve_existing_path(project_root_, *relative) : std::unexpected(relative.error());
  if (resolved) return true;
  if (!is_traversal(resolved.error())) return false;
  return granted_for_write(join_normalized(working_directory_, expanded));
}

std::expected<void, ToolError> SessionFileAccess::write_file(const std::string& path,
                                                             std::span<const std::uint8_t> contents) {
  OW_TRY(write_file_reporting_target(path, contents));
  return {};
}

std::expected<fs::path, ToolError> SessionFileAccess::write_routes(const std::string& path,
                                                                   const WriteInProject& in_project,
                                                                   const WriteInGrant& in_grant) {
  Routed routed = route_of(path);
  std::expected<WritableTarget, ToolError> target;
  if (routed.route == Route::absolute) {
    target = resolve_writable_target(routed.path);
    if (!target) return std::unexpected(target.error());
    OW_TRY(session_allows(AllowedPathAccess::Write, target->target));
  } else if (routed.route == Route::external) {
    target = granted_writable_fallback(routed.path);
  } else {
    auto relative =
        project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, routed.path.native());
    auto written = relative ? in_project(*relative) : std::unexpected(relative.error());
    if (written || !is_traversal(written.error())) return written;
    target = granted_writable_fallback(routed.path);
  }
  if (!target) return std::unexpected(target.error());
  return in_grant(*target);
}

std::expected<fs::path, ToolError> SessionFileAccess::write_file_reporting_target(
    const std::string& path, std::span<const std::uint8_t> contents) {
  return write_routes(
      path, [&](const std::string& relative) { return project_fs::write_file(project_root_, relative, contents); },
      [&](const WritableTarget& target) {
        return project_fs::write_file_from_parent(target.base, target.relative, contents);
      });
}

std::expected<fs::path, ToolError> SessionFileAccess::resolve_write_target(const std::string& path) {
  return write_routes(
      path, [&](const std::string& relative) { return project_fs::resolve_writable_path(project_root_, relative); },
      [](const WritableTarget& target) -> std::expected<fs::path, ToolError> { return target.target; });
}

std::expected<fs::path, ToolError> SessionFileAccess::create_file_new(const std::string& path,
                                                                      std::span<const std::uint8_t> contents) {
  return write_routes(
      path,
      [&](const std::string& relative) -> std::expected<fs::path, ToolError> {
        OW_TRY(project_fs::create_file(project_root_, relative, contents));
        return project_root_ / relative;
      },
      [&](const WritableTarget& target) -> std::expected<fs::path, ToolError> {
        OW_TRY(project_fs::create_file_from_parent(target.base, target.relative, contents));
        return target.target;
      });
}

std::expected<void, ToolError> SessionFileAccess::remove_file(const std::string& path) {
  const fs::path expanded(core::expand_home_prefix(path));
  std::expected<ParentAndName, ToolError> split;
  if (expanded.is_absolute()) {
    auto resolved = OW_TRY(resolve_existing_regular(expanded));
    if (auto allowed = session_allows(AllowedPathAccess::ReadWrite, resolved); !allowed) return allowed;
    split = split_parent_name(resolved);
  } else {
    auto relative = project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, expanded.native());
    auto removed =
        relative ? project_fs::remove_file(project_root_, *relative) : std::unexpected(relative.error());
    if (removed || !is_traversal(removed.error())) return removed;
    split = granted_fallback(AllowedPathAccess::ReadWrite, false, expanded);
  }
  if (!split) return std::unexpected(split.error());
  return project_fs::remove_file_from_parent(split->parent, split->name);
}

std::expected<void, ToolError> SessionFileAccess::remove_entry_no_follow(const std::string& path) {
  return remove_entry_no_follow_with_check(path, [](const backend::RemovalCandidate&) -> std::expected<void, ToolError> {
    return {};
  });
}

std::expected<void, ToolError> SessionFileAccess::remove_entry_no_follow_checked(const std::string& path,
                                                                                 const core::EntryIdentity& identity) {
  return remove_entry_no_follow_with_check(
      path, [identity](const backend::RemovalCandidate& candidate) -> std::expected<void, ToolError> {
        auto st = backend::stat_entry_no_follow(candidate.parent_handle, candidate.entry_name);
        if (!st) return std::unexpected(backend::tool_error_from_io(st.error()));
        if (st->st_dev != identity.device || st->st_ino != identity.inode) {
          return std::unexpected(ToolError{ToolError::PermissionDenied{}});
        }
        return {};
      });
}

std::expected<void, ToolError> SessionFileAccess::remove_entry_no_follow_checked(const std::string& path,
                                                                                 const core::RemovalVeto& veto) {
  const fs::path root = canonical_or_given(project_root_);
  return remove_entry_no_follow_with_check(
      path, [&](const backend::RemovalCandidate& candidate) -> std::expected<void, ToolError> {
        core::RemovalEntry entry{candidate.parent_handle, candidate.entry_name, std::nullopt};
        // The parent path is the resolved one, so a lexical test against the canonical root holds.
        if (backend::starts_with_components(candidate.parent_path, root)) {
          entry.project_relative_path = (candidate.parent_path.lexically_relative(root) / candidate.entry_name)
                                            .lexically_normal();
        }
        return veto(entry);
      });
}

std::expected<void, ToolError> SessionFileAccess::remove_entry_no_follow_with_check(
    const std::string& path, const backend::RemovalCheck& check) {
  const fs::path expanded(core::expand_home_prefix(path));
  // Lexical only: the entry itself is removed, so no link on the way is resolved here.
  const fs::path target = expanded.is_absolute() ? project_fs::normalize_lexically_under(expanded)
                                                 : join_normalized(working_directory_, expanded);
  const fs::path root = canonical_or_given(project_root_);
  auto split = OW_TRY(split_parent_name(target));
  backend::RemovalCheck guard = [this, &check](const backend::RemovalCandidate& candidate) {
    return guard_removal(candidate, check);
  };
  std::error_code error;
  const fs::path parent = fs::canonical(split.parent, error);
  if (!error) {
    if (backend::starts_with_components(parent, root)) {
      fs::path below = parent.lexically_relative(root) / split.name;
      return project_fs::remove_entry_no_follow_checked(root, display_of_session_file_access(below.lexically_normal()), guard);
    }
    return project_fs::remove_entry_no_follow_from_parent_checked(parent, split.name, guard);
  }
  if (backend::starts_with_components(target, project_root_)) {
    return project_fs::remove_entry_no_follow_checked(project_root_, display_of_session_file_access(target.lexically_relative(project_root_)),
                                                      guard);
  }
  return std::unexpected(ToolError{ToolError::PermissionDenied{}});
}

std::expected<void, ToolError> SessionFileAccess::guard_removal(const backend::RemovalCandidate& candidate,
                                                                const backend::RemovalCheck& check) const {
  auto inside = entry_inside_project_by_handle(project_root_, candidate);
  if (!inside) return std::unexpected(inside.error());
  if (*inside || std::holds_alternative<AllPaths>(mode_)) return check(candidate);
  if (const auto* call = std::get_if<CallGrants>(&mode_); call && verify_anchored(call->grants, candidate)) {
    return check(candidate);
  }
  // Verified while the lock is held: the anchors in force are the session's current ones.
  const bool anchored = allowed_->with([&](const AllowedPaths& paths) { return verify_anchored(paths, candidate); });
  if (anchored) return check(candidate);
  return std::unexpected(outside_scope_error(candidate.parent_path / candidate.entry_name));
}

std::expected<std::string, ToolError> SessionFileAccess::validate_flag_path(const std::string& path) {
  if (path.empty()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  Routed routed = route_of(path);
  switch (routed.route) {
    case Route::absolute: {
      auto resolved = OW_TRY(resolve_existing_regular(routed.path));
      OW_TRY(session_allows(AllowedPathAccess::Read, resolved));
      return path;   // as given, "~" included
    }
    case Route::external: {
      auto resolved = OW_TRY(resolve_existing_file_or_dir(working_directory_ / routed.path));
      OW_TRY(require_regular_file(resolved));
      OW_TRY(session_allows(AllowedPathAccess::Read, resolved));
      return display_of_session_file_access(resolved);
    }
    case Route::project:
      break;
  }
  auto relative = OW_TRY(project_fs::resolve_cwd_relative_to_project(project_root_, working_directory_, routed.path.native()));
  auto resolved = OW_TRY(project_fs::resolve_existing_path(project_root_, relative));
  OW_TRY(require_regular_file(resolved));
  return relative;
}

std::expected<std::optional<fs::path>, ToolError> entry_inside_project_by_handle(
    const fs::path& project_root, const backend::RemovalCandidate& removal) {
  std::error_code error;
  const fs::path root = fs::canonical(project_root, error);
  if (error) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  auto slash = backend::open_entry(AT_FDCWD, "/", backend::kDirectoryStepFlags, 0);
  if (!slash) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  auto root_handle = backend::open_dir_beneath(slash->get(), root.relative_path());
  if (!root_handle) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  struct stat st {};
  if (::fstat(root_handle->get(), &st) != 0) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ToolError{ToolError::PathTraversal{}});

  const fs::path base = fs::canonical(removal.root_path, error);
  if (error) return std::unexpected(ToolError{ToolError::PathTraversal{}});
  if (!backend::starts_with_components(base, root)) return std::optional<fs::path>();
  fs::path base_below = base.lexically_relative(root);
  if (base_below == ".") base_below.clear();
  // The record's handles must be the directories the root leads to, not just their names.
  auto expect_same = [&](const fs::path& below, int handle) -> std::expected<void, ToolError> {
    auto opened = backend::open_dir_beneath(root_handle->get(), below);
    if (!opened) return std::unexpected(ToolError{ToolError::PathTraversal{}});
    return same_directory(opened->get(), handle);
  };
  OW_TRY(expect_same(base_below, removal.root_handle));
  const fs::path parent_below = base_below / removal.relative_dir;
  OW_TRY(expect_same(parent_below, removal.parent_handle));
  return std::optional<fs::path>(root / parent_below);
}

}  // namespace ow::daemon::allowed_paths
