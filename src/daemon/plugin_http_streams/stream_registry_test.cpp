#include "daemon/plugin_http_streams/stream_registry.hpp"

#include <gtest/gtest.h>

#include "daemon/plugin_http_streams/test_support.hpp"

#include <set>
#include <string>
#include <vector>

#include "daemon/plugin_http_streams/plugin_http_state.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

using testing::owner;
using testing::registry;

using std::chrono::seconds;

TEST(PluginHttpStreamRegistry, LimitsAreChecked) {
  struct Row {
    const char* name;
    void (*edit)(PluginHttpStreamLimits&);
    bool valid;
  };
  const Row rows[] = {
      {"daemon defaults", [](PluginHttpStreamLimits&) {}, true},
      {"no streams", [](PluginHttpStreamLimits& l) { l.max_streams = 0; }, false},
      {"no queue", [](PluginHttpStreamLimits& l) { l.stream_queue_capacity = 0; }, false},
      {"no byte budget", [](PluginHttpStreamLimits& l) { l.max_buffered_bytes = 0; }, false},
      {"budget past the semaphore's range",
       [](PluginHttpStreamLimits& l) {
         l.max_buffered_bytes = std::uint64_t{1} << 61;
         l.max_event_bytes = 1;
       },
       false},
      {"budget at the semaphore's range",
       [](PluginHttpStreamLimits& l) { l.max_buffered_bytes = (std::uint64_t{1} << 61) - 1; }, true},
      {"event larger than the budget",
       [](PluginHttpStreamLimits& l) { l.max_event_bytes = l.max_buffered_bytes + 1; }, false},
      {"event equal to the budget", [](PluginHttpStreamLimits& l) { l.max_event_bytes = l.max_buffered_bytes; }, true},
      {"no writers", [](PluginHttpStreamLimits& l) { l.max_writers_per_stream = 0; }, false},
      {"zero idle timeout", [](PluginHttpStreamLimits& l) { l.idle_timeout = seconds(0); }, false},
      {"idle longer than lifetime", [](PluginHttpStreamLimits& l) { l.idle_timeout = l.max_lifetime + seconds(1); },
       false},
      {"idle equal to lifetime", [](PluginHttpStreamLimits& l) { l.idle_timeout = l.max_lifetime; }, true},
  };
  for (const Row& row : rows) {
    PluginHttpStreamLimits limits;
    row.edit(limits);
    auto created = PluginHttpStreamRegistry::create(limits);
    EXPECT_EQ(created.has_value(), row.valid) << row.name;
    if (!row.valid && !created) {
      EXPECT_EQ(created.error().display(), "plugin HTTP stream registry limits are invalid") << row.name;
    }
  }
  const PluginHttpStreamLimits daemon = PluginHttpStreamLimits::daemon_defaults();
  EXPECT_EQ(daemon.max_streams, 128u);
  EXPECT_EQ(daemon.stream_queue_capacity, 16u);
  EXPECT_EQ(daemon.max_buffered_bytes, 4'194'304u);
  EXPECT_EQ(daemon.max_event_bytes, 262'144u);
  EXPECT_EQ(daemon.max_writers_per_stream, 8u);
  EXPECT_EQ(daemon.idle_timeout, seconds(60));
  EXPECT_EQ(daemon.max_lifetime, seconds(900));
}

TEST(PluginHttpStreamRegistry, EntropyFailureRefusesTheRegistry) {
  auto failed = PluginHttpStreamRegistry::create({}, [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "operating system entropy unavailable for plugin HTTP stream ID");

  // A failed lazy creation leaves the cell empty, and the next request creates it.
  PluginHttpState http;
  EXPECT_EQ(http.registry(), nullptr);
  EXPECT_FALSE(http.get_or_create_registry({}, [](std::span<std::uint8_t>) { return false; }));
  EXPECT_EQ(http.registry(), nullptr);
  auto created = http.get_or_create_registry();
  ASSERT_TRUE(created);
  EXPECT_EQ(http.registry(), *created);
  EXPECT_EQ(*http.get_or_create_registry(), *created) << "created once";
}

TEST(PluginHttpStreamRegistry, IdentifiersShareThePrefixAndCount) {
  std::vector<std::uint8_t> asked;
  auto reg = *PluginHttpStreamRegistry::create({}, [&](std::span<std::uint8_t> out) {
    asked.push_back(static_cast<std::uint8_t>(out.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
  });
  EXPECT_EQ(asked, std::vector<std::uint8_t>{24});
  const PluginHttpStreamRegistry::State empty;
  const PluginHttpStreamId first = *reg->generate_id(empty);
  const PluginHttpStreamId second = *reg->generate_id(empty);
  EXPECT_EQ(first.as_str(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7" "0000000000000001");
  EXPECT_EQ(second.as_str().substr(0, 48), first.as_str().substr(0, 48));
  EXPECT_EQ(second.as_str().substr(48), "0000000000000002");

  // Two registries draw different prefixes from the system.
  auto a = registry();
  auto b = registry();
  EXPECT_NE(a->generate_id(empty)->as_str().substr(0, 48), b->generate_id(empty)->as_str().substr(0, 48));
}

TEST(PluginHttpStreamRegistry, IdentifierParsing) {
  const std::string lower(64, 'a');
  struct Row {
    std::string text;
    std::optional<std::string> parsed;
  };
  const std::vector<Row> rows = {
      {lower, lower},
      {std::string(32, 'A') + std::string(32, '9'), std::string(32, 'a') + std::string(32, '9')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {std::string(63, 'a') + " ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    auto parsed = PluginHttpStreamId::parse(row.text);
    if (row.parsed) {
      ASSERT_TRUE(parsed) << row.text;
      EXPECT_EQ(parsed->as_str(), *row.parsed);
    } else {
      ASSERT_FALSE(parsed) << row.text;
      EXPECT_EQ(parsed.error().display(), "plugin HTTP stream ID is malformed");
    }
  }
}

TEST(PluginHttpStreamRegistry, OwnerGenerationMustBeNonzero) {
  auto zero = PluginHttpStreamOwner::create("demo", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "plugin HTTP stream owner generation must be nonzero");
  EXPECT_EQ(owner("demo", 3), owner("demo", 3));
  EXPECT_NE(owner("demo", 3), owner("demo", 4));
  EXPECT_NE(owner("demo", 3), owner("other", 3));
}

TEST(PluginHttpStreamRegistry, AdmissionGuard) {
  const HttpAdmissionFlag flag = make_http_admission_flag();
  EXPECT_FALSE(http_admission_closed(flag));
  {
    auto closed = HttpAdmissionGuard::close(flag);
    ASSERT_TRUE(closed);
    std::optional<HttpAdmissionGuard> guard(std::move(*closed));
    EXPECT_TRUE(http_admission_closed(flag));
    auto second = HttpAdmissionGuard::close(flag);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "plugin HTTP stream registry is shut down");
    HttpAdmissionGuard moved = std::move(*guard);
    guard.reset();
    EXPECT_TRUE(http_admission_closed(flag)) << "a moved-from guard does not reopen";
  }
  EXPECT_FALSE(http_admission_closed(flag));
  EXPECT_TRUE(HttpAdmissionGuard::close(flag));
}

TEST(PluginHttpStreamRegistry, RetiredGenerationsRefuseLeases) {
  rt::TestRuntime runtime;
  auto reg = registry();
  auto lease = [&](std::uint64_t generation) {
    return runtime.block_on(reg->take_owner_lease(owner("demo", generation))).has_value();
  };
  EXPECT_TRUE(lease(5));
  ASSERT_TRUE(runtime.block_on(reg->retire_generation(owner("demo", 5))));
  EXPECT_EQ(runtime.block_on(reg->retired_generation("demo")), 5u);
  auto refused = runtime.block_on(reg->take_owner_lease(owner("demo", 5)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "plugin HTTP stream owner generation has been retired");
  EXPECT_FALSE(lease(4));
  EXPECT_TRUE(lease(6));
  EXPECT_TRUE(runtime.block_on(reg->take_owner_lease(owner("other", 5))).has_value()) << "per plugin";

  ASSERT_TRUE(runtime.block_on(reg->retire_generation(owner("demo", 3))));
  EXPECT_EQ(runtime.block_on(reg->retired_generation("demo")), 5u) << "an older retirement keeps the newer mark";

  reg->shut_down();
  EXPECT_FALSE(lease(9)) << "a shut-down registry takes no lease";
}

TEST(PluginHttpStreamRegistry, LeaseCountFollowsTheLeases) {
  rt::TestRuntime runtime;
  auto reg = registry();
  std::optional<OwnerInvocationLease> first(*runtime.block_on(reg->take_owner_lease(owner("demo", 1))));
  std::optional<OwnerInvocationLease> second(*runtime.block_on(reg->take_owner_lease(owner("demo", 1))));
  const auto state = [&] {
    rt::MutexGuard<PluginHttpStreamRegistry::State> locked = *reg->state().try_lock();
    return locked->owners.at(owner("demo", 1));
  }();
  EXPECT_EQ(state->count.load(), 2u);
  OwnerInvocationLease moved = std::move(*first);
  first.reset();
  EXPECT_EQ(state->count.load(), 2u) << "a move is not a release";
  second.reset();
  EXPECT_EQ(state->count.load(), 1u);
}

}  // namespace
}  // namespace ow::daemon::plugin_http_streams
