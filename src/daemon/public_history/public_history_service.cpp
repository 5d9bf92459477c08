#include "daemon/public_history/public_history_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/state/history_projection.hpp"
#include "daemon/history/public_spool.hpp"
#include "session_history/legacy.hpp"
#include "session_history/manifest.hpp"
#include "session_history/reader.hpp"
#include "session_history/record.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::public_history {

namespace fs = std::filesystem;
using Error = PublicHistoryError;

namespace {

// A session without a checkpoint of this run holds only files of earlier runs: their cursors
// were signed with another run's key, so nothing can page them and nothing else removes them.
// The names go at once; their pages and blocks (a large session's spool is ~100 MB, tens of ms
// to free) go when the last descriptor closes, on a thread of its own.
void remove_orphaned_spools(const fs::path& dir) {
  std::vector<base::UniqueFd> held;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() != ".jsonl" || !it->is_regular_file(ignored)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) held.emplace_back(fd);
    fs::remove(it->path(), ignored);
  }
  if (held.empty()) return;
  try {
    std::thread([held = std::move(held)]() mutable { held.clear(); }).detach();
  } catch (const std::system_error&) {
    // No thread: the descriptors close here, as a plain removal would.
  }
}

constexpr std::string_view kLogFileName = "log.jsonl";
constexpr std::string_view kPublicHistoryServiceTarget = "ostrawind_daemon::public_history";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using base::errno_text;

// Made 0700 if missing; refused unless it is, without following a link, a directory of ours.
// Another user who made it first (or left a link there) could read or redirect the export.
std::expected<void, Error> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::io(fmt::format("create {}: {}", dir.string(), errno_text(errno))));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(Error::io(fmt::format("inspect {}: {}", dir.string(), errno_text(errno))));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(Error::io(fmt::format("{} is not a private directory of this user", dir.string())));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(Error::io(fmt::format("chmod {}: {}", dir.string(), errno_text(errno))));
  return {};
}

// A log is judged and spooled a block at a time, each block's lines spread over a few threads,
// so that neither the whole log nor its decoded records nor the whole spool are held at once.
// Blocks end right after a line feed: per-line judgement (and the lossy UTF-8 repair, which a
// line feed always ends) then reads exactly as over the whole file.
constexpr std::size_t kBlockBytes = 16 * 1024 * 1024;
constexpr std::size_t kParallelFromBytes = 1024 * 1024;
constexpr std::size_t kMaxThreads = 8;

using HistoryResult = std::expected<void, session_history::SessionHistoryError>;

class LineBlocks {
 public:
  LineBlocks(int fd, fs::path path, std::size_t block_bytes = kBlockBytes)
      : fd_(fd), path_(std::move(path)), block_bytes_(block_bytes) {}
  // The next block; `final` once the end of the file is reached, when the block also holds
  // the piece after the last line feed (possibly empty).
  std::expected<void, session_history::SessionHistoryError> next(std::string& block, bool& final) {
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

 private:
  int fd_;
  fs::path path_;
  std::size_t block_bytes_;
  std::string pending_;
};

// The pieces of a block as the whole-file readers split it: one per line feed, plus, in the
// final block only, the rest after the last line feed.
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

std::size_t threads_for(std::size_t bytes) {
  return bytes < kParallelFromBytes ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

// Runs fn(part, begin, end) over `parts` contiguous ranges of [0, n).
template <typename Fn>
void for_parts(std::size_t n, std::size_t parts, Fn&& fn) {
  const std::size_t per = (n + parts - 1) / std::max<std::size_t>(parts, 1);
  if (parts <= 1 || n == 0) {
    fn(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  // A worker's exception (an allocation failure) reaches the caller instead of ending the process.
  std::vector<std::exception_ptr> failures(parts);
  {
    std::vector<std::jthread> workers;
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t begin = std::min(n, part * per);
      const std::size_t end = std::min(n, begin + per);
      workers.emplace_back([&fn, &failures, part, begin, end] {
        try {
          fn(part, begin, end);
        } catch (...) {
          failures[part] = std::current_exception();
        }
      });
    }
  }
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// A line as the whole-file repair leaves it: a line feed ends every invalid sequence, so
// repairing line by line gives the same text.
std::string_view repair_utf8(std::string_view line, std::string& storage) {
  if (base::is_valid_utf8(line)) return line;
  storage = base::utf8_lossy(line);
  return storage;
}

std::string_view trim_line(std::string_view line) {
  auto visible_ascii = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0d);
  };
  if (!line.empty() && visible_ascii(line.front()) && visible_ascii(line.back())) return line;
  return base::trim_unicode_whitespace(line);
}

// One part's spool lines, in order.
struct PartOutput {
  std::string lines;
  std::vector<std::uint64_t> sizes;
  std::vector<core::PublicHistoryItemV1> first;   // up to the items the first page still lacks
  std::optional<std::string> write_error;

  void add(core::PublicHistoryItemV1&& item, std::size_t want_first) {
    if (write_error) return;
    auto line = rl::try_to_json(item);
    if (!line) {
      write_error = line.error().what();
      return;
    }
    sizes.push_back(line->size());
    lines += *line;
    lines += '\n';
    if (first.size() < want_first) first.push_back(std::move(item));
  }
};

// Where the items go: the spool file, the per-item sizes and the first page's items.
struct SpoolSink {
  int fd = -1;
  const fs::path* path = nullptr;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> sizes;
  std::vector<core::PublicHistoryItemV1> first;
  std::optional<std::string> write_error;   // the first item that could not be serialised
  std::optional<base::FileError> io_error;
  std::uint64_t queued = 0;   // items handed to the writer so far
  std::vector<PartOutput> writing;
  std::exception_ptr writer_failure;
  std::jthread writer;   // last: joined before the members it uses go

  // One past a full page, so that the first page knows whether a next one follows.
  static constexpr std::size_t kFirstItems = kPageItems + 1;
  std::size_t want_first() const { return queued < kFirstItems ? kFirstItems - queued : 0; }

  // Writes a block's parts on a thread of its own while the next block is decoded.
  void take_async(std::vector<PartOutput> parts) {
    wait();
    for (const auto& part : parts) queued += part.sizes.size();
    writing = std::move(parts);
    writer = std::jthread([this] {
      try {
        take(writing);
      } catch (...) {
        writer_failure = std::current_exception();
      }
    });
  }
  void wait() {
    if (writer.joinable()) writer.join();
    if (writer_failure) std::rethrow_exception(std::exchange(writer_failure, nullptr));
  }

  void take(std::vector<PartOutput>& parts) {
    for (auto& part : parts) {
      if (part.write_error && !write_error) write_error = std::move(part.write_error);
      if (write_error) return;
      for (auto& item : part.first)
        if (first.size() < kFirstItems) first.push_back(std::move(item));
      sizes.insert(sizes.end(), part.sizes.begin(), part.sizes.end());
      bytes += part.lines.size();
      // Past the budget the capture fails anyway: the file stops growing.
      if (!io_error && bytes <= kSpoolBudgetBytes) {
        auto written = base::write_all(
            fd, std::span(reinterpret_cast<const std::uint8_t*>(part.lines.data()), part.lines.size()), *path);
        if (!written) io_error = std::move(written.error());
      }
      std::string().swap(part.lines);
    }
  }
};

// A checkpoint file still being filled from a load's spool, by path, so that its pages wait for
// it. Never destroyed: a copy may outlive the service and runs until the process ends.
struct PendingCopy {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

struct PendingCopies {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<PendingCopy>> by_path;
};

PendingCopies& pending_copies() {
  static auto* copies = new PendingCopies;
  return *copies;
}

// Waits for the copy into `path`, if one is running.
void await_copy(const fs::path& path) {
  std::shared_ptr<PendingCopy> copy;
  {
    PendingCopies& all = pending_copies();
    std::lock_guard lock(all.mutex);
    auto found = all.by_path.find(path);
    if (found == all.by_path.end()) return;
    copy = found->second;
  }
  std::unique_lock lock(copy->mutex);
  copy->done_cv.wait(lock, [&] { return copy->done; });
}

bool pwrite_all(int fd, const char* data, std::size_t size, std::uint64_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The load's parts, in order, from the start of `to`.
bool copy_parts(const std::vector<base::UniqueFd>& parts, const std::vector<std::uint64_t>& part_bytes, int to) {
  std::string buffer(1024 * 1024, '\0');
  std::uint64_t at = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::uint64_t done = 0; done < part_bytes[p];) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), part_bytes[p] - done));
      const ssize_t n = ::pread(parts[p].get(), buffer.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !pwrite_all(to, buffer.data(), static_cast<std::size_t>(n), at)) return false;
      done += static_cast<std::uint64_t>(n);
      at += static_cast<std::uint64_t>(n);
    }
  }
  return true;
}

// Fills the checkpoint's file from the load's spool beside the caller: the first page is built
// from memory and the file is read only by later pages, which wait for it (await_copy). A copy
// that fails removes the file, and its pages answer checkpoint_expired.
void start_copy(std::vector<base::UniqueFd> parts, std::vector<std::uint64_t> part_bytes, base::UniqueFd to,
                fs::path path) {
  auto copy = std::make_shared<PendingCopy>();
  {
    PendingCopies& all = pending_copies();
    std::lock_guard lock(all.mutex);
    all.by_path[path] = copy;
  }
  auto run = [parts = std::move(parts), part_bytes = std::move(part_bytes), to = std::move(to), path, copy]() mutable {
    const bool ok = copy_parts(parts, part_bytes, to.get());
    parts.clear();
    if (!ok || !to.close(path)) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    {
      PendingCopies& all = pending_copies();
      std::lock_guard lock(all.mutex);
      all.by_path.erase(path);
    }
    std::lock_guard lock(copy->mutex);
    copy->done = true;
    copy->done_cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    run();   // no thread to be had: copied here
  }
}

// The spool the history load already wrote (public_spool.hpp): its items, and room left for it
// at the start of the checkpoint's file, after which what the log gained since is written.
void adopt_prepared(history::PreparedPublicSpool& prepared, SpoolSink& sink) {
  sink.sizes = std::move(prepared.sizes);
  sink.first = std::move(prepared.first);
  sink.bytes = prepared.bytes;
  sink.queued = sink.sizes.size();
  if (sink.bytes > kSpoolBudgetBytes) return;   // the capture fails anyway
  if (::lseek(sink.fd, static_cast<off_t>(sink.bytes), SEEK_SET) < 0)
    sink.io_error = base::FileError{"write", *sink.path, errno};
}

HistoryResult spool_v1(LineBlocks& blocks, SpoolSink& sink, std::uint64_t line_base = 0,
                       std::optional<std::uint64_t> last_index = std::nullopt) {
  using session_history::SessionHistoryError;
  enum class Kind : std::uint8_t { blank, record, unparsed };
  std::string block;
  for (bool final = false; !final;) {
    OW_TRY(blocks.next(block, final));
    const std::string_view text = block;
    const auto pieces = split_lines(text, final);
    std::vector<Kind> kinds(pieces.size(), Kind::blank);
    std::vector<std::uint64_t> indexes(pieces.size(), 0);
    const std::size_t parts = threads_for(text.size());
    std::vector<PartOutput> outputs(parts);
    const std::size_t want_first = sink.want_first();
    for_parts(pieces.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::string repaired;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string_view line = trim_line(repair_utf8(pieces[i], repaired));
        if (line.empty()) continue;
        auto record = session_history::from_line(line);
        if (!record) {
          kinds[i] = Kind::unparsed;
          continue;
        }
        kinds[i] = Kind::record;
        indexes[i] = record->index;
        if (auto* present = std::get_if<session_history::PublicPayloadStateV1::Present>(&record->public_payload.value))
          outputs[part].add(std::move(*present->item), want_first);
      }
    });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::uint64_t line = line_base + i + 1;
      if (kinds[i] == Kind::blank) continue;
      if (kinds[i] == Kind::unparsed) {
        if (!final || i + 1 != pieces.size())
          return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
        break;   // a torn tail: left out
      }
      if (last_index && *last_index >= indexes[i])
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
      last_index = indexes[i];
    }
    sink.take_async(std::move(outputs));
    line_base += pieces.size();
  }
  return {};
}

HistoryResult spool_legacy(LineBlocks& blocks, SpoolSink& sink, const core::CredentialInventory& inventory) {
  using session_history::SessionHistoryError;
  const core::SyncLineageId lineage = core::SyncLineageId::random();
  const core::PublicAttributionV1 attribution{std::nullopt, std::nullopt,
                                              core::PublicAttributionProvenanceV1::historical_unknown,
                                              core::PublicSecretCoverageV1::historical_unknown};
  std::uint64_t line_base = 0;
  std::uint64_t message_base = 0;
  std::string block;
  for (bool final = false; !final;) {
    OW_TRY(blocks.next(block, final));
    const std::string_view text = block;
    const auto pieces = split_lines(text, final);
    std::vector<std::uint8_t> failed(pieces.size(), 0);
    const std::size_t parts = threads_for(text.size());
    std::vector<std::vector<core::Message>> messages(parts);
    for_parts(pieces.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::string repaired;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string_view piece = repair_utf8(pieces[i], repaired);
        if (base::trim_unicode_whitespace(piece).empty()) continue;
        const rl::JsonStream stream = rl::parse_json_stream(piece);
        bool bad = stream.error.has_value();
        for (const auto& value : stream.values) {
          auto message = rl::try_from_node<core::Message>(value.value);
          if (!message) {
            bad = true;
            break;
          }
          messages[part].push_back(std::move(*message));
        }
        if (bad) failed[i] = 1;
      }
    });
    // A bad line is corrupt unless it is the last, a torn tail whose parsed values are kept.
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (failed[i] && (!final || i + 1 != pieces.size()))
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line_base + i + 1}));
    // A message's position counts every message before it in the log.
    std::vector<std::uint64_t> bases(parts, 0);
    for (std::size_t part = 0; part < parts; ++part) {
      bases[part] = message_base;
      message_base += messages[part].size();
    }
    std::vector<PartOutput> outputs(parts);
    const std::size_t want_first = sink.want_first();
    for_parts(parts, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t part = begin; part < end; ++part) {
        core::LegacyAttachmentMinter minter;
        for (std::size_t k = 0; k < messages[part].size(); ++k) {
          const core::ProjectionContext context{lineage, attribution, inventory, minter, bases[part] + k};
          if (auto item = core::project_message(messages[part][k], context))
            outputs[part].add(std::move(*item), want_first);
        }
        std::vector<core::Message>().swap(messages[part]);
      }
    });
    sink.take_async(std::move(outputs));
    line_base += pieces.size();
  }
  return {};
}

}  // namespace

std::optional<fs::path> private_spool_root(const fs::path& sessions_root) {
  if (sessions_root.empty()) return std::nullopt;
  fs::path root = sessions_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::string name = root.filename().string();
  if (name.empty() || name == "." || name == "..") return root / "public-spool";
  return root.parent_path() / (name + "-public-spool");
}

PublicHistoryError PublicHistoryError::protocol(const core::ClientProtocolError& error) {
  PublicHistoryError out(Kind::protocol, error.display());
  out.protocol_code_ = std::string(error.code());
  out.protocol_status_ = error.http_status();
  return out;
}

std::string_view PublicHistoryError::code() const {
  switch (kind_) {
    case Kind::checkpoint_expired: return "checkpoint_expired";
    case Kind::snapshot_capacity_exceeded: return "snapshot_capacity_exceeded";
    case Kind::protocol: return protocol_code_;
    case Kind::history_unavailable: return "history_unavailable";
    case Kind::history_corrupt: return "history_corrupt";
    case Kind::io: return "public_history_io";
  }
  return "public_history_io";
}

std::uint16_t PublicHistoryError::status() const {
  switch (kind_) {
    case Kind::checkpoint_expired: return 410;
    case Kind::snapshot_capacity_exceeded: return 503;
    case Kind::protocol: return protocol_status_;
    case Kind::history_unavailable: return 404;
    case Kind::history_corrupt: return 422;
    case Kind::io: return 500;
  }
  return 500;
}

std::string PublicHistoryError::display() const {
  switch (kind_) {
    case Kind::checkpoint_expired: return "checkpoint expired";
    case Kind::snapshot_capacity_exceeded: return "snapshot capacity exceeded";
    case Kind::protocol: return detail_;
    case Kind::history_unavailable: return "history unavailable";
    case Kind::history_corrupt: return "history corrupt: " + detail_;
    case Kind::io: return "public history io: " + detail_;
  }
  return detail_;
}

PublicHistoryService::PublicHistoryService(std::optional<fs::path> spool_root)
    : codec_(core::ClientTokenCodec::generate_key()) {
  registry_.configured_root = std::move(spool_root);
}

fs::path PublicHistoryService::spool_root() const {
  std::lock_guard lock(mutex_);
  if (registry_.configured_root) return *registry_.configured_root;
  return fs::temp_directory_path() / kTemporarySpoolName;
}

std::uint64_t PublicHistoryService::spooled_bytes() const {
  std::lock_guard lock(mutex_);
  return registry_.total_bytes;
}

void PublicHistoryService::drop(const Checkpoint& checkpoint) {
  std::error_code ignored;
  fs::remove(checkpoint.path, ignored);
  registry_.total_bytes = checkpoint.bytes > registry_.total_bytes ? 0 : registry_.total_bytes - checkpoint.bytes;
}

void PublicHistoryService::sweep_expired(base::Timestamp now) {
  for (auto it = registry_.checkpoints.begin(); it != registry_.checkpoints.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Checkpoint& c) {
      if (c.expires_at > now) return false;
      drop(c);
      return true;
    });
    // An empty list stays: it marks the session as captured in this run (see capture_checkpoint).
    ++it;
  }
}

std::expected<fs::path, Error> PublicHistoryService::session_spool_dir(const core::SessionId& session) {
  const fs::path root = registry_.configured_root ? *registry_.configured_root
                                                  : fs::temp_directory_path() / kTemporarySpoolName;
  if (registry_.configured_root) {
    // The configured root's parents are the daemon's own tree; only the root itself is checked.
    std::error_code ec;
    fs::create_directories(root.parent_path(), ec);
  }
  if (auto made = ensure_private_dir(root); !made) return std::unexpected(made.error());
  const fs::path dir = root / session.as_str();
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<core::OpaqueClientToken, core::ClientProtocolError> PublicHistoryService::mint_cursor(
    const core::SessionId& session, const std::string& checkpoint, std::uint64_t offset,
    std::int64_t expires_at_unix) const {
  core::ClientTokenClaimsV1 claims;
  claims.scope = core::KnownClientTokenScope::history_page;
  claims.session_id = session;
  claims.expires_at_unix = expires_at_unix;
  claims.payload = boost::json::value(boost::json::object{{"checkpoint", checkpoint}, {"offset", offset}});
  return codec_.mint(claims);
}

core::PublicHistoryPageV1 PublicHistoryService::build_page(const std::vector<core::PublicHistoryItemV1>& items,
                                                           const std::vector<std::uint64_t>& sizes,
                                                           std::uint64_t offset, const core::SessionId& session,
                                                           const Checkpoint& checkpoint,
                                                           std::int64_t cursor_expiry_unix) const {
  core::PublicHistoryPageV1 page;
  page.checkpoint_id = checkpoint.id;
  page.expires_at = checkpoint.expires_at;
  page.total_items = checkpoint.items;
  std::uint64_t bytes = 0;
  std::uint64_t next = offset;
  while (next < items.size()) {
    if (page.items.size() == kPageItems) break;
    if (!page.items.empty() && bytes + sizes[next] > kPageBytes) break;
    bytes += sizes[next];
    page.items.push_back(items[next]);
    ++next;
  }
  if (next < items.size()) {
    auto token = mint_cursor(session, checkpoint.id.as_str(), next, cursor_expiry_unix);
    if (token) page.next_page = std::move(*token);
  }
  return page;
}

PageResult PublicHistoryService::capture_checkpoint(const fs::path& session_dir, const core::SessionId& session,
                                                    const core::CredentialInventory& inventory, base::Timestamp now) {
  using session_history::SessionHistoryError;
  const fs::path log = session_dir / kLogFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(log, ec))) return std::unexpected(Error::history_unavailable());
  const bool v1 = session_history::is_regular_file_at(session_dir / session_history::kManifestFileName);
  auto corrupt = [](const SessionHistoryError& e) { return Error::history_corrupt(e.display()); };
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return std::unexpected(corrupt(SessionHistoryError::HistoryUnavailable{}));
  const int log_fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (log_fd < 0) return std::unexpected(corrupt(SessionHistoryError(base::FileError{"open", log, errno})));
  base::UniqueFd log_file(log_fd);

  Checkpoint checkpoint;
  checkpoint.id = core::SyncCheckpointId::random();
  checkpoint.captured_at = now;
  checkpoint.expires_at = base::Timestamp{now.seconds + kCheckpointLifetimeSeconds, now.nanos};
  const std::string key(session.as_str());
  std::optional<fs::path> dir;
  base::UniqueFd file;
  {
    std::lock_guard lock(mutex_);
    sweep_expired(now);
    auto made = session_spool_dir(session);
    if (!made) return std::unexpected(made.error());
    dir = *made;
    // The session's entry, even empty, marks it as captured in this run, so that a capture still
    // streaming keeps its file from a concurrent first capture's sweep.
    if (registry_.configured_root && !registry_.checkpoints.contains(key)) remove_orphaned_spools(*dir);
    registry_.checkpoints[key];
    checkpoint.path = *dir / (checkpoint.id.as_str() + ".jsonl");
    auto created = base::create_exclusive_nofollow(checkpoint.path, 0600);
    if (!created) return std::unexpected(Error::io(created.error().display()));
    file = std::move(*created);
  }
  auto fail = [&](Error error) -> PageResult {
    std::error_code ignored;
    fs::remove(checkpoint.path, ignored);
    return std::unexpected(std::move(error));
  };

  // The log is judged in full before anything else fails, as a whole-file read would.
  SpoolSink sink;
  sink.fd = file.get();
  sink.path = &checkpoint.path;
  const auto started = std::chrono::steady_clock::now();
  std::optional<history::PreparedPublicSpool> prepared;
  if (v1) prepared = history::take_prepared_public_spool(log_file.get());
  const double checked_ms = ms_since(started);
  if (prepared && ::lseek(log_file.get(), static_cast<off_t>(prepared->prefix_bytes), SEEK_SET) < 0) prepared.reset();
  // Blocks no larger than what is left to read (after a prepared spool, what the log gained):
  // a short log is not worth zeroing a full block for. A log that grew meanwhile grows them.
  const auto log_bytes = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t skipped = prepared ? std::min(prepared->prefix_bytes, log_bytes) : 0;
  const auto block_bytes =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(log_bytes - skipped + 1, 64 * 1024, kBlockBytes));
  LineBlocks blocks(log_file.get(), log, block_bytes);
  HistoryResult read;
  double adopted_ms = 0;
  if (prepared) {
    adopt_prepared(*prepared, sink);
    adopted_ms = ms_since(started);
    read = spool_v1(blocks, sink, prepared->prefix_lines, prepared->last_index);
  } else {
    read = v1 ? spool_v1(blocks, sink) : spool_legacy(blocks, sink, inventory);
  }
  sink.wait();
  OW_LOG_DEBUG(kPublicHistoryServiceTarget, "public history spooled", {"from_load", prepared.has_value()}, {"check_ms", checked_ms},
               {"adopt_ms", adopted_ms}, {"elapsed_ms", ms_since(started)}, {"items", sink.sizes.size()},
               {"bytes", sink.bytes});
  log_file = base::UniqueFd();
  if (!read) return fail(corrupt(read.error()));
  if (sink.write_error) return fail(Error::io(*sink.write_error));
  checkpoint.items = sink.sizes.size();
  checkpoint.bytes = sink.bytes;
  if (sink.bytes > kSpoolBudgetBytes) return fail(Error::snapshot_capacity_exceeded());
  if (sink.io_error) return fail(Error::io(sink.io_error->display()));
  // The load's spool is copied in once the checkpoint stands, through a descriptor of its own.
  base::UniqueFd copy_to;
  if (prepared && !prepared->parts.empty()) {
    copy_to = base::UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy_to.valid()) return fail(Error::io(base::FileError{"dup", checkpoint.path, errno}.display()));
  }
  if (auto closed = file.close(checkpoint.path); !closed) return fail(Error::io(closed.error().display()));

  std::lock_guard lock(mutex_);
  sweep_expired(now);
  if (registry_.total_bytes + checkpoint.bytes > kSpoolBudgetBytes) {
    std::error_code ignored;
    fs::remove(checkpoint.path, ignored);
    return std::unexpected(Error::snapshot_capacity_exceeded());
  }
  ::chmod(dir->c_str(), 0700);

  auto& list = registry_.checkpoints[key];
  list.push_back(checkpoint);
  registry_.total_bytes += checkpoint.bytes;
  while (list.size() > kCheckpointsPerSession) {
    drop(list.front());
    list.erase(list.begin());
  }
  if (copy_to.valid()) start_copy(std::move(prepared->parts), std::move(prepared->part_bytes), std::move(copy_to), checkpoint.path);
  return build_page(sink.first, sink.sizes, 0, session, checkpoint, checkpoint.expires_at.seconds);
}

PageResult PublicHistoryService::page_for_token(std::string_view text, const core::SessionId& session,
                                                base::Timestamp now) {
  using K = core::ClientProtocolError::Kind;
  auto token = core::OpaqueClientToken::parse(text);
  if (!token) return std::unexpected(Error::protocol(K::InvalidCursor));
  auto claims = codec_.validate(*token, core::KnownClientTokenScope::history_page, session, std::nullopt, now);
  if (!claims) return std::unexpected(Error::protocol(claims.error()));
  const boost::json::object* payload = claims->payload ? claims->payload->if_object() : nullptr;
  const boost::json::value* id_value = payload ? payload->if_contains("checkpoint") : nullptr;
  if (id_value == nullptr || !id_value->is_string()) return std::unexpected(Error::protocol(K::InvalidCursor));
  auto id = core::SyncCheckpointId::parse(std::string_view(id_value->as_string()));
  if (!id) return std::unexpected(Error::protocol(K::InvalidCursor));
  std::uint64_t offset = 0;
  if (const boost::json::value* o = payload->if_contains("offset")) {
    if (o->is_uint64()) offset = o->as_uint64();
    else if (o->is_int64() && o->as_int64() >= 0) offset = static_cast<std::uint64_t>(o->as_int64());
    else return std::unexpected(Error::protocol(K::InvalidCursor));
  }
  const std::int64_t cursor_expiry = claims->expires_at_unix;

  Checkpoint checkpoint;
  {
    std::lock_guard lock(mutex_);
    auto list = registry_.checkpoints.find(session.as_str());
    if (list == registry_.checkpoints.end()) return std::unexpected(Error::checkpoint_expired());
    auto found = std::find_if(list->second.begin(), list->second.end(),
                              [&](const Checkpoint& c) { return c.id == *id; });
    if (found == list->second.end() || found->expires_at <= now) return std::unexpected(Error::checkpoint_expired());
    checkpoint = *found;
  }

  await_copy(checkpoint.path);
  const int fd = ::open(checkpoint.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::checkpoint_expired());
  base::UniqueFd file(fd);
  // Only the page's lines (and one past it) are decoded; the others are only counted.
  std::vector<core::PublicHistoryItemV1> items;
  std::vector<std::uint64_t> sizes;
  std::uint64_t counted = 0;
  std::optional<Error> failure;
  std::string repaired;
  auto take = [&](std::string_view raw) {
    if (raw.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return;   // blank
    const std::uint64_t at = counted++;
    if (failure || at < offset || items.size() > kPageItems) return;
    const std::string_view line = base::trim_ascii(repair_utf8(raw, repaired));
    auto item = rl::try_from_json<core::PublicHistoryItemV1>(line);
    if (!item) {
      failure = Error::history_corrupt(item.error().display());
      return;
    }
    items.push_back(std::move(*item));
    sizes.push_back(line.size());
  };
  std::string buffer;
  std::size_t from = 0;
  for (;;) {
    constexpr std::size_t kChunk = 1024 * 1024;
    const std::size_t old = buffer.size();
    buffer.resize(old + kChunk);
    const ssize_t n = ::read(file.get(), buffer.data() + old, kChunk);
    if (n < 0 && errno == EINTR) {
      buffer.resize(old);
      continue;
    }
    if (n < 0) return std::unexpected(Error::checkpoint_expired());
    buffer.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', from)) != std::string::npos; from = start) {
      take(std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
    from = buffer.size();
  }
  take(buffer);
  if (failure) return std::unexpected(std::move(*failure));
  if (counted != checkpoint.items)
    return std::unexpected(
        Error::history_corrupt(fmt::format("spool item count {} != captured {}", counted, checkpoint.items)));
  if (offset > checkpoint.items) return std::unexpected(Error::checkpoint_expired());
  // The page from the items read, its cursor counted from the start of the checkpoint.
  core::PublicHistoryPageV1 page = build_page(items, sizes, 0, session, checkpoint, cursor_expiry);
  if (page.next_page) {
    auto token = mint_cursor(session, checkpoint.id.as_str(), offset + page.items.size(), cursor_expiry);
    if (token) page.next_page = std::move(*token);
    else page.next_page.reset();
  }
  return page;
}

ChunkResult PublicHistoryService::attachment_chunk(const fs::path& session_dir, std::string_view artifact_id,
                                                  std::uint64_t offset, std::optional<std::string> media_type) const {
  if (artifact_id.find('/') != std::string_view::npos || artifact_id.find("..") != std::string_view::npos)
    return std::unexpected(Error::history_unavailable());
  auto id = core::PublicArtifactId::parse(artifact_id);
  if (!id) return std::unexpected(Error::history_unavailable());
  const fs::path path = session_dir / "attachments" / (std::string(artifact_id) + ".bin");
  // A FIFO would hold the open itself; the check after it decides, this one only avoids the wait.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::unexpected(Error::history_unavailable());
  auto file = base::open_read_nofollow(path);
  if (!file) return std::unexpected(Error::history_unavailable());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(Error::history_unavailable());
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (offset >= total) return std::unexpected(Error::history_unavailable());
  std::string bytes(static_cast<std::size_t>(std::min(total - offset, kAttachmentChunkBytes)), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(file->get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::history_unavailable());
    if (n == 0) break;  // shrunk meanwhile: the chunk ends where the file does
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  core::PublicAttachmentChunkV1 chunk;
  chunk.artifact_id = *id;
  chunk.media_type = media_type ? std::move(*media_type) : std::string("application/octet-stream");
  chunk.total_length = total;
  chunk.offset = offset;
  chunk.data_base64 = base::base64_encode(std::string_view(bytes));
  return chunk;
}

std::expected<void, Error> PublicHistoryService::remove_session_spool(const core::SessionId& session) {
  std::optional<fs::path> root;
  {
    std::lock_guard lock(mutex_);
    root = registry_.configured_root;
    // Under a configured root its checkpoints go with the directory and their bytes stop counting.
    auto list = registry_.checkpoints.find(session.as_str());
    if (root && list != registry_.checkpoints.end()) {
      for (const auto& c : list->second)
        registry_.total_bytes = c.bytes > registry_.total_bytes ? 0 : registry_.total_bytes - c.bytes;
      registry_.checkpoints.erase(list);
    }
  }
  if (!root) return {};
  std::error_code ec;
  fs::remove_all(*root / session.as_str(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(Error::io(fmt::format("remove {}: {}", (*root / session.as_str()).string(), ec.message())));
  return {};
}

}  // namespace ow::daemon::public_history
