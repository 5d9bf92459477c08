// Plugin surfaces in the authority: the limits of a publication, what one publication commits
// and announces, and what is left when it cannot finish.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/record/api.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "daemon/sync/production_sync_authority.hpp"
#include "daemon/sync/surfaces.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync::surfaces_test {
namespace {

using K = core::SyncRecordKindV1;

core::PluginNameV1 plugin(std::string_view name = "demo") { return *core::PluginNameV1::make(name); }

core::PublishSurfaceRequestV1 request(std::string_view id, std::string path = "/panel") {
  return core::PublishSurfaceRequestV1{*core::SurfaceId::make(id),
                                       core::SurfaceSourceV1{core::SurfaceSourceV1::PluginHttp{std::move(path)}}};
}

std::string surface_name(std::size_t i) { return "s" + std::to_string(i); }

// A table of `count` surfaces of "demo", as accepted publications would leave it.
SurfaceTable table_of(std::size_t count) {
  SurfaceTable table;
  for (std::size_t i = 0; i < count; ++i) {
    auto candidate = candidate_publish(table, plugin(), request(surface_name(i)));
    EXPECT_TRUE(candidate) << (candidate ? "" : candidate.error().display());
    if (candidate) table = std::move(candidate->table);
  }
  return table;
}

std::uint64_t encoded_size(const core::SurfaceSnapshotV1& snapshot) { return rl::to_json(snapshot).size(); }

TEST(SurfaceCandidate, TheKeyLimitCountsDistinctKeysAndAPresentKeyIsReplaced) {
  const SurfaceTable full = table_of(kSurfaceLimit);
  ASSERT_EQ(full.size(), 64u);

  auto extra = candidate_publish(full, plugin(), request("another"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "surface limit reached");
  // The same surface id under another plugin is another key.
  auto other_plugin = candidate_publish(full, plugin("other"), request("s0"));
  ASSERT_FALSE(other_plugin);
  EXPECT_EQ(other_plugin.error(), SurfaceCommitError::limit_reached());

  const core::SurfaceGenerationId before = full.at({"demo", "s7"}).generation;
  auto replaced = candidate_publish(full, plugin(), request("s7", "/other"));
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->table.size(), 64u);
  const core::SurfaceSnapshotV1& now = replaced->table.at({"demo", "s7"});
  EXPECT_NE(now.generation, before);
  EXPECT_EQ(now.revision.value, 1u);
  EXPECT_EQ(std::get<0>(now.source.v).path, "/other");
  EXPECT_EQ(full.at({"demo", "s7"}).generation, before) << "the table given is a copy's source only";
  EXPECT_EQ(replaced->accepted.generation, now.generation);
  EXPECT_EQ(replaced->accepted.revision.value, 1u);
}

TEST(SurfaceCandidate, MetadataUpToTheLimitInclusive) {
  // One large entry already in the table (a table need not come from validated requests)
  // takes the total to the byte; the new snapshot's size does not depend on its generation.
  const auto fresh = candidate_publish({}, plugin(), request("panel"));
  ASSERT_TRUE(fresh);
  const std::uint64_t new_size = encoded_size(fresh->table.begin()->second);

  auto seeded = [&](std::uint64_t total) {
    core::SurfaceSnapshotV1 big = fresh->table.begin()->second;
    big.plugin_name = plugin("big");
    std::get<0>(big.source.v).path = "/";
    const std::uint64_t base = encoded_size(big);
    std::get<0>(big.source.v).path += std::string(total - new_size - base, 'a');
    SurfaceTable table;
    table.emplace(SurfaceKey{"big", "panel"}, big);
    EXPECT_EQ(encoded_size(big) + new_size, total);
    return table;
  };

  const SurfaceTable at_limit = seeded(kSurfaceMetadataLimit);
  auto accepted = candidate_publish(at_limit, plugin(), request("panel"));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->table.size(), 2u);

  const SurfaceTable over = seeded(kSurfaceMetadataLimit + 1);
  auto refused = candidate_publish(over, plugin(), request("panel"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "surface metadata limit reached");
  EXPECT_EQ(over.size(), 1u);
}

TEST(SurfaceCandidate, AnInvalidRequestNamesTheValidation) {
  struct Row {
    core::PublishSurfaceRequestV1 request;
    std::string text;
  };
  const Row rows[] = {
      {request("panel", "/../secret"),
       "invalid surface request: surface source path is not a safe plugin-local HTTP path"},
      {request("panel", "relative"), "invalid surface request: surface source path is not a safe plugin-local HTTP path"},
      {request("panel", "/" + std::string(16384, 'a')), "invalid surface request: surface request exceeds 16 KiB"},
  };
  for (const Row& row : rows) {
    auto refused = candidate_publish({}, plugin(), row.request);
    ASSERT_FALSE(refused) << row.text;
    EXPECT_EQ(refused.error().display(), row.text);
  }
}

TEST(SurfaceCommit, AFailingAppendLeavesTableProjectionAndNotifierUntouched) {
  rt::TestRuntime rt;
  AuthorityState state(core::SessionId::random(), core::SyncEpochId::random(), base::Timestamp{});
  state.revision = UINT64_MAX;  // the next append cannot be numbered
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(2);
  auto live = rt::broadcast::channel<SharedSyncRecord>(4).first;
  auto live_rx = live.subscribe();
  auto room = events.try_reserve();
  ASSERT_TRUE(room);
  auto candidate = candidate_publish(state.surfaces, plugin(), request("panel"));
  ASSERT_TRUE(candidate);

  auto failed = commit_surface_publication(state, std::move(*candidate), std::move(*room), live, base::Timestamp{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "surface sync publication failed: sync revision overflow");
  EXPECT_TRUE(state.surfaces.empty());
  EXPECT_TRUE(state.projection.surfaces.empty());
  EXPECT_TRUE(state.journal.empty());
  EXPECT_EQ(events.capacity(), 2u) << "the reserved room goes back";
  EXPECT_FALSE(events_rx.try_recv());
  EXPECT_FALSE(live_rx.try_recv());
}

std::vector<SharedSyncRecord> plugin_event_records(const std::vector<SharedSyncRecord>& records) {
  std::vector<SharedSyncRecord> out;
  for (const auto& r : records) {
    const auto* known = std::get_if<K>(&r->record.v);
    if (known && std::holds_alternative<K::PluginEventCommitted>(known->v)) out.push_back(r);
  }
  return out;
}

const core::SurfaceEventV1* surface_event_of(const core::DaemonEvent& event) {
  const auto* kind = event.get_if<core::DaemonEvent::PluginEvent>();
  if (!kind) return nullptr;
  const auto* known = std::get_if<core::PluginEvent::Known>(&kind->plugin_event.v);
  if (!known) return nullptr;
  return &std::get<core::SurfaceEventV1>(known->event.v);
}

rt::Task<void> publish_announce_list_and_republish() {
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(8);
  auto authority = ProductionSyncAuthority::start(core::SessionId::random(), events);

  auto first = co_await authority->publish_surface(plugin(), request("panel"));
  EXPECT_TRUE(first) << (first ? "" : first.error().display());
  if (!first) co_return;
  EXPECT_EQ(first->plugin_name.as_str(), "demo");
  EXPECT_EQ(first->surface_id.as_str(), "panel");
  EXPECT_EQ(first->revision.value, 1u);

  auto announced = events_rx.try_recv();
  EXPECT_TRUE(announced);
  if (!announced) co_return;
  const core::SurfaceEventV1* event = surface_event_of(*announced);
  EXPECT_TRUE(event);
  if (!event) co_return;
  EXPECT_EQ(event->generation, first->generation);
  EXPECT_EQ(std::get<0>(event->source.v).path, "/panel");

  auto second = co_await authority->publish_surface(plugin(), request("panel", "/panel2"));
  EXPECT_TRUE(second);
  if (!second) co_return;
  EXPECT_NE(second->generation, first->generation);
  EXPECT_EQ(second->revision.value, 1u);

  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot);
  if (!snapshot) co_return;
  EXPECT_EQ(snapshot->surfaces.size(), 1u);
  if (snapshot->surfaces.size() == 1) {
    EXPECT_EQ(snapshot->surfaces[0].generation, second->generation);
    EXPECT_EQ(std::get<0>(snapshot->surfaces[0].source.v).path, "/panel2");
  }
  auto records = co_await authority->replay(std::nullopt);
  EXPECT_TRUE(records);
  if (records) { EXPECT_EQ(plugin_event_records(*records).size(), 2u); }
}

TEST(SurfaceAuthority, APublicationIsAnnouncedListedAndReplacedByTheNext) {
  rt::TestRuntime rt;
  rt.block_on(publish_announce_list_and_republish());
}

rt::Task<void> closed_surfaces_stay_listed() {
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(8);
  auto authority = ProductionSyncAuthority::start(core::SessionId::random(), events);
  auto published = co_await authority->publish_surface(plugin(), request("panel"));
  EXPECT_TRUE(published);
  auto closed = co_await authority->close_surfaces();
  EXPECT_TRUE(closed);

  auto refused = co_await authority->publish_surface(plugin(), request("other"));
  EXPECT_FALSE(refused);
  if (!refused) { EXPECT_EQ(refused.error().display(), "surface dispatch is closed"); }
  auto snapshot = co_await authority->snapshot();
  EXPECT_TRUE(snapshot);
  if (snapshot) { EXPECT_EQ(snapshot->surfaces.size(), 1u); }
  // Closing also lets go of the daemon's event channel.
  EXPECT_EQ(events.strong_count(), 1u);
}

TEST(SurfaceAuthority, AfterCloseSnapshotsKeepTheSurfacesAndPublicationsAreRefused) {
  rt::TestRuntime rt;
  rt.block_on(closed_surfaces_stay_listed());
}

rt::Task<void> without_a_notifier() {
  auto authority = ProductionSyncAuthority::start(core::SessionId::random());
  auto refused = co_await authority->publish_surface(plugin(), request("panel"));
  EXPECT_FALSE(refused);
  if (!refused) { EXPECT_EQ(refused.error().display(), "surface dispatch is not configured"); }
  auto inert = InertSyncAuthority::start(core::SessionId::random(), rt::mpsc::channel<core::DaemonEvent>(1).first);
  auto stopped = co_await inert->publish_surface(plugin(), request("panel"));
  EXPECT_FALSE(stopped);
  if (!stopped) { EXPECT_EQ(stopped.error().display(), "surface authority has stopped"); }
}

TEST(SurfaceAuthority, WithoutANotifierOrASurfaceTableAPublicationIsRefused) {
  rt::TestRuntime rt;
  rt.block_on(without_a_notifier());
}

rt::Task<void> waits_for_room_and_gives_up_cleanly() {
  auto [events, events_rx] = rt::mpsc::channel<core::DaemonEvent>(1);
  auto authority = ProductionSyncAuthority::start(core::SessionId::random(), events);
  // The daemon's event channel is full.
  EXPECT_TRUE(events.try_send(core::DaemonEvent(core::DaemonEvent::Heartbeat{})));

  // A requester that gives up while the actor waits for room.
  auto given_up = co_await rt::timeout(std::chrono::milliseconds(50), authority->publish_surface(plugin(), request("panel")));
  EXPECT_FALSE(given_up) << "no room was made";
  auto after = co_await authority->snapshot();  // the actor is free again
  EXPECT_TRUE(after);
  if (after) { EXPECT_TRUE(after->surfaces.empty()); }
  auto records = co_await authority->replay(std::nullopt);
  EXPECT_TRUE(records);
  if (records) { EXPECT_TRUE(plugin_event_records(*records).empty()); }

  // One that waits is answered once the dispatch takes an event.
  auto waiting = rt::spawn(authority->publish_surface(plugin(), request("panel")));
  auto filler = co_await events_rx.recv();
  EXPECT_TRUE(filler);
  auto joined = co_await waiting.join();
  EXPECT_TRUE(joined && *joined);
  auto announced = events_rx.try_recv();
  EXPECT_TRUE(announced && surface_event_of(*announced));
  EXPECT_FALSE(events_rx.try_recv()) << "the abandoned publication sent nothing";
}

TEST(SurfaceAuthority, ARequesterThatGivesUpWhileTheEventChannelIsFullLeavesNoRecord) {
  rt::TestRuntime rt;
  rt.block_on(waits_for_room_and_gives_up_cleanly());
}

}  // namespace
}  // namespace ow::daemon::sync::surfaces_test
