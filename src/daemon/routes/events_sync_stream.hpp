// The ordered sync mode of GET /events (`after` given): the records the authority still holds
// after the cursor, then every record it commits, each framed with its revision as `id:`. A
// receiver that falls behind has the authority commit a `reset_required` record, sends it as
// its last frame and ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/sync_record.hpp"
#include "daemon/routes/events_stream.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// "id: <revision>\ndata: <envelope, seq null, the record's emitted_at>\n\n", or nothing (with
// a warning) when the record cannot be encoded.
std::optional<std::string> encode_sync_record(const core::SyncRecordV1& record, const core::SessionId& session_id);

// "retention gap ({missed} records dropped)"
std::string retention_gap_reason(std::uint64_t missed);

struct SyncStreamState {
  std::vector<sync::SharedSyncRecord> replay;
  // Nothing when the authority keeps no live stream: the stream ends after the replay.
  std::optional<rt::broadcast::Receiver<sync::SharedSyncRecord>> records;
  rt::watch::Receiver<bool> shutdown;
  core::SessionId session_id;
  std::shared_ptr<sync::SyncAuthority> authority;
  SubscriberGuard guard;
};

class SyncRecordSource final : public httpd::FrameSource {
 public:
  explicit SyncRecordSource(SyncStreamState state);
  rt::Task<std::optional<std::string>> next() override;
  std::optional<std::string> try_next() override;

 private:
  std::optional<std::string> next_replayed();
  std::optional<std::string> record_frame(const sync::SharedSyncRecord& record);
  rt::Task<std::optional<std::string>> reset_frame();
  bool shutdown_signalled() const;

  std::vector<sync::SharedSyncRecord> replay_;
  std::size_t replayed_ = 0;
  std::optional<rt::broadcast::Receiver<sync::SharedSyncRecord>> records_;
  rt::watch::Receiver<bool> shutdown_;
  core::SessionId session_id_;
  std::shared_ptr<sync::SyncAuthority> authority_;
  SubscriberGuard guard_;
  // Revisions strictly increase within an epoch and the replay precedes the live records, so
  // the highest revision sent tells every copy already sent.
  std::optional<std::uint64_t> high_water_;
  // A lag taken from the receiver whose reset is not committed yet.
  std::optional<std::uint64_t> pending_reset_;
  bool draining_ = false;
  bool done_ = false;
};

// Subscribes to the shutdown signal, then to the authority's records, then replays after the
// cursor; on the authority's refusal the subscriptions and the guard are gone before it
// returns.
rt::Task<std::expected<std::shared_ptr<SyncRecordSource>, sync::SyncAuthorityError>> open_sync_stream(
    std::shared_ptr<state::AppState> state, std::string after, SubscriberGuard guard,
    BetweenSubscribeAndReplay between = {});

}  // namespace ow::daemon::routes
