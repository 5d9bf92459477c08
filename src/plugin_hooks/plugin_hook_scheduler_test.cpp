#include "plugin_hooks/plugin_hook_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "extensions/plugin_packing.hpp"
#include "rt/rt.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::string, PluginCallError>;

// Every health change, in order.
struct RecordingSink final : PluginHealthEventSink {
  void plugin_health_changed(core::PluginHealthSnapshot snapshot) override { seen.push_back(std::move(snapshot)); }
  std::vector<core::PluginHealthSnapshot> seen;
};

std::string state_of(const core::PluginHealthSnapshot& s) { return std::string(core::plugin_health_state_as_str(s.state)); }

// Guest calls that wait until the test answers them, oldest first.
struct GatedGuest {
  struct Pending {
    std::string export_name;
    std::string input;
    rt::oneshot::Sender<Result> answer;
  };
  std::deque<Pending> pending;
  std::vector<std::string> started;  // inputs, in start order

  HookGuestCall call() {
    return [this](std::string, std::string export_name, std::string input, std::chrono::milliseconds) {
      return run(this, std::move(export_name), std::move(input));
    };
  }
  static rt::Task<Result> run(GatedGuest* self, std::string export_name, std::string input) {
    auto [tx, rx] = rt::oneshot::channel<Result>();
    self->started.push_back(input);
    self->pending.push_back(Pending{std::move(export_name), std::move(input), std::move(tx)});
    rt::Task<std::expected<Result, rt::Closed>> receiving = rx.recv();
    auto answered = co_await std::move(receiving);
    if (!answered) co_return std::unexpected(PluginCallError{"guest gone"});
    co_return std::move(*answered);
  }
  void answer(Result result) {
    ASSERT_FALSE(pending.empty());
    Pending p = std::move(pending.front());
    pending.pop_front();
    (void)p.answer.send(std::move(result));
  }
};

// Lets every ready task of the single-threaded test runtime run.
rt::Task<void> settle() {
  for (int i = 0; i < 64; ++i) {
    rt::Task<void> yielding = rt::yield_now();
    co_await std::move(yielding);
  }
}

ValidatedPluginHooks surface_of(const std::string& plugin, std::map<std::string, bool> events) {
  ValidatedPluginHooks hooks{*core::PluginNameV1::make(plugin), {}};
  for (auto& [event, can_block] : events) hooks.hooks.emplace(event, PluginHookBinding{hook_export_name(event), can_block});
  return hooks;
}

struct Harness {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  GatedGuest guest;
  std::shared_ptr<PluginHookScheduler> scheduler;
  explicit Harness(std::size_t capacity = 100) {
    scheduler = std::make_shared<PluginHookScheduler>(nullptr, PluginHookSchedulerConfig{capacity, 30s}, sink,
                                                      guest.call());
    scheduler->register_validated(surface_of("guard", {{"pre_tool_use", true}, {"post_tool_use", false}}));
    sink->seen.clear();
  }
  rt::JoinHandle<std::expected<std::string, daemon::hooks::HookError>> start(std::string event, std::string input) {
    return rt::spawn(scheduler->execute("guard", std::move(event), std::move(input)));
  }
};

std::string output_of(rt::JoinHandle<std::expected<std::string, daemon::hooks::HookError>>& handle) {
  auto joined = handle.try_join();
  if (!joined) return "(running)";
  if (!*joined) return "(cancelled)";
  if (!**joined) return "(hook error) " + (**joined).error().display();
  return ***joined;
}

constexpr std::string_view kAllow = R"({"outcome":"allow"})";

// One call awaited through a named task (gcc 12 mishandles temporaries inside co_await).
rt::Task<std::string> run_call(Harness& h, std::string event, std::string input) {
  rt::Task<std::expected<std::string, daemon::hooks::HookError>> running =
      h.scheduler->execute("guard", std::move(event), std::move(input));
  auto out = co_await std::move(running);
  co_return out ? *out : "(hook error) " + out.error().display();
}
rt::Task<std::string> ack(Harness& h, std::string input) { return run_call(h, "post_tool_use", std::move(input)); }
rt::Task<std::string> call_now(Harness& h, std::string input) { return run_call(h, "pre_tool_use", std::move(input)); }

TEST(PluginHookScheduler, FireAndForgetIsAcknowledgedThenDrained) {
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    rt::Task<std::string> acking = ack(h, "{}");
    auto call = co_await std::move(acking);
    EXPECT_EQ(call, kAcknowledged);
    co_await settle();
    h.guest.answer(std::string(kAcknowledged));
    co_await settle();
  }());
  ASSERT_EQ(h.sink->seen.size(), 3u);
  EXPECT_EQ(state_of(h.sink->seen[0]), "degraded");
  EXPECT_EQ(h.sink->seen[0].queue_depth, 1u);
  EXPECT_EQ(state_of(h.sink->seen[1]), "healthy");
  EXPECT_EQ(h.sink->seen[1].queue_depth, 0u);
  EXPECT_FALSE(h.sink->seen[1].last_call_duration_ms);
  EXPECT_EQ(state_of(h.sink->seen[2]), "healthy");
  EXPECT_TRUE(h.sink->seen[2].last_call_duration_ms);
}

// What a blocking hook answers, and what the lane reports, for each state of the plugin's slot:
// a ready slot answers the guest's output; an invalidated one (a call trapped or overran) is
// skipped with the event's default answer, turns the lane unhealthy once with the text naming
// /reload and /clear, and a second skip reports nothing new; a trap answers its error (the call it
// belongs to fails closed); a reload replacing the lane turns a waiting call away.
TEST(PluginHookScheduler, EachSlotStateAnswersItsOwnWay) {
  struct Row {
    const char* name;
    std::vector<Result> guest;  // one answer per call, two calls
    std::vector<std::string> outputs;
    std::vector<std::string> health;  // state and last error of each snapshot
  };
  const std::string invalidated = std::string(kInvalidatedHooksSkipped);
  const Row rows[] = {
      {"ready", {std::string(kAllow), std::string(kAllow)}, {std::string(kAllow), std::string(kAllow)},
       {"healthy "}},
      {"invalidated",
       {std::unexpected(PluginCallError::slot_invalidated()), std::unexpected(PluginCallError::slot_invalidated())},
       {std::string(kAllow), std::string(kAllow)},
       {"unhealthy " + invalidated}},
      {"trapped, then invalidated",
       {std::unexpected(PluginCallError::call_failed("unreachable executed")),
        std::unexpected(PluginCallError::slot_invalidated())},
       {R"({"outcome":"error","message":"plugin hook call failed: plugin call failed: unreachable executed"})",
        std::string(kAllow)},
       {"unhealthy plugin hook call failed: plugin call failed: unreachable executed", "unhealthy " + invalidated}},
  };
  for (const Row& row : rows) {
    rt::TestRuntime runtime;
    Harness h;
    std::vector<std::string> outputs;
    runtime.block_on([&]() -> rt::Task<void> {
      for (const Result& answer : row.guest) {
        auto call = h.start("pre_tool_use", "{}");
        co_await settle();
        h.guest.answer(answer);
        co_await settle();
        outputs.push_back(output_of(call));
      }
    }());
    EXPECT_EQ(outputs, row.outputs) << row.name;
    std::vector<std::string> health;
    for (const auto& snapshot : h.sink->seen) {  // a changed duration alone is not a new state
      std::string text = state_of(snapshot) + " " + snapshot.last_error.value_or("");
      if (health.empty() || health.back() != text) health.push_back(std::move(text));
    }
    EXPECT_EQ(health, row.health) << row.name;
  }

  // Reloading: a call waiting for the lane when the plugin is registered again is turned away.
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    auto first = h.start("pre_tool_use", "a");
    co_await settle();
    auto waiting = h.start("pre_tool_use", "b");
    co_await settle();
    h.scheduler->register_validated(surface_of("guard", {{"pre_tool_use", true}}));
    co_await settle();
    EXPECT_EQ(output_of(waiting),
              R"({"outcome":"error","message":"plugin hook lane replaced by reload"})");
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(first), kAllow);
  }());
}

TEST(PluginHookScheduler, FullQueueDropsTheOldestCall) {
  rt::TestRuntime runtime;
  Harness h(2);
  runtime.block_on([&]() -> rt::Task<void> {
    auto blocking = h.start("pre_tool_use", "b");
    co_await settle();
    for (const char* input : {"f1", "f2", "f3"}) {
      rt::Task<std::string> acking = ack(h, input);
      std::string acked = co_await std::move(acking);
      EXPECT_EQ(acked, kAcknowledged);
    }
    EXPECT_EQ(h.scheduler->health_snapshot().at(0).dropped_count, 1u);
    EXPECT_EQ(h.scheduler->health_snapshot().at(0).queue_depth, 2u);
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(blocking), kAllow);
    h.guest.answer(std::string(kAcknowledged));
    co_await settle();
    h.guest.answer(std::string(kAcknowledged));
    co_await settle();
  }());
  EXPECT_EQ(h.guest.started, (std::vector<std::string>{"b", "f2", "f3"}));
  const auto last = h.scheduler->health_snapshot().at(0);
  EXPECT_EQ(state_of(last), "degraded");  // the dropped call is never forgotten
  EXPECT_EQ(last.queue_depth, 0u);
}

TEST(PluginHookScheduler, BlockingCallOvertakesTheQueue) {
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    for (const char* input : {"f1", "f2"}) {
      rt::Task<std::string> acking = ack(h, input);
      (void)co_await std::move(acking);
    }
    co_await settle();  // the drain task runs f1
    auto blocking = h.start("pre_tool_use", "b");
    co_await settle();
    h.guest.answer(std::string(kAcknowledged));  // f1 ends: b goes before f2
    co_await settle();
    EXPECT_EQ(h.guest.started, (std::vector<std::string>{"f1", "b"}));
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(blocking), kAllow);
    EXPECT_EQ(h.guest.started, (std::vector<std::string>{"f1", "b", "f2"}));
    h.guest.answer(std::string(kAcknowledged));
    co_await settle();
  }());
  EXPECT_EQ(h.scheduler->health_snapshot().at(0).queue_depth, 0u);
}

TEST(PluginHookScheduler, BlockingCallsTakeTurns) {
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    auto first = h.start("pre_tool_use", "1");
    auto second = h.start("pre_tool_use", "2");
    co_await settle();
    EXPECT_EQ(h.guest.started, std::vector<std::string>{"1"});
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(first), kAllow);
    EXPECT_EQ(h.guest.started, (std::vector<std::string>{"1", "2"}));
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(second), kAllow);
  }());
}

TEST(PluginHookScheduler, AbandonedDispatchRecordsTheDroppedCallAndHandsTheLaneOn) {
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    auto first = h.start("pre_tool_use", "1");
    auto second = h.start("pre_tool_use", "2");
    co_await settle();
    first.abort();
    co_await settle();
    EXPECT_EQ(h.guest.started, (std::vector<std::string>{"1", "2"}));
    const auto health = h.scheduler->health_snapshot().at(0);
    EXPECT_EQ(state_of(health), "unhealthy");
    EXPECT_EQ(health.last_error.value_or(""), kGrantedCallDropped);
    h.guest.pending.pop_front();  // the abandoned call's guest
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(second), kAllow);
  }());
  EXPECT_EQ(state_of(h.scheduler->health_snapshot().at(0)), "healthy");
}

TEST(PluginHookScheduler, GuestFailuresBecomeTypedRejections) {
  struct Row {
    Result guest;
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::string("not a hook output"), std::string(kMalformedOutput)},
      {std::unexpected(PluginCallError{std::string(kCapacityFull)}), std::string(kDispatchOverloaded)},
      {std::unexpected(PluginCallError{std::string(kManagerShuttingDown)}), std::string(kDispatchShuttingDown)},
      {std::unexpected(PluginCallError{"plugin call timed out"}), "plugin hook call failed: plugin call timed out"},
  };
  for (const Row& row : rows) {
    rt::TestRuntime runtime;
    Harness h;
    runtime.block_on([&]() -> rt::Task<void> {
      auto call = h.start("pre_tool_use", "{}");
      co_await settle();
      h.guest.answer(row.guest);
      co_await settle();
      EXPECT_EQ(output_of(call), R"({"outcome":"error","message":")" + row.message + R"("})");
    }());
    EXPECT_EQ(state_of(h.scheduler->health_snapshot().at(0)), "unhealthy") << row.message;
    EXPECT_EQ(h.scheduler->health_snapshot().at(0).last_error.value_or(""), row.message);
  }
}

TEST(PluginHookScheduler, RefusalsBeforeTheLane) {
  rt::TestRuntime runtime;
  Harness h;
  struct Row {
    std::string plugin;
    std::string event;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"guard", "Stop", "(hook error) unknown hook event 'Stop'"},
      {"Bad Name", "stop", R"({"outcome":"error","message":"invalid plugin name 'Bad Name'"})"},
      {"ghost", "stop", R"({"outcome":"error","message":"plugin 'ghost' has no published hook surface"})"},
      {"guard", "stop", R"({"outcome":"error","message":"plugin 'guard' does not handle hook event 'stop'"})"},
  };
  for (const Row& row : rows) {
    auto out = runtime.block_on(h.scheduler->execute(row.plugin, row.event, "{}"));
    EXPECT_EQ(out ? *out : "(hook error) " + out.error().display(), row.output);
  }
  EXPECT_TRUE(h.guest.started.empty());
}

TEST(PluginHookScheduler, ReRegistrationRejectsOldWaitersAndLateCompletionsRecordNothing) {
  rt::TestRuntime runtime;
  Harness h;
  runtime.block_on([&]() -> rt::Task<void> {
    auto running = h.start("pre_tool_use", "1");
    auto waiting = h.start("pre_tool_use", "2");
    co_await settle();
    const std::uint64_t before = h.sink->seen.size();
    h.scheduler->register_validated(surface_of("guard", {{"pre_tool_use", true}}));
    co_await settle();
    EXPECT_EQ(output_of(waiting), R"({"outcome":"error","message":"plugin hook lane replaced by reload"})");
    EXPECT_EQ(h.sink->seen.size(), before + 1);
    EXPECT_EQ(state_of(h.sink->seen.back()), "healthy");
    h.guest.answer(std::string("garbage"));  // the old call fails, on the old lane only
    co_await settle();
    EXPECT_EQ(output_of(running), R"({"outcome":"error","message":")" + std::string(kMalformedOutput) + R"("})");
    EXPECT_EQ(state_of(h.scheduler->health_snapshot().at(0)), "healthy");
    // The new lane is idle: a call runs at once.
    auto fresh = h.start("pre_tool_use", "3");
    co_await settle();
    EXPECT_EQ(h.guest.started.back(), "3");
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(fresh), kAllow);
  }());
}

TEST(PluginHookScheduler, RemovalAndSessionClear) {
  rt::TestRuntime runtime;
  Harness h;
  h.scheduler->register_validated(surface_of("alpha", {{"stop", true}}));
  h.scheduler->register_validated(surface_of("zeta", {{"stop", true}}));
  runtime.block_on([&]() -> rt::Task<void> {
    auto running = h.start("pre_tool_use", "1");
    auto waiting = h.start("pre_tool_use", "2");
    co_await settle();
    h.sink->seen.clear();
    h.scheduler->begin_session_clear();
    co_await settle();
    EXPECT_EQ(output_of(waiting), R"({"outcome":"error","message":"session cleared; hook lane reset"})");
    rt::Task<std::string> during = call_now(h, "3");
    const std::string refused = co_await std::move(during);
    EXPECT_EQ(refused, R"({"outcome":"error","message":"session cleared; hook lane reset"})");
    h.scheduler->end_session_clear();
    h.guest.answer(std::string(kAllow));
    co_await settle();
    EXPECT_EQ(output_of(running), kAllow);

    auto held = h.start("pre_tool_use", "4");
    auto queued = h.start("pre_tool_use", "5");
    co_await settle();
    const std::size_t emitted = h.sink->seen.size();
    h.scheduler->remove_plugin("guard");
    co_await settle();
    EXPECT_EQ(output_of(queued), R"({"outcome":"error","message":"plugin removed from the active plugin set"})");
    EXPECT_EQ(h.sink->seen.size(), emitted);
    h.guest.answer(std::string(kAllow));
    co_await settle();
    rt::Task<std::string> after = call_now(h, "6");
    const std::string gone = co_await std::move(after);
    EXPECT_EQ(gone, R"({"outcome":"error","message":"plugin 'guard' has no published hook surface"})");
  }());
  // Three lanes reset in name order, each with a fresh snapshot.
  ASSERT_GE(h.sink->seen.size(), 3u);
  EXPECT_EQ(h.sink->seen[0].plugin_name.as_str(), "alpha");
  EXPECT_EQ(h.sink->seen[1].plugin_name.as_str(), "guard");
  EXPECT_EQ(h.sink->seen[2].plugin_name.as_str(), "zeta");
  std::vector<std::string> left;
  for (const auto& s : h.scheduler->health_snapshot()) left.push_back(s.plugin_name.as_str());
  EXPECT_EQ(left, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(PluginHookLaneBookkeeping, HealthSequenceAndErrorText) {
  RecordingSink sink;
  Lane lane;
  lane.dropped_count = 1;
  emit_health_locked("guard", lane, sink);
  emit_health_locked("guard", lane, sink);  // the same snapshot goes once
  std::string text(300, 'x');
  text[10] = '\n';
  record_completion_locked(lane, 5ms, false, text);
  emit_health_locked("guard", lane, sink);
  record_completion_locked(lane, 5ms, true, std::nullopt);
  emit_health_locked("guard", lane, sink);
  record_completion_locked(lane, 7ms, true, std::nullopt);  // only the duration differs
  emit_health_locked("guard", lane, sink);
  ASSERT_EQ(sink.seen.size(), 4u);
  EXPECT_EQ(state_of(sink.seen[0]), "degraded");
  EXPECT_EQ(state_of(sink.seen[1]), "unhealthy");
  std::string expected(256, 'x');
  expected[10] = ' ';
  EXPECT_EQ(sink.seen[1].last_error.value_or(""), expected);
  EXPECT_EQ(state_of(sink.seen[2]), "degraded");
  EXPECT_FALSE(sink.seen[2].last_error);
  EXPECT_EQ(sink.seen[3].last_call_duration_ms, 7u);
}

// Validation asks a real instance manager about the exports of real guests.
using ow::extensions::testing::guest_wasm;

PluginLoadSpec spec_of(const std::string& name, const std::string& module) {
  auto parsed = PluginDeclarations::parse(R"({"name":")" + name + R"(","version":"1.0.0","description":"d"})");
  auto bytes = pack_plugin(module, *parsed, {});
  auto package = parse_plugin_package_v1(*bytes);
  return PluginLoadSpec{std::move(*package), std::nullopt, {}};
}

TEST(PluginHookScheduler, ValidationAgainstLoadedGuests) {
  rt::TestRuntime runtime;
  auto manager = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
  std::vector<PluginLoadSpec> specs;
  specs.push_back(spec_of("guard", guest_wasm("hook_guest")));
  specs.push_back(spec_of("plain", guest_wasm("c_guest")));
  auto prepared = runtime.block_on(manager->reload(std::move(specs)));
  ASSERT_TRUE(prepared.failures.empty());
  ASSERT_TRUE(manager->commit_prepared(*prepared.manager));
  PluginHookScheduler scheduler(manager, {}, nullptr);
  struct Row {
    std::string plugin;
    std::vector<std::string> events;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"guard", {}, "plugin hook surface is empty: declare at least one builtin hook event"},
      {"guard", {"stop", "nope", "stop"}, "unknown hook event 'nope'; plugin hooks may declare builtin registry events only"},
      {"guard", {"stop", "stop"}, "duplicate declared hook event 'stop'"},
      {"plain", {"subagent_stop", "post_clear"},
       "declared hook export 'ostrawind_hook_post_clear' for event 'post_clear' is missing or not a function on plugin 'plain'"},
      {"ghost", {"stop"}, "plugin 'ghost' is not loaded in the plugin instance manager"},
      {"guard", {"stop", "post_tool_use"}, ""},
  };
  for (const Row& row : rows) {
    auto validated = scheduler.validate_plugin_hooks(row.plugin, row.events);
    if (row.error.empty()) {
      ASSERT_TRUE(validated) << validated.error().display();
      EXPECT_EQ(validated->hooks.at("stop"), (PluginHookBinding{"ostrawind_hook_stop", true}));
      EXPECT_EQ(validated->hooks.at("post_tool_use"), (PluginHookBinding{"ostrawind_hook_post_tool_use", false}));
    } else {
      EXPECT_EQ(validated ? std::string("(accepted)") : validated.error().display(), row.error);
    }
  }
}

TEST(PluginHookScheduler, CGuestAnswersThroughItsLane) {
  rt::TestRuntime runtime;
  auto manager = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
  std::vector<PluginLoadSpec> specs;
  specs.push_back(spec_of("guard", guest_wasm("hook_guest")));
  auto prepared = runtime.block_on(manager->reload(std::move(specs)));
  ASSERT_TRUE(manager->commit_prepared(*prepared.manager));
  auto sink = std::make_shared<RecordingSink>();
  PluginHookScheduler scheduler(manager, {}, sink);
  auto validated = scheduler.validate_plugin_hooks("guard", {"pre_tool_use", "notification"});
  ASSERT_TRUE(validated);
  scheduler.register_validated(std::move(*validated));
  auto deny = runtime.block_on(scheduler.execute("guard", "pre_tool_use", R"({"tool_name":"shell_exec"})"));
  EXPECT_EQ(deny.value(), R"({"outcome":"deny","reason":"no shell here"})");
  auto malformed = runtime.block_on(scheduler.execute("guard", "notification", "{}"));
  EXPECT_EQ(malformed.value(), R"({"outcome":"error","message":")" + std::string(kMalformedOutput) + R"("})");
  EXPECT_EQ(state_of(scheduler.health_snapshot().at(0)), "unhealthy");
}

// The clear step on a real manager: while the plugin's fresh instance is being made every hook
// call is turned away with the reset's text; afterwards the new lane runs the new instance.
TEST(PluginHookScheduler, TheClearStepRefusesHookCallsUntilTheFreshInstancesArePublished) {
  rt::TestRuntime runtime;
  auto manager = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
  std::vector<PluginLoadSpec> specs;
  specs.push_back(spec_of("guard", guest_wasm("hook_guest")));
  auto prepared = runtime.block_on(manager->reload(std::move(specs)));
  ASSERT_TRUE(manager->commit_prepared(*prepared.manager));
  std::atomic<bool> making{false}, release{false};
  manager->set_reinstantiator([&](const std::string&, const PluginSlot& slot)
                                  -> std::expected<std::shared_ptr<PluginInstance>, std::string> {
    making = true;
    while (!release) std::this_thread::yield();
    return instantiate_fresh(slot);
  });
  auto sink = std::make_shared<RecordingSink>();
  auto scheduler = std::make_shared<PluginHookScheduler>(manager, PluginHookSchedulerConfig{}, sink);
  auto validated = scheduler->validate_plugin_hooks("guard", {"pre_tool_use"});
  ASSERT_TRUE(validated);
  scheduler->register_validated(std::move(*validated));
  sink->seen.clear();
  const std::string shell = R"({"tool_name":"shell_exec"})";

  runtime.block_on([&]() -> rt::Task<void> {
    rt::Task<void> clear_step = scheduler->clear_session();
    auto clearing = rt::spawn(std::move(clear_step));
    while (!making) co_await rt::yield_now();
    rt::Task<std::expected<std::string, daemon::hooks::HookError>> during = scheduler->execute("guard", "pre_tool_use", shell);
    auto refused = co_await std::move(during);
    EXPECT_EQ(refused.value_or("?"), R"({"outcome":"error","message":"session cleared; hook lane reset"})");
    release = true;
    auto joining = clearing.join();
    co_await std::move(joining);
    rt::Task<std::expected<std::string, daemon::hooks::HookError>> after = scheduler->execute("guard", "pre_tool_use", shell);
    auto denied = co_await std::move(after);
    EXPECT_EQ(denied.value_or("?"), R"({"outcome":"deny","reason":"no shell here"})");
  }());
  EXPECT_EQ(manager->slots()->at("guard")->generation, 2u);
  // The reset lane reported itself once, fresh and healthy, before the call on the new lane.
  ASSERT_FALSE(sink->seen.empty());
  EXPECT_EQ(state_of(sink->seen[0]), "healthy");
  EXPECT_EQ(sink->seen[0].queue_depth, 0u);
  EXPECT_FALSE(sink->seen[0].last_call_duration_ms);
}

}  // namespace
}  // namespace ow::extensions
