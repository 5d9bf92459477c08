// A project's stable key: the first 8 bytes of SHA-256 over its canonical path, as 16 lower-case
// hex characters. Per-project state kept outside the project tree (approvals, installed
// plugins) lives under a directory of this name, so every spelling of one directory (a symbolic
// link, a relative path) finds the same state.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ow::core {

struct ProjectKeyError {
  enum class Kind { ProjectCanonicalization, ProjectNotAbsolute };
  Kind kind = Kind::ProjectCanonicalization;
  std::filesystem::path path;
  std::string cause;   // the operating-system error text, for ProjectCanonicalization
  std::string display() const;
  friend bool operator==(const ProjectKeyError&, const ProjectKeyError&) = default;
};

// No file-system access: the bytes are hashed as given.
std::string project_key_from_canonical_bytes(std::string_view canonical_path_bytes);

// Resolves symbolic links and makes the path absolute first; the directory must exist.
std::expected<std::string, ProjectKeyError> canonical_project_key(const std::filesystem::path& project_dir);

}  // namespace ow::core
