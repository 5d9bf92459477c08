#include "daemon/public_history/block_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file_ops.hpp"
#include "base/utf8.hpp"

namespace ow::daemon::public_history {

std::expected<void, session_history::SessionHistoryError> LineBlocks::next(std::string& block, bool& final) {
  block = std::move(pending_);
  pending_.clear();
  for (;;) {
    const std::size_t at = block.size();
    block.resize(at + block_bytes_);
    const ssize_t n = ::read(fd_, block.data() + at, block_bytes_);
    if (n < 0) {
      block.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(session_history::SessionHistoryError(base::FileError{"read", path_, errno}));
    }
    block.resize(at + static_cast<std::size_t>(n));
    if (n == 0) {
      final = true;
      return {};
    }
    const auto nl = block.rfind('\n');
    if (nl == std::string::npos) continue;   // one line longer than a block: read on
    pending_.assign(block, nl + 1);
    block.resize(nl + 1);
    final = false;
    return {};
  }
}

std::vector<std::string_view> split_lines(std::string_view text, bool final) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (final) pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return pieces;
}

std::string_view repair_utf8(std::string_view line, std::string& storage) {
  if (base::is_valid_utf8(line)) return line;
  storage = base::utf8_lossy(line);
  return storage;
}

}  // namespace ow::daemon::public_history
