#include "base/file_names.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace ow::base {

std::filesystem::path numbered_sibling_path(const std::filesystem::path& path, std::uint64_t n) {
  std::filesystem::path out = path;
  out += "." + std::to_string(n);
  return out;
}

std::expected<void, FileError> set_directory_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(FileError{"chmod", path, errno});
  return {};
}

}  // namespace ow::base
