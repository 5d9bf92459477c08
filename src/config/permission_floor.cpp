#include "config/permission_floor.hpp"

#include <algorithm>
#include <vector>

namespace ow::config {

namespace {

PermissionValueMatcher bare(std::string value) { return {PermissionValueMatcher::Form::bare, std::move(value)}; }

}  // namespace

std::optional<FilesystemAccessSet> filesystem_floor_access(std::string_view tool) {
  if (tool == "file_write" || tool == "scratch_file_write" || tool == "filesystem_write")
    return FilesystemAccessSet::one(FilesystemCapability::write);
  if (tool == "file_delete" || tool == "file_edit" || tool == "file_edit_search_replace" ||
      tool == "file_edit_hashline" || tool == "patch_edit" || tool == "scratch_file_edit_search_replace" ||
      tool == "scratch_file_edit_hashline" || tool == "scratch_patch_edit" || tool == "filesystem_read_write")
    return FilesystemAccessSet::read_write();
  if (tool == "file_read" || tool == "file_read_hashline" || tool == "scratch_file_read" ||
      tool == "scratch_file_read_hashline" || tool == "glob" || tool == "grep" || tool == "flag_important" ||
      tool == "filesystem_read")
    return FilesystemAccessSet::one(FilesystemCapability::read);
  if (tool == "pushd" || tool == "filesystem_chdir") return FilesystemAccessSet::one(FilesystemCapability::chdir);
  return std::nullopt;
}

std::optional<PermissionArgs> floor_subject_args(std::string_view kind, const std::string& subject) {
  PermissionArgs args;
  if (kind == "shell_structural") {
    std::vector<PermissionValueMatcher> tokens;
    std::size_t pos = 0;
    while (pos < subject.size()) {
      const std::size_t start = subject.find_first_not_of(" \t\n\r\f\v", pos);
      if (start == std::string::npos) break;
      const std::size_t end = std::min(subject.find_first_of(" \t\n\r\f\v", start), subject.size());
      tokens.push_back(bare(subject.substr(start, end - start)));
      pos = end;
    }
    ShellPermissionArgs shell;
    if (!tokens.empty())
      shell.command_tokens = CommandTokensMatcher{std::move(tokens), false};
    else
      shell.command = bare(subject);
    args.v = std::move(shell);
  } else if (kind == "path") {
    args.v = PathPermissionArgs{bare(subject)};
  } else if (kind == "command") {
    ShellPermissionArgs shell;
    shell.command = bare(subject);
    args.v = std::move(shell);
  } else if (kind == "url") {
    args.v = UrlPermissionArgs{bare(subject)};
  } else if (kind == "model") {
    args.v = ModelPermissionArgs{bare(subject)};
  } else {
    return std::nullopt;
  }
  return args;
}

PermissionRecommendationYaml floor_allow_document(const std::string& tool, const std::optional<std::string>& subject_kind,
                                                  const std::optional<std::string>& subject) {
  PermissionRecommendationYaml doc;
  if (subject_kind == "path" && subject) {
    if (auto access = filesystem_floor_access(tool)) {
      doc.version = 1;
      doc.filesystem.allow.push_back(FilesystemRule::make(*access, *subject));
      return doc;
    }
  }
  std::optional<PermissionArgs> args;
  if (subject_kind && subject) args = floor_subject_args(*subject_kind, *subject);
  doc.allow.push_back(PermissionRule::make(tool, std::move(args)));
  return doc;
}

}  // namespace ow::config
