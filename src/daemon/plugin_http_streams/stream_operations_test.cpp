#include "daemon/plugin_http_streams/stream_operations.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "daemon/plugin_http_streams/test_support.hpp"
#include "daemon/plugin_http_streams/stream_test_support.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

namespace json = boost::json;
using K = PluginHttpStreamError::Kind;
using testing::owner;
using RegistryPtr = std::shared_ptr<PluginHttpStreamRegistry>;

using testing::settle;

CompiledEventSchemas tick_schemas() {
  return *compile_event_schemas({{"tick", json::parse(R"({"type":"object"})")}});
}

rt::Task<std::expected<StreamReservation, PluginHttpStreamError>> reserve(RegistryPtr registry, PluginHttpStreamOwner o) {
  co_return co_await reserve_stream(std::move(registry), std::move(o), tick_schemas());
}

rt::Task<std::size_t> stream_count(RegistryPtr registry) {
  auto state = co_await registry->state().lock();
  co_return state->streams.size();
}

TEST(PluginHttpStreamOperations, ReservationsAndCapacity) {
  rt::TestRuntime runtime;
  runtime.block_on([]() -> rt::Task<void> {
    RegistryPtr registry = *PluginHttpStreamRegistry::create({});
    std::vector<StreamReservation> held;
    for (int i = 0; i < 128; ++i) {
      auto reserved = co_await reserve(registry, owner("live", 1));
      EXPECT_TRUE(reserved);
      if (reserved) held.push_back(std::move(*reserved));
    }
    EXPECT_TRUE(held.front().id.as_str().ends_with("0000000000000001"));
    EXPECT_EQ(held.front().entry->state(), StreamState::Reserved);
    auto refused = co_await reserve(registry, owner("live", 1));
    EXPECT_EQ(refused ? K::SyncFailed : refused.error().kind, K::AtCapacity);
    EXPECT_EQ(co_await stream_count(registry), 128u);

    EXPECT_TRUE(co_await close_stream(registry, held.front().id, owner("live", 1)));
    EXPECT_EQ(held.front().entry->state(), StreamState::Closed);
    EXPECT_TRUE(co_await reserve(registry, owner("live", 1)));

    registry->shut_down();
    auto after = co_await reserve(registry, owner("live", 1));
    EXPECT_EQ(after ? K::SyncFailed : after.error().kind, K::ShutDown);
  }());
}

TEST(PluginHttpStreamOperations, LookupCommitAndClose) {
  rt::TestRuntime runtime;
  runtime.block_on([]() -> rt::Task<void> {
    RegistryPtr registry = *PluginHttpStreamRegistry::create({});
    auto reserved = co_await reserve(registry, owner("live", 2));
    EXPECT_TRUE(reserved);
    if (!reserved) co_return;
    const PluginHttpStreamId id = reserved->id;
    auto other = *PluginHttpStreamId::parse(std::string(64, 'a'));

    struct Row {
      const char* what;
      PluginHttpStreamId id;
      PluginHttpStreamOwner owner;
      std::optional<K> error;
    };
    const Row rows[] = {
        {"own stream", id, owner("live", 2), std::nullopt},
        {"older generation", id, owner("live", 1), K::WrongOwner},
        {"other plugin", id, owner("dead", 2), K::WrongOwner},
        {"unknown id", other, owner("live", 2), K::NotOpen},
    };
    for (const Row& row : rows) {
      auto found = co_await lookup_stream(registry, row.id, row.owner);
      EXPECT_EQ(found ? std::nullopt : std::optional<K>(found.error().kind), row.error) << row.what;
    }

    EXPECT_TRUE(co_await commit_stream(registry, id, owner("live", 2), 200, {}));
    auto twice = co_await commit_stream(registry, id, owner("live", 2), 200, {});
    EXPECT_EQ(twice ? K::SyncFailed : twice.error().kind, K::AlreadyCommitted);
    auto foreign = co_await close_stream(registry, id, owner("live", 3));
    EXPECT_EQ(foreign ? K::SyncFailed : foreign.error().kind, K::WrongOwner);
    EXPECT_TRUE(co_await close_stream(registry, id, owner("live", 2)));
    auto closed = co_await commit_stream(registry, id, owner("live", 2), 200, {});
    EXPECT_EQ(closed ? K::SyncFailed : closed.error().kind, K::NotOpen);
    auto again = co_await close_stream(registry, id, owner("live", 2));
    EXPECT_EQ(again ? K::SyncFailed : again.error().kind, K::NotOpen);

    auto second = co_await reserve(registry, owner("live", 2));
    EXPECT_TRUE(second);
    if (!second) co_return;
    second->response.reset();  // the client went away
    auto gone = co_await lookup_stream(registry, second->id, owner("live", 2));
    EXPECT_EQ(gone ? K::SyncFailed : gone.error().kind, K::ClientDisconnected);
    co_await settle();
    EXPECT_EQ(co_await stream_count(registry), 0u);
    EXPECT_EQ(second->entry->state(), StreamState::Closed);
  }());
}

TEST(PluginHttpStreamOperations, RetiringAGenerationAbortsOnlyItsStreams) {
  rt::TestRuntime runtime;
  runtime.block_on([]() -> rt::Task<void> {
    RegistryPtr registry = *PluginHttpStreamRegistry::create({});
    auto five = co_await reserve(registry, owner("live", 5));
    auto six = co_await reserve(registry, owner("live", 6));
    auto other = co_await reserve(registry, owner("other", 5));
    EXPECT_TRUE(five && six && other);
    if (!five || !six || !other) co_return;
    EXPECT_TRUE(co_await registry->retire_generation(owner("live", 5)));
    EXPECT_EQ(five->entry->state(), StreamState::Closed);
    EXPECT_TRUE(five->entry->aborted());
    EXPECT_EQ(six->entry->state(), StreamState::Reserved);
    EXPECT_EQ(other->entry->state(), StreamState::Reserved);
    auto head = co_await five->response->wait_for_head();
    EXPECT_FALSE(head);
    for (std::uint64_t generation : {4u, 5u}) {
      auto refused = co_await reserve(registry, owner("live", generation));
      EXPECT_EQ(refused ? K::SyncFailed : refused.error().kind, K::GenerationRetired) << generation;
    }
    EXPECT_TRUE(co_await reserve(registry, owner("live", 7)));
    EXPECT_EQ(co_await stream_count(registry), 3u);
  }());
}

TEST(PluginHttpStreamOperations, StreamsExpire) {
  struct Row {
    const char* what;
    bool touch_every_second;
    std::chrono::seconds lives;
  };
  for (const Row& row : {Row{"idle", false, std::chrono::seconds(60)}, Row{"busy", true, std::chrono::seconds(900)}}) {
    SCOPED_TRACE(row.what);
    rt::TestRuntime runtime;
    rt::ManualClock& clock = runtime.clock();
    runtime.block_on([](Row row, rt::ManualClock& clock) -> rt::Task<void> {
      RegistryPtr registry = *PluginHttpStreamRegistry::create({});
      auto reserved = co_await reserve(registry, owner("live", 1));
      EXPECT_TRUE(reserved);
      if (!reserved) co_return;
      EXPECT_TRUE(reserved->entry->commit(200, {}));
      auto body = PluginHttpStreamResponse::into_body(std::move(reserved->response));
      for (std::chrono::seconds at{1}; at < row.lives; ++at) {
        clock.advance(std::chrono::seconds(1));
        if (row.touch_every_second) reserved->entry->touch();
        co_await settle();
      }
      EXPECT_EQ(co_await stream_count(registry), 1u);
      EXPECT_TRUE(reserved->entry->check_open());
      clock.advance(std::chrono::seconds(1));
      co_await settle();
      EXPECT_EQ(co_await stream_count(registry), 0u);
      EXPECT_EQ(reserved->entry->state(), StreamState::Closed);
      // The body of an expired stream ends at once.
      EXPECT_EQ(co_await body.source->next(), std::nullopt);
    }(row, clock));
  }
}

}  // namespace
}  // namespace ow::daemon::plugin_http_streams
