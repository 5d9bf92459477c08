// Reading a session log a block at a time: each block ends right after a line feed, so that a
// line's judgement (and the lossy UTF-8 repair, which a line feed always ends) reads exactly as
// over the whole file, without the whole log held at once.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session_history/error.hpp"

namespace ow::daemon::public_history {

inline constexpr std::size_t kBlockBytes = 16 * 1024 * 1024;

// Reads `fd` (owned by the caller, which keeps it open while the reader is used) from its
// current offset; `path` names it in errors.
class LineBlocks {
 public:
  LineBlocks(int fd, std::filesystem::path path, std::size_t block_bytes = kBlockBytes)
      : fd_(fd), path_(std::move(path)), block_bytes_(block_bytes) {}
  // The next block; `final` once the end of the file is reached, when the block also holds
  // the piece after the last line feed (possibly empty).
  std::expected<void, session_history::SessionHistoryError> next(std::string& block, bool& final);

 private:
  int fd_;
  std::filesystem::path path_;
  std::size_t block_bytes_;
  std::string pending_;
};

// The pieces of a block as the whole-file readers split it: one per line feed, plus, in the
// final block only, the rest after the last line feed.
std::vector<std::string_view> split_lines(std::string_view text, bool final);

// A line as the whole-file repair leaves it: a line feed ends every invalid sequence, so
// repairing line by line gives the same text. Points into `storage` when it repaired.
std::string_view repair_utf8(std::string_view line, std::string& storage);

}  // namespace ow::daemon::public_history
