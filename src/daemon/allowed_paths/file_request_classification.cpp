#include "daemon/allowed_paths/file_request_classification.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/json/value.hpp>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/tool_paths.hpp"
#include "daemon/allowed_paths/resolution.hpp"
#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/fold_match.hpp"

namespace ow::daemon::allowed_paths {

namespace fs = std::filesystem;
using core::ToolError;

namespace {

fs::path absolute_from(const fs::path& working_directory, const fs::path& path) {
  return path.is_absolute() ? path : join_normalized(working_directory, path);
}

fs::path expanded_absolute(const fs::path& working_directory, std::string_view text) {
  return absolute_from(working_directory, fs::path(core::expand_home_prefix(text)));
}

std::optional<std::string> path_field(const boost::json::value& input) {
  const auto* object = input.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::value* path = object->if_contains("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return std::string(path->get_string());
}

bool in_scope(const FileRequestScope& scope, AllowedPathAccess access, const fs::path& resolved) {
  return project_fs::backend::starts_with_components(resolved, scope.project_root) ||
         scope.held.allows(access, resolved);
}

FilesystemAccessDecision decision_for(std::vector<AllowedPathEntry> needed) {
  if (needed.empty()) return {};
  return {AllowedPathGrantSet::from_entries(std::move(needed))};
}

// The entry itself, a final link included; a missing name may be one fold-equal entry.
std::expected<fs::path, ToolError> resolve_entry(const fs::path& path, std::string_view display) {
  if (!path.is_absolute()) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  auto split = OW_TRY(split_parent_name(path));
  std::error_code error;
  const fs::path parent = fs::canonical(split.parent, error);
  if (error) return std::unexpected(denied_or_not_found(error.value()));
  auto exists = [](const fs::path& candidate) -> std::expected<void, int> {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return std::unexpected(errno);
    return {};
  };
  const fs::path joined = parent / split.name;
  auto status = exists(joined);
  if (status) return joined;
  if (status.error() != ENOENT) return std::unexpected(denied_or_not_found(status.error()));
  auto match = OW_TRY(project_fs::path_listing_match(parent, split.name.native()));
  switch (match.kind) {
    case project_fs::FoldMatch::Kind::Matched: {
      const fs::path matched = parent / match.name;
      if (auto again = exists(matched); !again) return std::unexpected(denied_or_not_found(again.error()));
      return matched;
    }
    case project_fs::FoldMatch::Kind::Ambiguous:
      return std::unexpected(project_fs::file_not_found_error(display, true, match.candidates));
    default:
      return std::unexpected(ToolError{ToolError::FileNotFound{}});
  }
}

std::expected<fs::path, ToolError> resolve_absolute(const fs::path& path, std::string_view display,
                                                    FileTargetKind kind) {
  switch (kind) {
    case FileTargetKind::existing_regular:
      return resolve_existing_regular(path);
    case FileTargetKind::writable: {
      auto target = OW_TRY(resolve_writable_target(path));
      return std::move(target.target);
    }
    case FileTargetKind::entry:
      return resolve_entry(path, display);
    case FileTargetKind::search_root:
      return resolve_existing_file_or_dir(path);
  }
  return std::unexpected(ToolError{ToolError::InvalidInput{}});
}

// One `path` argument, one needed file grant when it falls outside the scope.
FileRequestOutcome classify_path_field(const FileRequestScope& scope, const boost::json::value& input,
                                       FileTargetKind kind, AllowedPathAccess access) {
  auto text = path_field(input);
  if (!text) return std::nullopt;
  auto resolved = OW_TRY(resolve_file_target(scope.working_directory, *text, kind));
  if (in_scope(scope, access, resolved)) return FilesystemAccessDecision{};
  return FilesystemAccessDecision{
      AllowedPathGrantSet::one(AllowedPathEntry{AllowedPathKind::File, access, std::move(resolved)})};
}

}  // namespace

std::expected<fs::path, ToolError> resolve_file_target(const fs::path& working_directory, std::string_view path_text,
                                                       FileTargetKind kind) {
  return resolve_absolute(expanded_absolute(working_directory, path_text), path_text, kind);
}

FileRequestOutcome classify_file_read_request(const FileRequestScope& scope, const boost::json::value& input) {
  return classify_path_field(scope, input, FileTargetKind::existing_regular, AllowedPathAccess::Read);
}

FileRequestOutcome classify_file_update_request(const FileRequestScope& scope, const boost::json::value& input) {
  return classify_path_field(scope, input, FileTargetKind::existing_regular, AllowedPathAccess::ReadWrite);
}

FileRequestOutcome classify_file_write_request(const FileRequestScope& scope, const boost::json::value& input) {
  return classify_path_field(scope, input, FileTargetKind::writable, AllowedPathAccess::Write);
}

FileRequestOutcome classify_file_delete_request(const FileRequestScope& scope, const boost::json::value& input) {
  return classify_path_field(scope, input, FileTargetKind::entry, AllowedPathAccess::ReadWrite);
}

FileRequestOutcome classify_read_search_root_request(const FileRequestScope& scope, std::string_view tool_name,
                                                     const boost::json::value& input) {
  std::vector<std::string> texts = core::raw_path_strings(input);
  std::vector<std::string> roots;
  if (tool_name == "grep") {
    roots = texts.empty() ? std::vector<std::string>{"."} : std::move(texts);
  } else if (tool_name == "glob") {
    const auto* object = input.if_object();
    const boost::json::value* pattern = object ? object->if_contains("pattern") : nullptr;
    if (pattern == nullptr || !pattern->is_string()) return std::nullopt;
    const std::string_view glob = pattern->get_string();
    if (texts.empty()) roots.push_back(core::glob_search_spec(std::nullopt, glob).root);
    for (const std::string& text : texts) roots.push_back(core::glob_search_spec(text, glob).root);
  } else {
    return std::nullopt;
  }
  std::vector<AllowedPathEntry> needed;
  for (const std::string& root : roots) {
    auto resolved = OW_TRY(resolve_file_target(scope.working_directory, root, FileTargetKind::search_root));
    if (in_scope(scope, AllowedPathAccess::Read, resolved)) continue;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(denied_or_not_found(errno));
    const AllowedPathKind kind = S_ISDIR(st.st_mode) ? AllowedPathKind::Directory : AllowedPathKind::File;
    needed.push_back(AllowedPathEntry{kind, AllowedPathAccess::Read, std::move(resolved)});
  }
  return decision_for(std::move(needed));
}

std::expected<FilesystemAccessDecision, ToolError> classify_patch_touched_paths(
    const FileRequestScope& scope, const std::vector<PatchTouchedPath>& touched) {
  std::vector<AllowedPathEntry> needed;
  for (const PatchTouchedPath& path : touched) {
    const fs::path absolute = absolute_from(scope.working_directory, fs::path(path.path));
    const FileTargetKind kind = path.is_new ? FileTargetKind::writable : FileTargetKind::existing_regular;
    const AllowedPathAccess access = path.is_new ? AllowedPathAccess::Write : AllowedPathAccess::ReadWrite;
    auto resolved = OW_TRY(resolve_absolute(absolute, path.path, kind));
    if (!in_scope(scope, access, resolved)) {
      needed.push_back(AllowedPathEntry{AllowedPathKind::File, access, std::move(resolved)});
    }
  }
  return decision_for(std::move(needed));
}

}  // namespace ow::daemon::allowed_paths
