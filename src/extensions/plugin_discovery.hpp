// Where a project's plugin packages live and how they are found. A project is named by a stable
// key over its canonical path; its trusted local install directory is
// <config dir>/projects/<key>/plugins, and every regular file there named "<plugin>.ow-plugin"
// is a candidate. One bad entry never stops discovery: it becomes an entry error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_names.hpp"

namespace ow::extensions {

inline constexpr std::string_view kPluginPackageSuffix = ".ow-plugin";

struct PluginDiscoveryErrorV1 {
  enum class Kind : std::uint8_t { ProjectCanonicalization, ProjectNotAbsolute, UnsupportedPlatform, Enumeration };
  Kind kind = Kind::ProjectCanonicalization;
  // The operating-system error text, or for Enumeration the whole inner message.
  std::string text;
  std::string display() const;
  friend bool operator==(const PluginDiscoveryErrorV1&, const PluginDiscoveryErrorV1&) = default;
};

struct PluginDiscoveryEntryErrorV1 {
  enum class Kind : std::uint8_t { FileNameNotUtf8, MissingExtension, InvalidPluginName, NotRegularFile, Symlink,
                                   DuplicatePlugin };
  Kind kind = Kind::FileNameNotUtf8;
  // The entry's file name (lossy UTF-8, at most 256 bytes), or the plugin name of a duplicate.
  std::string name;
  std::string display() const;
  friend bool operator==(const PluginDiscoveryEntryErrorV1&, const PluginDiscoveryEntryErrorV1&) = default;
};

struct DiscoveredPluginPackageV1 {
  core::PluginNameV1 name;
  std::filesystem::path path;
  friend bool operator==(const DiscoveredPluginPackageV1&, const DiscoveredPluginPackageV1&) = default;
};

struct DiscoveredPluginPackagesV1 {
  std::vector<DiscoveredPluginPackageV1> packages;   // sorted by name
  std::vector<PluginDiscoveryEntryErrorV1> errors;   // in directory order
};

// 16 lower-case hex characters; the directory must exist.
std::expected<std::string, PluginDiscoveryErrorV1> canonical_project_key(const std::filesystem::path& project_dir);
std::string project_key_from_canonical_bytes(std::string_view canonical_path_bytes);

std::expected<std::filesystem::path, PluginDiscoveryErrorV1> plugin_install_dir(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir);

// Packages are not opened here. A missing install directory yields an empty result.
std::expected<DiscoveredPluginPackagesV1, PluginDiscoveryErrorV1> discover_plugin_packages(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir);

}  // namespace ow::extensions
