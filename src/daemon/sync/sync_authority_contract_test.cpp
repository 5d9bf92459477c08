// The contract every SyncAuthority keeps, run against the stand-in and the authority actor.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync::sync_authority_contract_test {
namespace {

using K = core::SyncRecordKindV1;

struct Subject {
  std::string name;
  // Built inside the test's runtime; `stop` plays an authority whose actor has ended.
  std::function<std::shared_ptr<SyncAuthority>()> make;
  std::function<void(SyncAuthority&)> stop;
  // The stand-in keeps no journal: it replays nothing.
  bool replays = true;
};

void PrintTo(const Subject& s, std::ostream* os) { *os << s.name; }

std::vector<Subject> subjects() {
  return {
      {"inert",
       [] {
         auto [events, rx] = rt::mpsc::channel<core::DaemonEvent>(4);
         return InertSyncAuthority::start(core::SessionId::random(), events);
       },
       [](SyncAuthority& a) { static_cast<InertSyncAuthority&>(a).stop(); }, false},
      {"actor",
       [] {
         auto [events, rx] = rt::mpsc::channel<core::DaemonEvent>(4);
         return ProductionSyncAuthority::start_for(core::SessionId::random(), events);
       },
       [](SyncAuthority& a) { static_cast<ProductionSyncAuthority&>(a).stop(); }},
  };
}

class SyncAuthorityContract : public ::testing::TestWithParam<Subject> {
 protected:
  // Runs `body` with a fresh authority built on the test runtime.
  template <class F>
  void run(F body) {
    rt::TestRuntime rt;
    const Subject& s = GetParam();
    rt.block_on(body(s.make(), s.stop));
  }
};

rt::Task<core::SyncRecordV1> append_jobs(std::shared_ptr<SyncAuthority> authority, std::uint64_t count) {
  K record{K::JobsChanged{count}};
  auto committed = co_await authority->append(std::move(record));
  EXPECT_TRUE(committed.has_value());
  co_return committed ? *committed : core::SyncRecordV1{};
}

std::vector<std::uint64_t> revisions_of(const std::vector<SharedSyncRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r->revision.as_counter().value_or(0));
  return out;
}

bool strictly_increasing(const std::vector<std::uint64_t>& revisions) {
  return std::ranges::adjacent_find(revisions, std::greater_equal<>()) == revisions.end();
}

// A replay consumer subscribes first, then replays: a record committed in between reaches it
// through both, and it drops the second copy by revision.
rt::Task<void> subscribe_then_replay(std::shared_ptr<SyncAuthority> authority, bool replays) {
  (void)co_await append_jobs(authority, 1);
  auto before = co_await authority->snapshot();
  EXPECT_TRUE(before.has_value());
  if (!before) co_return;
  auto live = authority->subscribe();
  EXPECT_TRUE(live.has_value());
  if (!live) co_return;
  std::vector<core::SyncRecordV1> committed;
  for (std::uint64_t count : {2u, 3u, 4u}) {
    auto producer = rt::spawn(append_jobs(authority, count));
    auto joined = co_await producer.join();
    if (joined) committed.push_back(*joined);
  }
  EXPECT_EQ(committed.size(), 3u);
  for (const core::SyncRecordV1& record : committed) {
    auto seen = live->try_recv();
    EXPECT_TRUE(seen && **seen == record) << "live: " << record.revision.as_str();
  }
  if (!replays) co_return;
  std::optional<std::string> cursor = before->cursor.as_str();
  auto replayed = co_await authority->replay(std::move(cursor));
  EXPECT_TRUE(replayed.has_value());
  if (!replayed) co_return;
  EXPECT_TRUE(strictly_increasing(revisions_of(*replayed)));
  EXPECT_EQ(replayed->size(), committed.size());
  for (std::size_t i = 0; i < replayed->size() && i < committed.size(); ++i) {
    EXPECT_EQ(*(*replayed)[i], committed[i]) << "replay: " << committed[i].revision.as_str();
  }
  std::optional<std::string> no_cursor;
  auto everything = co_await authority->replay(std::move(no_cursor));
  EXPECT_TRUE(everything && strictly_increasing(revisions_of(*everything)) && everything->size() == 4u);
}

TEST_P(SyncAuthorityContract, ARecordCommittedBetweenSubscribeAndReplayIsInBoth) {
  const bool replays = GetParam().replays;
  run([replays](std::shared_ptr<SyncAuthority> authority, std::function<void(SyncAuthority&)>) {
    return subscribe_then_replay(std::move(authority), replays);
  });
}

std::string error_or(const auto& result, std::string_view ok) {
  return result ? std::string(ok) : result.error().display();
}

core::PromptId prompt() { return core::PromptId::new_v7(); }

rt::Task<void> appends_commit_in_order(std::shared_ptr<SyncAuthority> authority, std::function<void(SyncAuthority&)>) {
  auto live = authority->subscribe();
  std::vector<core::SyncRecordV1> committed;
  for (std::uint64_t count : {1u, 2u, 3u}) {
    K record{K::JobsChanged{count}};
    auto r = co_await authority->append(std::move(record));
    EXPECT_TRUE(r.has_value());
    if (r) committed.push_back(*r);
  }
  EXPECT_EQ(committed.size(), 3u);
  for (std::size_t i = 0; i < committed.size(); ++i) {
    const K want{K::JobsChanged{i + 1}};
    EXPECT_EQ(committed[i].record, core::SyncRecordPayload{want}) << "the record comes back whole";
    EXPECT_EQ(committed[i].lineage, committed[0].lineage) << "one lineage per authority";
    if (i > 0) {
      EXPECT_GT(committed[i].revision.as_counter(), committed[i - 1].revision.as_counter());
    }
    if (live) {
      auto seen = live->try_recv();
      EXPECT_TRUE(seen.has_value()) << "every committed record reaches live subscribers";
      if (seen) {
        EXPECT_EQ(**seen, committed[i]);
      }
    }
  }
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot.has_value());
  if (snapshot) {
    EXPECT_EQ(snapshot->daemon_epoch, authority->epoch());
    EXPECT_FALSE(snapshot->cursor.as_str().empty());
  }
}

rt::Task<void> a_stopped_authority_refuses(std::shared_ptr<SyncAuthority> authority,
                                           std::function<void(SyncAuthority&)> stop) {
  stop(*authority);
  K record{K::TodosChanged{1}};
  auto appended = co_await authority->append(std::move(record));
  EXPECT_EQ(error_or(appended, "<committed>"), "sync authority stopped");
  auto snapshot = co_await authority->snapshot();
  EXPECT_EQ(error_or(snapshot, "<snapshot>"), "sync authority stopped");
  auto started = co_await authority->publish_turn_started(prompt());
  EXPECT_EQ(error_or(started, "<started>"), "sync authority stopped");
  auto replayed = co_await authority->replay(std::nullopt);
  EXPECT_EQ(error_or(replayed, "<replayed>"), "sync authority stopped");
  auto baseline = co_await authority->catalog_baseline();
  EXPECT_EQ(error_or(baseline, "<baseline>"), "sync authority stopped");
  if (!baseline) {
    EXPECT_EQ(baseline.error().protocol_error().http_status(), 500);
  }
  K::InterrogativeWithdrawn withdrawn{"q-1"};
  auto permit = co_await authority->reserve_permission_withdrawal(std::move(withdrawn));
  EXPECT_EQ(error_or(permit, "<permit>"), "sync authority stopped");
}

rt::Task<void> turn_generations_count_from_one(std::shared_ptr<SyncAuthority> authority,
                                               std::function<void(SyncAuthority&)>) {
  auto first = co_await authority->publish_turn_started(prompt());
  auto second = co_await authority->publish_turn_started(prompt());
  EXPECT_EQ(first.value_or(0), 1u);
  EXPECT_EQ(second.value_or(0), 2u);
  // Another prompt than the active turn's: nothing applies.
  auto outcome = co_await authority->publish_turn_outcome(prompt(), false, std::nullopt);
  EXPECT_TRUE(outcome.has_value());
  if (outcome) {
    EXPECT_FALSE(outcome->has_value());
  }
}

// A registered question is withdrawn when its permit is dropped; an unregistered one is not.
rt::Task<void> a_dropped_permit_withdraws_its_question(std::shared_ptr<SyncAuthority> authority,
                                                       std::function<void(SyncAuthority&)>) {
  auto live = authority->subscribe();
  {
    K::InterrogativeWithdrawn unused{"q-unregistered"};
    auto permit = co_await authority->reserve_permission_withdrawal(std::move(unused));
    EXPECT_TRUE(permit.has_value());
  }
  {
    K::InterrogativeWithdrawn withdrawal{"q-1"};
    auto permit = co_await authority->reserve_permission_withdrawal(std::move(withdrawal));
    EXPECT_TRUE(permit.has_value());
    if (!permit) co_return;
    K::InterrogativeRegistered registration{"q-1", "permission", std::nullopt};
    auto reply = permit->enqueue_registration(registration);
    EXPECT_TRUE(reply.has_value());
    if (!reply) co_return;
    auto again = permit->enqueue_registration(registration);
    EXPECT_EQ(error_or(again, "<sent twice>"), "permission registration slot was consumed");
    auto committed = co_await reply->recv();
    EXPECT_TRUE(committed.has_value() && committed->has_value());
  }
  // Nobody awaits the withdrawal's append; a snapshot is served after every queued publication.
  (void)co_await authority->snapshot();
  std::vector<std::string> seen;
  while (live) {
    auto record = live->try_recv();
    if (!record) break;
    const auto& kind = std::get<K>((*record)->record.v);
    if (const auto* r = std::get_if<K::InterrogativeRegistered>(&kind.v)) seen.push_back("registered " + r->interrogative_id);
    if (const auto* w = std::get_if<K::InterrogativeWithdrawn>(&kind.v)) seen.push_back("withdrawn " + w->interrogative_id);
  }
  if (live) {
    EXPECT_EQ(seen, (std::vector<std::string>{"registered q-1", "withdrawn q-1"}));
  }
}

rt::Task<void> an_unchanged_catalog_publishes_nothing(std::shared_ptr<SyncAuthority> authority,
                                                      std::function<void(SyncAuthority&)>) {
  auto baseline = co_await authority->catalog_baseline();
  EXPECT_TRUE(baseline.has_value());
  if (!baseline) co_return;
  EXPECT_EQ(*baseline, core::DaemonCatalogV1::empty(authority->epoch(), core::RevisionString::from_counter(0)));
  std::vector<std::string> tools{"tools"};
  core::DaemonCatalogV1 unchanged = *baseline;
  auto same = co_await authority->publish_catalog_change(std::move(unchanged), std::move(tools));
  EXPECT_TRUE(same.has_value() && !same->has_value());
  core::DaemonCatalogV1 changed = *baseline;
  changed.facets.push_back(core::DaemonCatalogFacetV1{});
  std::vector<std::string> domains{"facets", "tools", "facets"};
  auto published = co_await authority->publish_catalog_change(std::move(changed), std::move(domains));
  EXPECT_TRUE(published.has_value() && published->has_value());
  if (published && *published) {
    EXPECT_EQ((*published)->catalog_revision.as_str(), "1");
  }
  auto now = co_await authority->catalog_baseline();
  if (now && published && *published) {
    EXPECT_EQ(*now, **published);
  }
}

TEST_P(SyncAuthorityContract, AppendsCommitInOrderAndTheSnapshotCarriesTheEpoch) { run(appends_commit_in_order); }
TEST_P(SyncAuthorityContract, AStoppedAuthorityRefusesEveryRequest) { run(a_stopped_authority_refuses); }
TEST_P(SyncAuthorityContract, TurnGenerationsCountFromOne) { run(turn_generations_count_from_one); }
TEST_P(SyncAuthorityContract, ADroppedPermitWithdrawsItsQuestion) { run(a_dropped_permit_withdraws_its_question); }
TEST_P(SyncAuthorityContract, AnUnchangedCatalogPublishesNothing) { run(an_unchanged_catalog_publishes_nothing); }

INSTANTIATE_TEST_SUITE_P(Authorities, SyncAuthorityContract, ::testing::ValuesIn(subjects()),
                         [](const auto& info) { return info.param.name; });

TEST(InertSyncAuthority, NumbersAppendsFromOneAndKeepsNothing) {
  rt::TestRuntime rt;
  auto authority = std::make_shared<InertSyncAuthority>();
  K record{K::JobsChanged{0}};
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
}  // namespace ow::daemon::sync::sync_authority_contract_test
