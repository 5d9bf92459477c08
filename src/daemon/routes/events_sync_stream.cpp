#include "daemon/routes/events_sync_stream.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "core/event/sync_envelope.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/select.hpp"

namespace ow::daemon::routes {

std::optional<std::string> encode_sync_record(const core::SyncRecordV1& record, const core::SessionId& session_id) {
  auto json = rl::try_to_json(core::sync_envelope(session_id, record));
  if (!json) {
    OW_LOG_WARN(kEventsTarget, "failed to encode ordered sync record as json; dropping",
                {"revision", record.revision.as_str()}, {"error", json.error().what()});
    return std::nullopt;
  }
  return sse_frame(record.revision.as_str(), *json);
}

std::string retention_gap_reason(std::uint64_t missed) { return fmt::format("retention gap ({} records dropped)", missed); }

SyncRecordSource::SyncRecordSource(SyncStreamState state)
    : replay_(std::move(state.replay)),
      records_(std::move(state.records)),
      shutdown_(std::move(state.shutdown)),
      session_id_(std::move(state.session_id)),
      authority_(std::move(state.authority)),
      guard_(std::move(state.guard)) {}

bool SyncRecordSource::shutdown_signalled() const { return shutdown_.is_closed() || shutdown_.borrow(); }

std::optional<std::string> SyncRecordSource::record_frame(const sync::SharedSyncRecord& record) {
  if (const std::optional<std::uint64_t> revision = record->revision.as_counter()) {
    if (high_water_ && *revision <= *high_water_) return std::nullopt;
    high_water_ = revision;
  }
  return encode_sync_record(*record, session_id_);
}

std::optional<std::string> SyncRecordSource::next_replayed() {
  while (replayed_ < replay_.size()) {
    if (auto frame = record_frame(replay_[replayed_++])) return frame;
  }
  if (!replay_.empty()) {
    replay_.clear();
    replay_.shrink_to_fit();   // the journal's records need not outlive their sending
  }
  return std::nullopt;
}

rt::Task<std::optional<std::string>> SyncRecordSource::reset_frame() {
  core::SyncRecordKindV1 reset{core::SyncRecordKindV1::ResetRequired{retention_gap_reason(*pending_reset_)}};
  auto committed = co_await authority_->append(std::move(reset));
  pending_reset_.reset();
  done_ = true;
  if (!committed) {
    OW_LOG_ERROR(kEventsTarget, "sync authority could not commit reset record", {"error", committed.error().display()});
    co_return std::nullopt;
  }
  co_return encode_sync_record(*committed, session_id_);
}

std::optional<std::string> SyncRecordSource::try_next() {
  if (done_ || pending_reset_) return std::nullopt;
  if (auto replayed = next_replayed()) return replayed;
  while (records_) {
    auto item = try_recv_broadcast(*records_);
    if (!item) return std::nullopt;
    if (const auto* lagged = std::get_if<Lagged>(&*item)) {
      pending_reset_ = lagged->missed;   // committed by the next call of next()
      return std::nullopt;
    }
    if (auto frame = record_frame(std::get<sync::SharedSyncRecord>(*item))) return frame;
  }
  return std::nullopt;
}

rt::Task<std::optional<std::string>> SyncRecordSource::next() {
  for (;;) {
    if (done_) co_return std::nullopt;
    if (auto replayed = next_replayed()) co_return replayed;
    if (pending_reset_) {
      auto frame = co_await reset_frame();
      co_return frame;
    }
    if (!records_) {
      done_ = true;
      co_return std::nullopt;
    }
    if (!draining_ && shutdown_signalled()) draining_ = true;
    if (draining_) {
      auto item = try_recv_broadcast(*records_);
      if (!item) {
        done_ = true;
        co_return std::nullopt;
      }
      if (const auto* lagged = std::get_if<Lagged>(&*item)) {
        pending_reset_ = lagged->missed;
        continue;
      }
      if (auto frame = record_frame(std::get<sync::SharedSyncRecord>(*item))) co_return frame;
      continue;
    }
    auto won = co_await rt::select_biased(records_->on_recv(), shutdown_.on_changed());
    if (won.index() == 1) {
      draining_ = true;
      continue;
    }
    auto& got = std::get<0>(won);
    if (!got) {
      if (got.error().is_closed()) {
        done_ = true;
        co_return std::nullopt;
      }
      pending_reset_ = got.error().skipped;
      continue;
    }
    if (auto frame = record_frame(*got)) co_return frame;
  }
}

rt::Task<std::expected<std::shared_ptr<SyncRecordSource>, sync::SyncAuthorityError>> open_sync_stream(
    std::shared_ptr<state::AppState> state, std::string after, SubscriberGuard guard,
    BetweenSubscribeAndReplay between) {
  std::shared_ptr<sync::SyncAuthority> authority = state->events.sync_authority;
  std::optional<SyncStreamState> stream;
  stream.emplace(SyncStreamState{{}, std::nullopt, state->events.shutdown_sender->subscribe(), state->session_id(),
                                 authority, std::move(guard)});
  stream->records = authority->subscribe();
  if (between) co_await between();
  std::optional<std::string> cursor = std::move(after);
  auto replayed = co_await authority->replay(std::move(cursor));
  if (!replayed) {
    stream.reset();   // the subscriptions and the place under the cap, before the answer
    co_return std::unexpected(std::move(replayed.error()));
  }
  stream->replay = std::move(*replayed);
  co_return std::make_shared<SyncRecordSource>(std::move(*stream));
}

}  // namespace ow::daemon::routes
