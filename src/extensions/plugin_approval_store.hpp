// Where a project's plugin approvals file lives and how its readers and writer exclude each
// other. The file sits beside the install directory, <config dir>/projects/<key>/approvals.json,
// outside the project tree so a cloned repository cannot ship its own approvals.
// OSTRAWIND_PLUGIN_APPROVALS_DIR moves the root; the project-key directory beneath it must be a
// real directory inside that root. A lock file "approvals.json.lock" (mode 0600) carries an
// advisory lock: shared for readers, exclusive around write-and-rename; neither form waits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_ops.hpp"
#include "extensions/plugin_discovery.hpp"

namespace ow::extensions {

inline constexpr std::string_view kPluginApprovalsDirEnv = "OSTRAWIND_PLUGIN_APPROVALS_DIR";

struct PluginApprovalPathErrorV1 {
  enum class Kind : std::uint8_t { ProjectKey, InvalidOverride };
  Kind kind = Kind::InvalidOverride;
  PluginDiscoveryErrorV1 key_error;   // ProjectKey
  std::string reason;                 // InvalidOverride
  std::string display() const;
  friend bool operator==(const PluginApprovalPathErrorV1&, const PluginApprovalPathErrorV1&) = default;
};

// Reads the environment on every call.
std::expected<std::filesystem::path, PluginApprovalPathErrorV1> resolve_plugin_approvals_path_v1(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir);
// The same with the override given (nullptr: unset), for callers that already read it.
std::expected<std::filesystem::path, PluginApprovalPathErrorV1> resolve_plugin_approvals_path_with(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir, const char* override_value);

// Lower-case hex SHA-256 of "ostrawind-plugin-approval-path-v1\0" followed by the path bytes.
std::string plugin_approval_path_fingerprint_v1(const std::filesystem::path& path);

struct PluginApprovalLockErrorV1 {
  base::FileError error;
  std::string display() const;
};

class PluginApprovalFileGuardV1 {
 public:
  static std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> acquire(
      const std::filesystem::path& approvals_path);
  static std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> acquire_shared(
      const std::filesystem::path& approvals_path);

 private:
  static std::expected<PluginApprovalFileGuardV1, PluginApprovalLockErrorV1> acquire_with(
      const std::filesystem::path& approvals_path, int how);
  explicit PluginApprovalFileGuardV1(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;   // closing it releases the lock
};

}  // namespace ow::extensions
