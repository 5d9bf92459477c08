// The authority actor on the daemon's multi-threaded runtime: several producers append while
// readers replay from cursors taken along the way and a follower merges its replay with the
// live records. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <random>

#include "daemon/sync/cursors.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

// ThreadSanitizer does not model the fence in Asio's executor reference counts.
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::sync {
namespace {

using K = core::SyncRecordKindV1;

constexpr int kProducers = 4;
constexpr int kAppendsEach = 2500;  // 10,000 in all: more than the journal keeps
constexpr int kReaders = 3;

rt::Task<std::shared_ptr<ProductionSyncAuthority>> start_here() {
  co_return ProductionSyncAuthority::start(core::SessionId::random());
}

rt::Task<std::string> current_cursor(std::shared_ptr<SyncAuthority> authority) {
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) throw std::runtime_error(snapshot.error().display());
  co_return snapshot->cursor.as_str();
}

// The revision a compact cursor names ("s.<epoch>.<revision>.<expiry>.<signature>").
std::uint64_t revision_of(const std::string& cursor) {
  const auto from = cursor.find('.', 2) + 1;
  return parse_base36(std::string_view(cursor).substr(from, cursor.find('.', from) - from)).value_or(UINT64_MAX);
}

rt::Task<void> produce(std::shared_ptr<SyncAuthority> authority, int producer) {
  for (int i = 0; i < kAppendsEach; ++i) {
    K record{K::JobsChanged{static_cast<std::uint64_t>(producer * kAppendsEach + i)}};
    auto committed = co_await authority->append(std::move(record));
    EXPECT_TRUE(committed.has_value());
  }
}

// Empty when the list is gap-free, strictly increasing and starts right after `after`.
std::string gaps(const std::vector<SharedSyncRecord>& records, std::uint64_t after) {
  std::uint64_t expected = after + 1;
  for (const auto& record : records) {
    const auto revision = record->revision.as_counter();
    if (revision != expected) {
      return "after " + std::to_string(after) + ": wanted " + std::to_string(expected) + ", got " +
             record->revision.as_str();
    }
    ++expected;
  }
  return {};
}

struct ReaderTally {
  std::atomic<int> replays{0};
  std::atomic<int> too_old{0};
};

rt::Task<void> read(std::shared_ptr<SyncAuthority> authority, std::atomic<bool>* producing, unsigned seed,
                    ReaderTally* tally) {
  std::mt19937 random(seed);
  std::vector<std::string> cursors;
  while (producing->load()) {
    cursors.push_back(co_await current_cursor(authority));
    std::optional<std::string> cursor = cursors[std::uniform_int_distribution<std::size_t>(0, cursors.size() - 1)(random)];
    const std::uint64_t after = revision_of(*cursor);
    auto records = co_await authority->replay(std::move(cursor));
    if (!records) {
      EXPECT_EQ(records.error().code(), "cursor_too_old");
      ++tally->too_old;
      continue;
    }
    EXPECT_EQ(gaps(*records, after), "");
    ++tally->replays;
  }
}

// Subscribes, then replays from a cursor taken before: replay and live records together give
// every revision once the duplicates are dropped.
rt::Task<std::string> follow(std::shared_ptr<SyncAuthority> authority, int wanted) {
  const std::string before = co_await current_cursor(authority);
  auto live = authority->subscribe();
  if (!live) co_return "no live records";
  std::optional<std::string> cursor = before;
  auto replayed = co_await authority->replay(std::move(cursor));
  if (!replayed) co_return "replay: " + replayed.error().display();
  std::vector<SharedSyncRecord> merged = *replayed;
  std::uint64_t last = merged.empty() ? revision_of(before) : merged.back()->revision.as_counter().value_or(0);
  while (static_cast<int>(merged.size()) < wanted) {
    auto next = co_await live->recv();
    if (!next) co_return next.error().is_lagged() ? "lagged" : "closed";
    if ((*next)->revision.as_counter().value_or(0) <= last) continue;  // already replayed
    last = (*next)->revision.as_counter().value_or(0);
    merged.push_back(std::move(*next));
  }
  co_return gaps(merged, revision_of(before));
}

TEST(SyncAuthorityUnderLoad, ReplaysFromCursorsAreGapFreeWhileProducersAppend) {
  rt::Runtime runtime;
  auto authority = runtime.block_on(start_here());
  const std::string first = runtime.block_on(current_cursor(authority));
  std::atomic<bool> producing{true};
  ReaderTally tally;
  std::vector<rt::JoinHandle<void>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(runtime.spawn(read(authority, &producing, 7u + static_cast<unsigned>(i), &tally)));
  }
  auto follower = runtime.spawn(follow(authority, 2000));
  std::vector<rt::JoinHandle<void>> producers;
  for (int i = 0; i < kProducers; ++i) producers.push_back(runtime.spawn(produce(authority, i)));
  for (auto& p : producers) ASSERT_TRUE(runtime.block_on(p.join()));
  producing.store(false);
  for (auto& r : readers) ASSERT_TRUE(runtime.block_on(r.join()));
  auto followed = runtime.block_on(follower.join());
  ASSERT_TRUE(followed);
  // A follower that falls 256 records behind is told so; what it does then is its route's concern.
  if (*followed != "lagged") {
    EXPECT_EQ(*followed, "");
  }
  EXPECT_GT(tally.replays.load(), 0);

  std::optional<std::string> evicted = first;
  auto too_old = runtime.block_on(authority->replay(std::move(evicted)));
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().code(), "cursor_too_old");
  std::optional<std::string> none;
  auto retained = runtime.block_on(authority->replay(std::move(none)));
  ASSERT_FALSE(retained) << "revision 1 is gone";
  const std::string latest = runtime.block_on(current_cursor(authority));
  const std::uint64_t head = revision_of(latest);
  std::optional<std::string> window_start = latest;
  auto tail = runtime.block_on(authority->replay(std::move(window_start)));
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->empty());
  EXPECT_GE(head, static_cast<std::uint64_t>(kProducers * kAppendsEach));
}

TEST(SyncAuthorityUnderLoad, CursorsOfAPreviousAuthorityAreRefused) {
  rt::Runtime runtime;
  auto previous = runtime.block_on(start_here());
  const std::string compact = runtime.block_on(current_cursor(previous));
  previous.reset();
  auto current = runtime.block_on(start_here());

  // A full cursor token of another run: another key and epoch.
  const core::ClientTokenCodec other_key = core::ClientTokenCodec::generate_key();
  core::ClientTokenClaimsV1 claims;
  claims.scope = core::KnownClientTokenScope::sync_cursor;
  claims.session_id = core::SessionId::random();
  claims.epoch_id = core::SyncEpochId::random();
  claims.expires_at_unix = base::Timestamp::from_system(std::chrono::system_clock::now()).seconds + 600;
  boost::json::object payload;
  payload["revision"] = 0;
  claims.payload = rl::Json(payload);
  const std::string full = other_key.mint(claims)->as_str();

  const std::pair<std::string, const char*> cases[] = {{compact, "epoch_mismatch"}, {full, "invalid_cursor"}};
  for (const auto& [text, code] : cases) {
    std::optional<std::string> cursor = text;
    auto replayed = runtime.block_on(current->replay(std::move(cursor)));
    ASSERT_FALSE(replayed) << code;
    EXPECT_EQ(replayed.error().code(), code);
  }
}

}  // namespace
}  // namespace ow::daemon::sync
