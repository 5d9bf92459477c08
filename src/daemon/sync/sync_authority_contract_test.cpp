// The contract every SyncAuthority keeps, run against each implementation in the table: the
// stand-in now, the authority actor when it lands.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync {
namespace {

struct Subject {
  std::string name;
  // The authority, and how to stop it.
  std::function<std::pair<std::shared_ptr<SyncAuthority>, std::function<void()>>()> make;
};

std::vector<Subject> subjects() {
  return {{"inert", [] {
             auto [events, rx] = rt::mpsc::channel<core::DaemonEvent>(4);
             auto authority = InertSyncAuthority::start(core::SessionId::random(), events);
             auto* inert = static_cast<InertSyncAuthority*>(authority.get());
             return std::pair{authority, std::function<void()>([inert] { inert->stop(); })};
           }}};
}

rt::Task<void> appends_commit_in_order(std::shared_ptr<SyncAuthority> authority) {
  std::vector<core::SyncRecordV1> committed;
  for (std::uint64_t count : {1u, 2u, 3u}) {
    core::SyncRecordKindV1 record{core::SyncRecordKindV1::JobsChanged{count}};
    auto r = co_await authority->append(std::move(record));
    EXPECT_TRUE(r.has_value());
    if (r) committed.push_back(*r);
  }
  EXPECT_EQ(committed.size(), 3u);
  for (std::size_t i = 0; i < committed.size(); ++i) {
    const core::SyncRecordKindV1 want{core::SyncRecordKindV1::JobsChanged{i + 1}};
    EXPECT_EQ(committed[i].record, core::SyncRecordPayload{want}) << "the record comes back whole";
    EXPECT_EQ(committed[i].lineage, committed[0].lineage) << "one lineage per authority";
    if (i > 0) {
      EXPECT_GT(committed[i].revision.as_counter(), committed[i - 1].revision.as_counter());
    }
  }
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot.has_value());
  if (snapshot) {
    EXPECT_EQ(snapshot->daemon_epoch, authority->epoch());
    EXPECT_FALSE(snapshot->cursor.as_str().empty());
  }
}

rt::Task<void> a_stopped_authority_refuses(std::shared_ptr<SyncAuthority> authority, std::function<void()> stop) {
  stop();
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::TodosChanged{1}};
  auto appended = co_await authority->append(std::move(record));
  EXPECT_EQ(appended ? std::string("<committed>") : appended.error().display(), "sync authority stopped");
  auto snapshot = co_await authority->snapshot();
  EXPECT_EQ(snapshot ? std::string("<snapshot>") : snapshot.error().display(), "sync authority stopped");
}

TEST(SyncAuthorityContract, AppendsCommitInOrderAndTheSnapshotCarriesTheEpoch) {
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    rt::TestRuntime rt;
    rt.block_on(appends_commit_in_order(s.make().first));
  }
}

TEST(SyncAuthorityContract, AStoppedAuthorityRefusesEveryRequest) {
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    rt::TestRuntime rt;
    auto [authority, stop] = s.make();
    rt.block_on(a_stopped_authority_refuses(authority, stop));
  }
}

TEST(InertSyncAuthority, NumbersAppendsFromOneAndKeepsNothing) {
  rt::TestRuntime rt;
  auto authority = std::make_shared<InertSyncAuthority>();
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::JobsChanged{0}};
  auto first = rt.block_on(authority->append(std::move(record)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision.as_str(), "1");
  auto snapshot = rt.block_on(authority->snapshot());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->cursor.as_str(), "1");
  EXPECT_TRUE(snapshot->jobs.empty());
  EXPECT_TRUE(snapshot->todos.empty());
}

}  // namespace
}  // namespace ow::daemon::sync
