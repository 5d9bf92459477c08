#include "daemon/public_history/public_history_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/state/history_projection.hpp"
#include "session_history/legacy.hpp"
#include "session_history/manifest.hpp"
#include "session_history/reader.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::public_history {

namespace fs = std::filesystem;
using Error = PublicHistoryError;

namespace {

// A session without a checkpoint of this run holds only files of earlier runs: their cursors
// were signed with another run's key, so nothing can page them and nothing else removes them.
void remove_orphaned_spools(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() == ".jsonl" && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

constexpr std::string_view kLogFileName = "log.jsonl";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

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

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// The public items of the session's durable log, in log order.
std::expected<std::vector<core::PublicHistoryItemV1>, Error> read_public_items(
    const fs::path& session_dir, const core::CredentialInventory& inventory) {
  const fs::path log = session_dir / kLogFileName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(log, ec))) return std::unexpected(Error::history_unavailable());
  std::vector<core::PublicHistoryItemV1> items;
  if (session_history::is_regular_file_at(session_dir / session_history::kManifestFileName)) {
    auto v1 = session_history::read_v1_history(log);
    if (!v1) return std::unexpected(Error::history_corrupt(v1.error().display()));
    for (auto& record : v1->records)
      if (auto* present = std::get_if<session_history::PublicPayloadStateV1::Present>(&record.public_payload.value))
        items.push_back(std::move(*present->item));
    return items;
  }
  auto legacy = session_history::read_legacy_history(log);
  if (!legacy) return std::unexpected(Error::history_corrupt(legacy.error().display()));
  core::LegacyAttachmentMinter minter;
  return session_history::project_legacy_public_items(legacy->messages, core::SyncLineageId::random(), inventory,
                                                      minter);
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
    it = list.empty() ? registry_.checkpoints.erase(it) : std::next(it);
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
  auto items = read_public_items(session_dir, inventory);
  if (!items) return std::unexpected(items.error());
  Checkpoint checkpoint;
  checkpoint.id = core::SyncCheckpointId::random();
  checkpoint.items = items->size();
  checkpoint.captured_at = now;
  checkpoint.expires_at = base::Timestamp{now.seconds + kCheckpointLifetimeSeconds, now.nanos};
  std::string buffer;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(items->size());
  for (const auto& item : *items) {
    auto line = rl::try_to_json(item);
    if (!line) return std::unexpected(Error::io(line.error().what()));
    sizes.push_back(line->size());
    buffer += *line;
    buffer += '\n';
  }
  checkpoint.bytes = buffer.size();

  std::lock_guard lock(mutex_);
  sweep_expired(now);
  if (registry_.total_bytes + buffer.size() > kSpoolBudgetBytes) return std::unexpected(Error::snapshot_capacity_exceeded());
  auto dir = session_spool_dir(session);
  if (!dir) return std::unexpected(dir.error());
  if (registry_.configured_root && !registry_.checkpoints.contains(std::string(session.as_str())))
    remove_orphaned_spools(*dir);
  checkpoint.path = *dir / (checkpoint.id.as_str() + ".jsonl");
  auto file = base::create_exclusive_nofollow(checkpoint.path, 0600);
  if (!file) return std::unexpected(Error::io(file.error().display()));
  auto written = base::write_all(
      file->get(), std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()), checkpoint.path);
  if (written) written = file->close(checkpoint.path);
  if (!written) {
    std::error_code ignored;
    fs::remove(checkpoint.path, ignored);
    return std::unexpected(Error::io(written.error().display()));
  }
  ::chmod(dir->c_str(), 0700);

  auto& list = registry_.checkpoints[session.as_str()];
  list.push_back(checkpoint);
  registry_.total_bytes += checkpoint.bytes;
  while (list.size() > kCheckpointsPerSession) {
    drop(list.front());
    list.erase(list.begin());
  }
  return build_page(*items, sizes, 0, session, checkpoint, checkpoint.expires_at.seconds);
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

  auto bytes = base::read_file_nofollow(checkpoint.path);
  if (!bytes) return std::unexpected(Error::checkpoint_expired());
  const std::string text_bytes = base::utf8_lossy(*bytes);
  std::vector<core::PublicHistoryItemV1> items;
  std::vector<std::uint64_t> sizes;
  std::string_view rest = text_bytes;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty()) continue;
    auto item = rl::try_from_json<core::PublicHistoryItemV1>(line);
    if (!item) return std::unexpected(Error::history_corrupt(item.error().display()));
    items.push_back(std::move(*item));
    sizes.push_back(line.size());
  }
  if (items.size() != checkpoint.items)
    return std::unexpected(Error::history_corrupt(
        fmt::format("spool item count {} != captured {}", items.size(), checkpoint.items)));
  if (offset > checkpoint.items) return std::unexpected(Error::checkpoint_expired());
  return build_page(items, sizes, offset, session, checkpoint, cursor_expiry);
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
