// Where a skill, facet or sub-agent definition came from: a file on disk, a plugin package or
// the program itself, and the JSON form that fingerprints and listings carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/object.hpp>

namespace ow::daemon::services {

// A definition file and its directory, against which its local references resolve.
struct FilesystemOrigin {
  std::filesystem::path definition_file;
  std::filesystem::path directory;
  // Nothing for a path without a parent directory.
  static std::optional<FilesystemOrigin> make(const std::filesystem::path& definition_file);
  friend bool operator==(const FilesystemOrigin&, const FilesystemOrigin&) = default;
};

struct DefinitionOrigin {
  struct Filesystem {
    FilesystemOrigin origin;
    friend bool operator==(const Filesystem&, const Filesystem&) = default;
  };
  struct Plugin {
    std::string plugin_name;
    std::string package_digest;
    std::string virtual_path;
    friend bool operator==(const Plugin&, const Plugin&) = default;
  };
  struct Builtin {
    friend bool operator==(const Builtin&, const Builtin&) = default;
  };
  std::variant<Builtin, Filesystem, Plugin> v;
  friend bool operator==(const DefinitionOrigin&, const DefinitionOrigin&) = default;
};

// {"kind":"filesystem","file_path","base_dir"}, {"kind":"plugin","plugin_name","package_digest",
// "virtual_path"} or {"kind":"builtin"}, keys in that order.
boost::json::object definition_origin_json(const DefinitionOrigin& origin);

}  // namespace ow::daemon::services
