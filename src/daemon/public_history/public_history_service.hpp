// PublicHistoryService: captures checkpoints of a session's durable history in its scrubbed
// public form, spools each to one file, and pages them to clients through cursor tokens signed
// with a key of this daemon run. Checkpoints live 600 s; a session keeps at most 8; all spools
// together stay under 1 GiB. The caller runs every operation on the blocking pool: they read
// and write files. The service's lock guards its registry of checkpoints only; no file is
// touched while it is held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/public_history.hpp"
#include "core/state/secret_scrub.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::daemon::public_history {

inline constexpr std::int64_t kCheckpointLifetimeSeconds = 600;
inline constexpr std::size_t kCheckpointsPerSession = 8;
inline constexpr std::uint64_t kSpoolBudgetBytes = 1'073'741'824;
inline constexpr std::size_t kPageItems = 200;
inline constexpr std::uint64_t kPageBytes = 1'048'576;
inline constexpr std::string_view kTemporarySpoolName = "ostrawind-public-spool";

// Flat on purpose: one kind and its texts (a variant of string-holding cases trips gcc 12's
// maybe-uninitialized, docs/HACKING.md).
class PublicHistoryError {
 public:
  enum class Kind : std::uint8_t {
    checkpoint_expired,
    snapshot_capacity_exceeded,
    protocol,
    history_unavailable,
    history_corrupt,
    io,
  };
  static PublicHistoryError checkpoint_expired() { return PublicHistoryError(Kind::checkpoint_expired, {}); }
  static PublicHistoryError snapshot_capacity_exceeded() {
    return PublicHistoryError(Kind::snapshot_capacity_exceeded, {});
  }
  static PublicHistoryError protocol(const core::ClientProtocolError& error);
  static PublicHistoryError history_unavailable() { return PublicHistoryError(Kind::history_unavailable, {}); }
  static PublicHistoryError history_corrupt(std::string detail) {
    return PublicHistoryError(Kind::history_corrupt, std::move(detail));
  }
  static PublicHistoryError io(std::string detail) { return PublicHistoryError(Kind::io, std::move(detail)); }

  Kind kind() const { return kind_; }
  std::string_view code() const;
  std::uint16_t status() const;
  std::string display() const;
  friend bool operator==(const PublicHistoryError&, const PublicHistoryError&) = default;

 private:
  PublicHistoryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;   // corrupt and I/O detail; the protocol error's display text
  std::string protocol_code_;
  std::uint16_t protocol_status_ = 0;
};

// The daemon's spool root: "<sessions root>-public-spool" beside the session trees, so that it
// lives in the daemon user's own data directory. Absent for a run without a session directory.
std::optional<std::filesystem::path> private_spool_root(const std::filesystem::path& sessions_root);

using PageResult = std::expected<core::PublicHistoryPageV1, PublicHistoryError>;
using ChunkResult = std::expected<core::PublicAttachmentChunkV1, PublicHistoryError>;

// Raw bytes of one attachment chunk, before base64.
inline constexpr std::uint64_t kAttachmentChunkBytes = 8'388'608;

class PublicHistoryService {
 public:
  // `spool_root` absent: the system temporary directory's "ostrawind-public-spool", which any
  // local user can reach first; only tests use it. The daemon passes a private directory.
  explicit PublicHistoryService(std::optional<std::filesystem::path> spool_root = std::nullopt);

  // Reads the session's log once (v1 or legacy, by its format.json), spools every public item
  // and answers the checkpoint's first page. A legacy log is scrubbed with `inventory`; a v1
  // log's records carry their projection already scrubbed.
  PageResult capture_checkpoint(const std::filesystem::path& session_dir, const core::SessionId& session,
                                const core::CredentialInventory& inventory, base::Timestamp now);
  // The page a `next_page` token of this run points at.
  PageResult page_for_token(std::string_view token, const core::SessionId& session, base::Timestamp now);
  // The bytes of `attachments/<artifact_id>.bin` in the session directory from `offset`, at most
  // kAttachmentChunkBytes of them, base64 encoded. Only that range is read. An id that is not a
  // minted one, a file that is missing, unreadable, a link or not a regular file, and an offset
  // not below its length are all history_unavailable.
  ChunkResult attachment_chunk(const std::filesystem::path& session_dir, std::string_view artifact_id,
                               std::uint64_t offset, std::optional<std::string> media_type) const;
  // Removes the session's spool directory under a configured root; nothing under the
  // temporary default. A missing directory is success.
  std::expected<void, PublicHistoryError> remove_session_spool(const core::SessionId& session);

  // For tests and the benchmark: the spool root in use and the bytes spooled now.
  std::filesystem::path spool_root() const;
  std::uint64_t spooled_bytes() const;
  // Minted exactly as a page's `next_page`, for tests that need a token with other claims.
  std::expected<core::OpaqueClientToken, core::ClientProtocolError> mint_cursor(const core::SessionId& session,
                                                                               const std::string& checkpoint,
                                                                               std::uint64_t offset,
                                                                               std::int64_t expires_at_unix) const;

 private:
  struct Checkpoint {
    std::filesystem::path path;
    core::SyncCheckpointId id;
    std::uint64_t bytes = 0;
    std::uint64_t items = 0;
    base::Timestamp captured_at;
    base::Timestamp expires_at;
  };
  struct Registry {
    // By session id, oldest first. A session's entry, even empty, marks it as captured in this run.
    std::map<std::string, std::vector<Checkpoint>> checkpoints;
    // The files of captures still streaming, named here before they are created, so that the
    // first capture's removal of an earlier run's files keeps them.
    std::set<std::filesystem::path> capturing;
    std::uint64_t total_bytes = 0;
  };

  // Registry lock held: each adds the files to remove, once it is released, to `removed`.
  void sweep_expired(base::Timestamp now, std::vector<std::filesystem::path>& removed);
  void drop(const Checkpoint& checkpoint, std::vector<std::filesystem::path>& removed);
  // Registry lock held: which of `files` in the session's directory no checkpoint of this run holds.
  std::vector<std::filesystem::path> orphans(const std::string& session, std::vector<std::filesystem::path> files) const;
  std::expected<std::filesystem::path, PublicHistoryError> session_spool_dir(const core::SessionId& session) const;
  core::PublicHistoryPageV1 build_page(const std::vector<core::PublicHistoryItemV1>& items,
                                       const std::vector<std::uint64_t>& sizes, std::uint64_t offset,
                                       const core::SessionId& session, const Checkpoint& checkpoint,
                                       std::int64_t cursor_expiry_unix) const;

  const std::optional<std::filesystem::path> configured_root_;
  core::ClientTokenCodec codec_;
  mutable std::mutex mutex_;
  Registry registry_;
};

}  // namespace ow::daemon::public_history
