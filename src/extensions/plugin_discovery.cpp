#include "extensions/plugin_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/ids/project_key.hpp"
#include "extensions/plugin_package.hpp"

namespace ow::extensions {
namespace {

using DiscKind = PluginDiscoveryErrorV1::Kind;
using EntryKind = PluginDiscoveryEntryErrorV1::Kind;

std::string discovery_os_text(int error_number) { return base::FileError{"", {}, error_number, 0, ""}.os_message(); }

std::unexpected<PluginDiscoveryErrorV1> enumeration(std::string_view what, int error_number) {
  return std::unexpected(PluginDiscoveryErrorV1{DiscKind::Enumeration, std::string(what) + discovery_os_text(error_number)});
}

// Lossy UTF-8, cut to 256 bytes at a character boundary, without a mark.
std::string entry_label(std::string_view raw) {
  std::string text = base::utf8_lossy(raw);
  if (text.size() > 256) text.resize(base::floor_char_boundary(text, 256));
  return text;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string PluginDiscoveryErrorV1::display() const {
  switch (kind) {
    case DiscKind::ProjectCanonicalization: return "project path canonicalization failed: " + text;
    case DiscKind::ProjectNotAbsolute: return "canonicalized project path must be absolute";
    case DiscKind::UnsupportedPlatform:
      return "plugin discovery requires Unix path-byte hashing; this platform is unsupported";
    case DiscKind::Enumeration: return "plugin install directory enumeration failed: " + text;
  }
  return text;
}

std::string PluginDiscoveryEntryErrorV1::display() const {
  const std::string q = quote_text(name);
  switch (kind) {
    case EntryKind::FileNameNotUtf8: return "discovered file name is not valid UTF-8: " + q;
    case EntryKind::MissingExtension: return "discovered file " + q + " does not end in .ow-plugin";
    case EntryKind::InvalidPluginName: return "discovered file " + q + " is not named after a valid plugin name";
    case EntryKind::NotRegularFile: return "discovered entry " + q + " is not a regular file";
    case EntryKind::Symlink: return "discovered entry " + q + " is a symlink";
    case EntryKind::DuplicatePlugin: return "plugin " + q + " was discovered more than once";
  }
  return q;
}

std::string project_key_from_canonical_bytes(std::string_view canonical_path_bytes) {
  return core::project_key_from_canonical_bytes(canonical_path_bytes);
}

std::expected<std::string, PluginDiscoveryErrorV1> canonical_project_key(const std::filesystem::path& project_dir) {
  auto key = core::canonical_project_key(project_dir);
  if (key) return std::move(*key);
  if (key.error().kind == core::ProjectKeyError::Kind::ProjectNotAbsolute)
    return std::unexpected(PluginDiscoveryErrorV1{DiscKind::ProjectNotAbsolute, {}});
  return std::unexpected(PluginDiscoveryErrorV1{DiscKind::ProjectCanonicalization, key.error().cause});
}

std::expected<std::filesystem::path, PluginDiscoveryErrorV1> plugin_install_dir(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir) {
  auto key = OW_TRY(canonical_project_key(project_dir));
  return config_dir / "projects" / key / "plugins";
}

std::expected<DiscoveredPluginPackagesV1, PluginDiscoveryErrorV1> discover_plugin_packages(
    const std::filesystem::path& config_dir, const std::filesystem::path& project_dir) {
  auto dir = OW_TRY(plugin_install_dir(config_dir, project_dir));
  DiscoveredPluginPackagesV1 found;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return found;
    return enumeration("failed to read plugin install directory: ", errno);
  }
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(dfd));
  if (!stream) {
    const int e = errno;
    ::close(dfd);
    return enumeration("failed to read plugin install directory: ", e);
  }
  std::set<std::string> accepted;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return enumeration("failed to read plugin install directory entry: ", errno);
      break;
    }
    const std::string_view file_name(entry->d_name);
    if (file_name == "." || file_name == "..") continue;
    if (!base::is_valid_utf8(file_name)) {
      found.errors.push_back({EntryKind::FileNameNotUtf8, entry_label(file_name)});
      continue;
    }
    if (!file_name.ends_with(kPluginPackageSuffix)) {
      found.errors.push_back({EntryKind::MissingExtension, entry_label(file_name)});
      continue;
    }
    const std::string_view stem = file_name.substr(0, file_name.size() - kPluginPackageSuffix.size());
    auto name = core::PluginNameV1::make(stem);
    if (!name) {
      found.errors.push_back({EntryKind::InvalidPluginName, entry_label(file_name)});
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return enumeration("failed to stat plugin install entry: ", errno);
    if (S_ISLNK(st.st_mode)) {
      found.errors.push_back({EntryKind::Symlink, entry_label(file_name)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      found.errors.push_back({EntryKind::NotRegularFile, entry_label(file_name)});
      continue;
    }
    if (!accepted.insert(name->as_str()).second) {
      found.errors.push_back({EntryKind::DuplicatePlugin, name->as_str()});
      continue;
    }
    found.packages.push_back({std::move(*name), dir / file_name});
  }
  std::sort(found.packages.begin(), found.packages.end(),
            [](const auto& a, const auto& b) { return a.name.as_str() < b.name.as_str(); });
  return found;
}

}  // namespace ow::extensions
