#include "session_history/reader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

Result<std::string> read_file_with_progress(const fs::path& path, const ProgressSink& sink) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SessionHistoryError(base::FileError{"open", path, errno}));
  base::UniqueFd owned(fd);
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t at = bytes.size();
    bytes.resize(at + kChunkBytes);
    const ssize_t n = ::read(fd, bytes.data() + at, kChunkBytes);
    if (n < 0) {
      bytes.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(SessionHistoryError(base::FileError{"read", path, errno}));
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    if (sink) sink(total);
  }
  if (total == 0 && sink) sink(0);
  return bytes;
}

Result<V1History> parse_v1_history(std::string_view bytes) {
  std::string repaired;
  if (!base::is_valid_utf8(bytes)) {
    repaired = base::utf8_lossy(bytes);
    bytes = repaired;
  }
  V1History out;
  std::uint64_t line = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = bytes.find('\n', start);
    const bool last = nl == std::string_view::npos;
    const std::string_view piece = bytes.substr(start, last ? std::string_view::npos : nl - start);
    ++line;
    const std::string_view text = base::trim_unicode_whitespace(piece);
    if (!text.empty()) {
      auto record = from_line(text);
      if (record) {
        if (!out.records.empty() && out.records.back().index >= record->index)
          return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
        out.records.push_back(std::move(*record));
      } else if (last) {
        out.torn_tail = true;
        out.torn_tail_len = text.size();
        return out;
      } else {
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
      }
    }
    if (last) break;
    start = nl + 1;
  }
  return out;
}

Result<V1History> read_v1_history(const fs::path& path) { return read_v1_history_with_progress(path, {}); }

Result<V1History> read_v1_history_with_progress(const fs::path& path, const ProgressSink& sink) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryUnavailable{}));
  const std::string bytes = OW_TRY(read_file_with_progress(path, sink));
  return parse_v1_history(bytes);
}

}  // namespace ow::session_history
