#include "daemon/public_history/public_history_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/text_space.hpp"
#include "daemon/public_history/block_reader.hpp"
#include "daemon/public_history/fan_out.hpp"
#include "daemon/public_history/spool_dir.hpp"
#include "daemon/public_history/spool_sink.hpp"
#include "session_history/manifest.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::public_history {

namespace fs = std::filesystem;
using Error = PublicHistoryError;

namespace {

constexpr std::string_view kLogFileName = "log.jsonl";
constexpr std::string_view kPublicHistoryServiceTarget = "ostrawind_daemon::public_history";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void remove_files(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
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
    : configured_root_(std::move(spool_root)), codec_(core::ClientTokenCodec::generate_key()) {}

fs::path PublicHistoryService::spool_root() const {
  if (configured_root_) return *configured_root_;
  return fs::temp_directory_path() / kTemporarySpoolName;
}

std::uint64_t PublicHistoryService::spooled_bytes() const {
  std::lock_guard lock(mutex_);
  return registry_.total_bytes;
}

void PublicHistoryService::drop(const Checkpoint& checkpoint, std::vector<fs::path>& removed) {
  removed.push_back(checkpoint.path);
  registry_.total_bytes = checkpoint.bytes > registry_.total_bytes ? 0 : registry_.total_bytes - checkpoint.bytes;
}

void PublicHistoryService::sweep_expired(base::Timestamp now, std::vector<fs::path>& removed) {
  for (auto& [session, list] : registry_.checkpoints) {
    // An empty list stays: it marks the session as captured in this run (see capture_checkpoint).
    std::erase_if(list, [&](const Checkpoint& c) {
      if (c.expires_at > now) return false;
      drop(c, removed);
      return true;
    });
  }
}

std::vector<fs::path> PublicHistoryService::orphans(const std::string& session, std::vector<fs::path> files) const {
  const auto list = registry_.checkpoints.find(session);
  std::erase_if(files, [&](const fs::path& file) {
    if (registry_.capturing.contains(file)) return true;
    return list != registry_.checkpoints.end() &&
           std::any_of(list->second.begin(), list->second.end(), [&](const Checkpoint& c) { return c.path == file; });
  });
  return files;
}

std::expected<fs::path, Error> PublicHistoryService::session_spool_dir(const core::SessionId& session) const {
  const fs::path root = spool_root();
  if (configured_root_) {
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
  auto made = session_spool_dir(session);
  if (!made) return std::unexpected(made.error());
  const fs::path dir = std::move(*made);
  checkpoint.path = dir / (checkpoint.id.as_str() + ".jsonl");
  // Named as capturing before the file exists: a first capture that lists the directory after
  // that finds the name taken, and one that listed it before cannot have seen the file.
  std::vector<fs::path> expired;
  bool first_of_run = false;
  {
    std::lock_guard lock(mutex_);
    sweep_expired(now, expired);
    first_of_run = configured_root_ && !registry_.checkpoints.contains(key);
    registry_.checkpoints[key];
    registry_.capturing.insert(checkpoint.path);
  }
  remove_files(expired);
  auto stop_capturing = [&] {
    std::lock_guard lock(mutex_);
    registry_.capturing.erase(checkpoint.path);
  };
  // A session without a checkpoint of this run holds only files of earlier runs: their cursors
  // were signed with another run's key, so nothing can page them and nothing else removes them.
  if (first_of_run) {
    std::vector<fs::path> earlier = checkpoint_files(dir);
    {
      std::lock_guard lock(mutex_);
      earlier = orphans(key, std::move(earlier));
    }
    remove_spool_files(earlier);
  }
  auto created = base::create_exclusive_nofollow(checkpoint.path, 0600);
  if (!created) {
    stop_capturing();
    return std::unexpected(Error::io(created.error().display()));
  }
  base::UniqueFd file = std::move(*created);
  auto fail = [&](Error error) -> PageResult {
    std::error_code ignored;
    fs::remove(checkpoint.path, ignored);
    stop_capturing();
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

  std::vector<fs::path> removed;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    registry_.capturing.erase(checkpoint.path);
    sweep_expired(now, removed);
    if (registry_.total_bytes + checkpoint.bytes <= kSpoolBudgetBytes) {
      admitted = true;
      auto& list = registry_.checkpoints[key];
      list.push_back(checkpoint);
      registry_.total_bytes += checkpoint.bytes;
      while (list.size() > kCheckpointsPerSession) {
        drop(list.front(), removed);
        list.erase(list.begin());
      }
    }
  }
  remove_files(removed);
  if (!admitted) {
    std::error_code ignored;
    fs::remove(checkpoint.path, ignored);
    return std::unexpected(Error::snapshot_capacity_exceeded());
  }
  ::chmod(dir.c_str(), 0700);
  // Before the first page hands out a cursor, so that every page read of the file waits for it.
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
  const std::optional<fs::path>& root = configured_root_;
  {
    std::lock_guard lock(mutex_);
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
