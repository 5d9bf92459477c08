// A plugin's resource files (skills, facets, sub-agents, templates), carried as custom
// sections of its module, in one immutable index by virtual path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/plugin.hpp"

namespace ow::extensions {

inline constexpr std::size_t kVfsMaxFiles = 1024;
inline constexpr std::size_t kVfsFileMaxBytes = 4'194'304;
inline constexpr std::size_t kVfsTotalMaxBytes = 33'554'432;

// One resource file; copies share the bytes.
struct PluginVfsRecordV1 {
  core::PluginVirtualPathV1 path;
  std::shared_ptr<const std::string> bytes;
};

struct PluginVfsErrorV1 {
  enum class Kind : std::uint8_t { DuplicatePath, FileTooLarge, BudgetExceeded, TooManyFiles, NotUnderResourceKind };
  Kind kind = Kind::DuplicatePath;
  std::string path;
  std::uint64_t count = 0;  // the file's size, the running total or the record count
  std::string display() const;
  friend bool operator==(const PluginVfsErrorV1&, const PluginVfsErrorV1&) = default;
};

class PluginVfsIndexV1 {
 public:
  static std::expected<PluginVfsIndexV1, PluginVfsErrorV1> build(const std::vector<PluginVfsRecordV1>& records);

  // The file's bytes, or nothing; valid while the index lives.
  std::optional<std::string_view> get(std::string_view path) const;
  std::size_t len() const { return files_.size(); }
  // Path and bytes, in byte order of the paths.
  std::vector<std::pair<std::string_view, std::string_view>> list() const;

 private:
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;
};

}  // namespace ow::extensions
