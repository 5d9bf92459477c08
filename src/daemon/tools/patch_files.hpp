// The two file systems patch_edit applies a V4A patch through: one over the session's
// FileAccess (the hard boundary of every file tool), and one for contexts without it that
// confines each path to the project root before touching it and then goes through the project
// file layer (atomic replacement, kept permission bits).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "core/tool/tool_context.hpp"
#include "v4a/apply.hpp"

namespace ow::daemon::tools {

// The tool error kept as the cause; its kind decides the I/O kind.
v4a::IoError io_error_from(core::ToolError error);

// The absolute path `path` names once every link outside the project is followed: a link
// inside the project is refused ("symlink paths are not allowed"), and so is a result outside
// the canonical root ("path escapes project root"). A missing entry is refused unless
// `allow_missing`, which lets later names be appended as written.
std::expected<std::filesystem::path, v4a::IoError> ensure_project_path_ready_for_io(
    const std::filesystem::path& project_root, const std::filesystem::path& path, bool allow_missing);

class AccessLocalFileSystem final : public v4a::LocalFileSystem {
 public:
  explicit AccessLocalFileSystem(std::shared_ptr<core::FileAccess> access) : access_(std::move(access)) {}
  std::expected<std::string, v4a::IoError> read_file_text(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> write_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> content) override;
  // The file access makes missing directories as it writes.
  std::expected<void, v4a::IoError> create_directory(const std::filesystem::path& path, bool recursive) override;
  std::expected<v4a::Metadata, v4a::IoError> get_metadata(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> remove(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> check_writable(const std::filesystem::path& path) override;

 private:
  std::shared_ptr<core::FileAccess> access_;
};

class GuardedLocalFileSystem final : public v4a::LocalFileSystem {
 public:
  explicit GuardedLocalFileSystem(std::filesystem::path project_root) : project_root_(std::move(project_root)) {}
  std::expected<std::string, v4a::IoError> read_file_text(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> write_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> content) override;
  std::expected<void, v4a::IoError> create_directory(const std::filesystem::path& path, bool recursive) override;
  std::expected<v4a::Metadata, v4a::IoError> get_metadata(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> remove(const std::filesystem::path& path) override;
  std::expected<void, v4a::IoError> check_writable(const std::filesystem::path& path) override;

 private:
  struct Confined {
    std::filesystem::path root;       // canonical
    std::filesystem::path absolute;   // beneath root
    std::string relative;             // to root
  };
  std::expected<Confined, v4a::IoError> confine(const std::filesystem::path& path, bool allow_missing) const;

  std::filesystem::path project_root_;
};

}  // namespace ow::daemon::tools
