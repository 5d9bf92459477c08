// Loading the permission rule files of both layers: `permissions` and `permissions.local`, each
// `.yml` or `.yaml`, appended in the order global shared, global local, project shared,
// project local. Rule files never run commands, and a broken file stops the load.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/error.hpp"
#include "config/loader/environment.hpp"
#include "config/permissions.hpp"

namespace ow::config {

// The file each rule came from: eight lists parallel to the rule lists of the configuration,
// so that a repository's rules can be told from the user's.
struct PermissionRuleSources {
  std::vector<std::filesystem::path> allow;
  std::vector<std::filesystem::path> ask;
  std::vector<std::filesystem::path> ask_unless_allowed;
  std::vector<std::filesystem::path> deny;
  std::vector<std::filesystem::path> filesystem_allow;
  std::vector<std::filesystem::path> filesystem_ask;
  std::vector<std::filesystem::path> filesystem_ask_unless_allowed;
  std::vector<std::filesystem::path> filesystem_deny;
  friend bool operator==(const PermissionRuleSources&, const PermissionRuleSources&) = default;
};

struct LoadedPermissions {
  PermissionFileConfigV2 rules;
  PermissionRuleSources sources;
};

// Without a global location, the user configuration directory is searched.
std::expected<LoadedPermissions, Error> load_permissions_from_files(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());
std::expected<LoadedPermissions, Error> load_permissions_from_explicit_files(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());

}  // namespace ow::config
