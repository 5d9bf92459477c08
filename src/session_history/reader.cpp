#include "session_history/reader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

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
  // Room for the last, empty read too, so the buffer is never reallocated.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size) + kChunkBytes);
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

namespace {

// Lines that start and end with a visible ASCII character need no trimming; only the others
// pay for the Unicode white-space scan.

constexpr std::size_t kParallelFromBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxParseThreads = 8;

enum class Piece : std::uint8_t { blank, record, unparsed };

// Parses pieces[begin, end) into the records at the same positions.
void parse_pieces(const std::vector<std::string_view>& pieces, std::size_t begin, std::size_t end,
                  std::vector<HistoryRecordV1>& records, std::vector<Piece>& kinds) {
  for (std::size_t i = begin; i < end; ++i) {
    if (pieces[i].empty()) continue;
    auto record = from_line(pieces[i]);
    if (!record) {
      kinds[i] = Piece::unparsed;
      continue;
    }
    records[i] = std::move(*record);
    kinds[i] = Piece::record;
  }
}

}  // namespace

Result<V1History> parse_v1_history(std::string_view bytes) {
  std::string repaired;
  if (!base::is_valid_utf8(bytes)) {
    repaired = base::utf8_lossy(bytes);
    bytes = repaired;
  }
  std::vector<std::string_view> pieces;   // trimmed, one per line feed plus the rest after the last
  for (std::size_t start = 0;;) {
    const std::size_t nl = bytes.find('\n', start);
    pieces.push_back(base::trim_unicode_whitespace(bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  // Parsing dominates the load of a long log, so it is spread over a few threads, each filling
  // the records at its lines' positions; judging the results stays sequential.
  V1History out;
  // Slots copied from a record whose payload owns no heap object: a default record allocates.
  HistoryRecordV1 slot;
  slot.public_payload.value = PublicPayloadStateV1::NonPublic{};
  out.records.assign(pieces.size(), slot);
  std::vector<Piece> kinds(pieces.size(), Piece::blank);
  const std::size_t threads =
      bytes.size() < kParallelFromBytes ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxParseThreads);
  if (threads == 1) {
    parse_pieces(pieces, 0, pieces.size(), out.records, kinds);
  } else {
    std::vector<std::jthread> workers;
    const std::size_t per = (pieces.size() + threads - 1) / threads;
    for (std::size_t begin = 0; begin < pieces.size(); begin += per)
      workers.emplace_back([&, begin] { parse_pieces(pieces, begin, std::min(pieces.size(), begin + per), out.records, kinds); });
  }

  std::size_t kept = 0;   // records are compacted to the front; blank lines leave gaps
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::uint64_t line = i + 1;
    if (kinds[i] == Piece::blank) continue;
    if (kinds[i] == Piece::unparsed) {
      if (i + 1 != pieces.size()) return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
      out.torn_tail = true;
      out.torn_tail_len = pieces[i].size();
      break;
    }
    if (kept > 0 && out.records[kept - 1].index >= out.records[i].index)
      return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
    if (kept != i) out.records[kept] = std::move(out.records[i]);
    ++kept;
  }
  out.records.erase(out.records.begin() + static_cast<std::ptrdiff_t>(kept), out.records.end());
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
