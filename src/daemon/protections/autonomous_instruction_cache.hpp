// The developer's instruction files for the autonomous classifier, read before every classifier
// call; a file is read again only when its modification time changed.
#pragma once

#include <ctime>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/file_ops.hpp"

namespace ow::daemon::protections {

class AutonomousInstructionCache {
 public:
  // The text, nothing when the file does not exist, or the error (not valid UTF-8 included).
  std::expected<std::optional<std::string>, base::FileError> read(const std::filesystem::path& path);
  void clear();

 private:
  struct Entry {
    std::optional<timespec> modified;
    std::string content;
  };
  std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace ow::daemon::protections
