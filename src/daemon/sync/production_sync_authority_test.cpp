// The authority actor through its handle: where it runs, the order of its two channels, the
// turn commands, and what its callers see when it ends.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>

#include "daemon/sync/production_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync {
namespace {

using K = core::SyncRecordKindV1;
using Result = core::ClientOperationResultV1;

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

TEST(SyncAuthorityActor, BuiltOutsideAnyRuntimeItRunsOnAThreadOfItsOwn) {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  rt::Runtime runtime;
  K record{K::TodosChanged{2}};
  auto appended = runtime.block_on(authority->append(std::move(record)));
  ASSERT_TRUE(appended) << appended.error().display();
  EXPECT_EQ(appended->revision.as_str(), "1");
  const auto names = thread_names();
  EXPECT_NE(std::ranges::find(names, "ostrawind-sync-"), names.end()) << "the OS keeps 15 bytes of the name";
}

rt::Task<void> first_snapshot(std::shared_ptr<ProductionSyncAuthority> authority) {
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot.has_value());
  if (!snapshot) co_return;
  EXPECT_TRUE(snapshot->cursor.as_str().starts_with("s." + authority->epoch().as_str() + ".0."))
      << snapshot->cursor.as_str();
  EXPECT_EQ(snapshot->features.size(), 5u);
  EXPECT_EQ(snapshot->selections.facet, "execute");
  EXPECT_EQ(snapshot->selections.model, "unknown");
  EXPECT_TRUE(snapshot->operation_window.has_value()) << "every snapshot asks for a window";
  EXPECT_TRUE(snapshot->actions.can_submit_prompt);
  EXPECT_FALSE(snapshot->turn.has_value());
}

TEST(SyncAuthorityActor, TheFirstSnapshotDescribesAnIdleSession) {
  rt::TestRuntime rt;
  rt.block_on(first_snapshot(ProductionSyncAuthority::start(core::SessionId::random())));
}

// Whichever channel the actor happens to poll first, a snapshot shows a registration that was
// queued on a reserved place before it.
rt::Task<void> snapshot_after_priority_publication() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  K::InterrogativeWithdrawn withdrawal{"q-7"};
  auto permit = co_await authority->reserve_permission_withdrawal(std::move(withdrawal));
  EXPECT_TRUE(permit.has_value());
  if (!permit) co_return;
  K::InterrogativeRegistered registration{"q-7", "permission", std::nullopt};
  auto reply = permit->enqueue_registration(std::move(registration));
  EXPECT_TRUE(reply.has_value());
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot.has_value());
  if (snapshot) {
    EXPECT_EQ(snapshot->interrogatives.size(), 1u);
    EXPECT_FALSE(snapshot->actions.can_cancel_turn);
  }
  permit->disarm();
}

TEST(SyncAuthorityActor, ASnapshotReflectsQueuedPriorityPublications) {
  for (int round = 0; round < 16; ++round) {
    rt::TestRuntime rt;
    rt.block_on(snapshot_after_priority_publication());
  }
}

// Holds a registered question until aborted; the permit goes with the task's frame.
rt::Task<void> ask_and_wait(SyncAuthority* authority, rt::oneshot::Receiver<int> never) {
  K::InterrogativeWithdrawn withdrawal{"q-aborted"};
  auto permit = co_await authority->reserve_permission_withdrawal(std::move(withdrawal));
  if (!permit) co_return;
  K::InterrogativeRegistered registration{"q-aborted", "permission", std::nullopt};
  auto reply = permit->enqueue_registration(std::move(registration));
  if (!reply) co_return;
  (void)co_await reply->recv();
  (void)co_await never.recv();
}

rt::Task<void> an_aborted_wait_still_withdraws() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  auto [never_tx, never_rx] = rt::oneshot::channel<int>();
  auto asking = rt::spawn(ask_and_wait(authority.get(), std::move(never_rx)));
  for (int i = 0; i < 8; ++i) co_await rt::yield_now();
  auto during = co_await authority->snapshot();
  EXPECT_TRUE(during && during->interrogatives.size() == 1u);
  asking.abort();
  (void)co_await asking.join();
  auto after = co_await authority->snapshot();
  EXPECT_TRUE(after && after->interrogatives.empty()) << "the withdrawal went through its reserved place";
}

TEST(SyncAuthorityActor, AnAbortedPermissionWaitStillWithdrawsItsQuestion) {
  rt::TestRuntime rt;
  rt.block_on(an_aborted_wait_still_withdraws());
}

std::string outcome_name(const std::expected<TurnCancelOutcome, SyncAuthorityError>& outcome) {
  if (!outcome) return "error: " + outcome.error().display();
  switch (outcome->index()) {
    case 0: return "stale";
    case 1: return "already terminal";
    default: return "cancel requested";
  }
}

rt::Task<void> turn_lifecycle() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  const auto p = core::PromptId::new_v7();
  const auto other = core::PromptId::new_v7();
  EXPECT_EQ(outcome_name(co_await authority->request_turn_cancel(std::nullopt, std::nullopt)), "stale")
      << "no active turn";
  auto generation = co_await authority->publish_turn_started(p);
  EXPECT_EQ(generation.value_or(0), 1u);

  struct Case {
    const char* name;
    std::optional<core::PromptId> prompt;
    std::optional<std::uint64_t> generation;
    const char* want;
  };
  const Case cases[] = {
      {"another generation", std::nullopt, 2, "stale"},
      {"another prompt", other, std::nullopt, "stale"},
      {"the active turn", p, 1, "cancel requested"},
      // The turn still runs: a repeated cancel is signalled again, never called terminal.
      {"cancel already requested", p, 1, "cancel requested"},
  };
  for (const Case& c : cases) {
    auto outcome = co_await authority->request_turn_cancel(c.prompt, c.generation);
    EXPECT_EQ(outcome_name(outcome), c.want) << c.name;
    if (outcome && std::holds_alternative<TurnCancelStale>(*outcome)) {
      EXPECT_EQ(std::get<TurnCancelStale>(*outcome).committed_cursor.as_str(), "1") << c.name;
    }
  }

  auto not_ours = co_await authority->publish_turn_outcome(other, false, std::nullopt);
  EXPECT_TRUE(not_ours && !not_ours->has_value()) << "another prompt's outcome appends nothing";
  auto early_release = co_await authority->publish_slot_released();
  EXPECT_TRUE(early_release && !early_release->has_value()) << "nothing is finalizing yet";
  auto failed = co_await authority->publish_turn_outcome(p, true, std::nullopt);
  EXPECT_TRUE(failed && failed->has_value());
  if (failed && *failed) {
    const K want{K::TurnFailed{1, p, "turn failed"}};
    EXPECT_EQ((*failed)->record, core::SyncRecordPayload{want});
  }
  auto twice = co_await authority->publish_turn_outcome(p, false, std::nullopt);
  EXPECT_TRUE(twice && !twice->has_value()) << "a finalizing turn takes no second outcome";
  EXPECT_EQ(outcome_name(co_await authority->request_turn_cancel(p, std::nullopt)), "already terminal");
  auto released = co_await authority->publish_slot_released();
  EXPECT_TRUE(released && released->has_value());
  if (released && *released) {
    EXPECT_EQ((*released)->record, core::SyncRecordPayload{K{K::SlotReleased{1}}});
  }
  auto again = co_await authority->publish_slot_released();
  EXPECT_TRUE(again && !again->has_value());
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot && !snapshot->turn && snapshot->actions.can_submit_prompt);
}

TEST(SyncAuthorityActor, TurnCommandsFollowTheActiveTurn) {
  rt::TestRuntime rt;
  rt.block_on(turn_lifecycle());
}

rt::Task<void> reset_window_mints_a_new_one() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  auto before = co_await authority->snapshot();
  EXPECT_TRUE(before && before->operation_window);
  if (!before || !before->operation_window) co_return;
  core::SessionSyncSnapshotV1 rebuilt = *before;
  rebuilt.title = "restored";
  auto cursor = co_await authority->install_snapshot_reset_window(std::move(rebuilt));
  EXPECT_TRUE(cursor.has_value());
  auto after = co_await authority->snapshot();
  EXPECT_TRUE(after && after->operation_window);
  if (!after || !after->operation_window) co_return;
  EXPECT_NE(after->operation_window->window_id, before->operation_window->window_id);
  EXPECT_EQ(after->title, std::optional<std::string>("restored"));
  auto summary = co_await authority->snapshot_with_summary();
  EXPECT_TRUE(summary && !summary->activity) << "installing a snapshot is no activity";
}

TEST(SyncAuthorityActor, InstallSnapshotResetWindowDiscardsTheWindow) {
  rt::TestRuntime rt;
  rt.block_on(reset_window_mints_a_new_one());
}

core::ClientOperationContextV1 context_of(const core::SessionSyncSnapshotV1& snapshot) {
  return core::ClientOperationContextV1{snapshot.daemon_epoch, snapshot.operation_window->token,
                                        core::ClientOperationId::new_v7()};
}

rt::Task<std::expected<Result, SyncAuthorityError>> wait_on(SyncAuthority* authority,
                                                            core::ClientOperationContextV1 context) {
  co_return co_await authority->wait_operation(std::move(context), "fp");
}

rt::Task<void> a_repeat_waits_for_the_first_result() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) co_return;
  const auto context = context_of(*snapshot);
  auto first = co_await authority->reserve_operation(context, "fp");
  auto second = co_await authority->reserve_operation(context, "fp");
  EXPECT_TRUE(first && first->kind == OperationReservation::Kind::reserved);
  EXPECT_TRUE(second && second->kind == OperationReservation::Kind::existing);
  auto conflict = co_await authority->reserve_operation(context, "other");
  EXPECT_TRUE(!conflict && conflict.error().code() == "operation_payload_conflict" &&
              conflict.error().protocol_error().http_status() == 409);
  auto waiter = rt::spawn(wait_on(authority.get(), context));
  for (int i = 0; i < 4; ++i) co_await rt::yield_now();
  Result done;
  done.status = core::KnownClientOperationStatus::completed;
  done.outcome = rl::Json("accepted");
  auto stored = co_await authority->complete_operation(context, "fp", std::move(done));
  EXPECT_TRUE(stored.has_value());
  auto waited = co_await waiter.join();
  EXPECT_TRUE(waited && *waited && stored && **waited == *stored);
}

TEST(SyncAuthorityClient, ARepeatedOperationWaitsForTheFirstResult) {
  rt::TestRuntime rt;
  rt.block_on(a_repeat_waits_for_the_first_result());
}

rt::Task<void> dropped_handles_end_parked_waits() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) co_return;
  const auto context = context_of(*snapshot);
  (void)co_await authority->reserve_operation(context, "fp");
  auto waiter = rt::spawn(wait_on(authority.get(), context));
  for (int i = 0; i < 4; ++i) co_await rt::yield_now();
  authority.reset();
  auto waited = co_await waiter.join();
  EXPECT_TRUE(waited.has_value());
  if (waited) {
    EXPECT_EQ(waited->has_value() ? "<result>" : waited->error().display(), "sync authority dropped reply");
  }
}

TEST(SyncAuthorityClient, DroppingEveryHandleEndsAParkedWait) {
  rt::TestRuntime rt;
  rt.block_on(dropped_handles_end_parked_waits());
}

rt::Task<std::uint64_t> append_one(SyncAuthority* authority) {
  K record{K::JobsChanged{1}};
  auto r = co_await authority->append(std::move(record));
  co_return r ? r->revision.as_counter().value_or(0) : 0;
}

// More producers than the command channel holds: the extra ones wait for room, none is lost.
rt::Task<void> more_producers_than_slots() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  std::vector<rt::JoinHandle<std::uint64_t>> producers;
  for (std::size_t i = 0; i < kCommandCapacity + 1; ++i) producers.push_back(rt::spawn(append_one(authority.get())));
  std::set<std::uint64_t> revisions;
  for (auto& p : producers) {
    auto r = co_await p.join();
    if (r) revisions.insert(*r);
  }
  EXPECT_EQ(revisions.size(), kCommandCapacity + 1);
  EXPECT_EQ(*revisions.begin(), 1u);
  EXPECT_EQ(*revisions.rbegin(), kCommandCapacity + 1);
}

TEST(SyncAuthorityClient, ProducersBeyondTheChannelBoundWaitAndAreServed) {
  rt::TestRuntime rt;
  rt.block_on(more_producers_than_slots());
}

}  // namespace
}  // namespace ow::daemon::sync
