#include "extensions/plugin_instance_manager.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log/log.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/test_packages.hpp"
#include "rt/rt.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

using namespace std::chrono_literals;

using ow::extensions::testing::guest_wasm;

// A package of `module` whose declarations document is `declarations`.
PluginLoadSpec spec_of(const std::string& module, const std::string& declarations,
                       std::set<core::Capability> approved = {}) {
  auto parsed = PluginDeclarations::parse(declarations);
  EXPECT_TRUE(parsed) << parsed.error().display();
  auto bytes = pack_plugin(module, *parsed, {});
  EXPECT_TRUE(bytes) << bytes.error().display();
  auto package = parse_plugin_package_v1(*bytes);
  EXPECT_TRUE(package);
  return PluginLoadSpec{std::move(*package), std::nullopt, std::move(approved)};
}

PluginLoadSpec guest(const std::string& name, const std::string& tools = "") {
  return spec_of(guest_wasm("c_guest"), R"({"name":")" + name + R"(","version":"1.0.0","description":"d")" +
                                         (tools.empty() ? "" : R"(,"tools":)" + tools) + "}");
}

// A package whose manifest is not JSON; the reader takes it, the manifest parser refuses it.
PluginLoadSpec broken_manifest() {
  auto package = parse_plugin_package_v1(
      testing::package({{"manifest.json", "{not json"}, {"bundle.wasm", guest_wasm("c_guest")}}));
  EXPECT_TRUE(package) << package.error().display();
  return PluginLoadSpec{std::move(*package), std::nullopt, {}};
}

std::shared_ptr<HostOps> noop_host_ops() { return std::make_shared<NoopLifecycleHostOps>(); }

template <class T>
T run(rt::TestRuntime& runtime, rt::Task<T> task) {
  return runtime.block_on(std::move(task));
}

TEST(InvocationRegistry, CapacityCloseCancelAndIds) {
  InvocationRegistry registry;
  std::vector<InvocationRegistry::Registered> held;
  for (int i = 0; i < 64; ++i) {
    auto r = registry.register_record(i % 2 == 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, static_cast<std::uint64_t>(i + 1));
    held.push_back(*r);
  }
  auto full = registry.register_record(false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "plugin invocation capacity is full");
  EXPECT_FALSE(registry.register_record(true));
  registry.remove(held.back().id);
  held.pop_back();
  auto after_removal = registry.register_record(false);
  ASSERT_TRUE(after_removal);
  held.push_back(*after_removal);

  registry.cancel_all();
  for (const auto& r : held) EXPECT_TRUE(r.cancellation->is_cancelled());

  registry.close();
  EXPECT_TRUE(registry.permanently_closed());
  for (bool lifecycle : {false, true}) {
    auto refused = registry.register_record(lifecycle);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "plugin invocation manager is shutting down");
  }
}

TEST(InvocationRegistry, IdsSkipZeroOnWrap) {
  InvocationRegistry registry;
  registry.set_next_id_for_test(std::numeric_limits<std::uint64_t>::max());
  auto last = registry.register_record(false);
  auto wrapped = registry.register_record(false);
  ASSERT_TRUE(last && wrapped);
  EXPECT_EQ(last->id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(wrapped->id, 1u);
}

TEST(PluginInvocationCancellation, WaitReturnsOnceSet) {
  rt::TestRuntime runtime;
  auto cancellation = std::make_shared<PluginInvocationCancellation>();
  EXPECT_FALSE(cancellation->is_cancelled());
  auto a = rt::spawn(runtime.runtime(), cancellation->wait());
  auto b = rt::spawn(runtime.runtime(), cancellation->wait());
  cancellation->cancel();
  run(runtime, [](rt::JoinHandle<void> a, rt::JoinHandle<void> b) -> rt::Task<void> {
    auto ja = a.join();
    co_await std::move(ja);
    auto jb = b.join();
    co_await std::move(jb);
  }(std::move(a), std::move(b)));
  EXPECT_TRUE(cancellation->is_cancelled());
  run(runtime, cancellation->wait());  // already set: at once
}

TEST(PluginInstanceManager, ShutdownWaitsForALifecycleRecordKeptByAChild) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  auto prepared = PluginInstanceManager::create(live->host_ops());
  auto parent = live->register_lifecycle();
  ASSERT_TRUE(parent);
  auto child = prepared->register_lifecycle_with_parent(parent->first);
  ASSERT_TRUE(child);
  auto cancellation = parent->second;
  parent->first.reset();  // only the child keeps it now
  EXPECT_EQ(live->invocations()->size(), 1u);

  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shutting = rt::spawn(runtime.runtime(), [](std::shared_ptr<PluginInstanceManager> m, std::shared_ptr<std::atomic<bool>> flag)
                                -> rt::Task<void> {
    auto stopping = m->shutdown();
    co_await std::move(stopping);
    flag->store(true);
  }(live, done));
  run(runtime, [](std::shared_ptr<PluginInvocationCancellation> c) -> rt::Task<void> {
    auto waiting = c->wait();
    co_await std::move(waiting);
  }(cancellation));
  EXPECT_FALSE(done->load());
  // After close a lifecycle registration is refused too.
  EXPECT_FALSE(live->register_lifecycle());
  child->first.reset();
  run(runtime, [](rt::JoinHandle<void> h) -> rt::Task<void> {
    auto joining = h.join();
    co_await std::move(joining);
  }(std::move(shutting)));
  EXPECT_TRUE(done->load());
  EXPECT_EQ(live->invocations()->size(), 0u);
}

TEST(PluginInstanceManager, InvalidationTouchesOnlyTheMatchingGenerationAndKeepsTheFirstReason) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  auto prepared = run(runtime, live->reload({guest("alpha")}));
  ASSERT_TRUE(prepared.failures.empty()) << prepared.failures[0].error.display();
  ASSERT_TRUE(live->commit_prepared(*prepared.manager));
  ASSERT_EQ(live->status().at(0).generation, 1u);

  live->invalidate_matching_generation("alpha", 7, "stale");
  EXPECT_FALSE(live->status().at(0).state);
  live->invalidate_matching_generation("alpha", 1, "first");
  live->invalidate_matching_generation("alpha", 1, "second");
  EXPECT_EQ(live->status().at(0).state.value_or(""), "first");
  EXPECT_FALSE(live->http_snapshots().at(0).healthy);
  // Still asked about its exports.
  EXPECT_TRUE(live->export_exists("alpha", "echo"));
  EXPECT_FALSE(live->export_exists("absent", "echo"));

  // Racing invalidations of one generation: exactly one reason wins, and it stays.
  auto again = run(runtime, live->reload({guest("alpha")}));
  ASSERT_TRUE(live->commit_prepared(*again.manager));
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] { live->invalidate_matching_generation("alpha", 2, "reason " + std::to_string(i)); });
  }
  for (auto& t : racers) t.join();
  const std::string winner = live->status().at(0).state.value_or("");
  EXPECT_EQ(winner.rfind("reason ", 0), 0u);
  live->invalidate_matching_generation("alpha", 2, "late");
  EXPECT_EQ(live->status().at(0).state.value_or(""), winner);
}

TEST(PluginInstanceManager, ReloadFailuresComeInCandidateOrderThenBuildOrder) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  std::vector<PluginLoadSpec> candidates;
  candidates.push_back(guest("alpha", R"([{"name":"lookup","description":"l","input_schema":{"type":"object"}}])"));
  candidates.push_back(guest("beta"));
  candidates.push_back(broken_manifest());
  candidates.push_back(guest("beta"));
  candidates.push_back(spec_of(guest_wasm("big_memory"), R"({"name":"huge","version":"1.0.0","description":"d"})"));
  auto prepared = run(runtime, live->reload(std::move(candidates)));
  ASSERT_EQ(prepared.failures.size(), 4u);
  EXPECT_EQ(prepared.failures[0].plugin, "<spec 2>");
  EXPECT_EQ(prepared.failures[0].error.kind, PluginLoadErrorV1::Kind::manifest_parse);
  EXPECT_EQ(prepared.failures[1].plugin, "beta");
  EXPECT_EQ(prepared.failures[1].error.display(), "duplicate plugin name: beta");
  // The build failures follow, in the order the builds finished.
  std::set<std::string> built_failures;
  for (std::size_t i = 2; i < 4; ++i) built_failures.insert(prepared.failures[i].plugin + ": " + prepared.failures[i].error.display());
  EXPECT_EQ(built_failures, (std::set<std::string>{
                                "alpha: plugin tool export missing: lookup",
                                "huge: plugin instantiation failed: memory minimum of 2000 pages is above the limit of 1024 pages"}));
  EXPECT_EQ(prepared.manager->loaded_plugin_names(), std::vector<std::string>{"beta"});
  EXPECT_EQ(prepared.manager->status().at(0).generation, 1u);
  // The live manager is untouched until the commit.
  EXPECT_TRUE(live->status().empty());
}

TEST(PluginInstanceManager, CommitsGiveLiveGenerationsAndReplaceTheWholeSet) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  for (std::uint64_t expected : {1u, 2u}) {
    auto prepared = run(runtime, live->reload({guest("alpha"), guest("beta")}));
    ASSERT_TRUE(prepared.failures.empty());
    EXPECT_EQ(prepared.manager->status().at(0).generation, 1u);  // the prepared manager's own count
    ASSERT_TRUE(live->commit_prepared(*prepared.manager));
    auto status = live->status();
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].plugin, "alpha");
    EXPECT_EQ(status[0].generation, expected);
    EXPECT_EQ(status[1].generation, expected);
  }
  // A slot from the commit calls into its own instance.
  auto slot = live->slots()->at("alpha");
  EXPECT_EQ(slot->instance->call("echo", "hi").value_or("?"), "hi");

  // Another host operations object: refused, nothing changes.
  auto foreign = PluginInstanceManager::create(noop_host_ops());
  auto refused = live->commit_prepared(*foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "prepared plugin reload belongs to a different host operations instance");
  EXPECT_EQ(live->status().size(), 2u);

  // An empty prepared set unpublishes everything; a later commit of alpha continues at 3.
  auto empty = run(runtime, live->reload({}));
  ASSERT_TRUE(live->commit_prepared(*empty.manager));
  EXPECT_TRUE(live->status().empty());
  auto back = run(runtime, live->reload({guest("alpha")}));
  ASSERT_TRUE(live->commit_prepared(*back.manager));
  EXPECT_EQ(live->status().at(0).generation, 3u);

  // After shutdown: the commit is refused and a reload gives the single "<reload>" failure.
  run(runtime, live->shutdown());
  auto late = live->commit_prepared(*back.manager);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "plugin manager is shutting down; prepared reload refused");
  auto closed = run(runtime, live->reload({guest("alpha")}));
  ASSERT_EQ(closed.failures.size(), 1u);
  EXPECT_EQ(closed.failures[0].plugin, "<reload>");
  EXPECT_EQ(closed.failures[0].error.display(),
            "plugin instantiation failed: plugin manager is shutting down; reload refused");
  EXPECT_TRUE(closed.manager->status().empty());
}

TEST(PluginInstanceManager, ShutdownDuringAReloadPublishesNothing) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  live->set_builder_for_test([&](const PluginLoadSpec& spec, const PluginInvocationCancellation& c) {
    {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return build_slot(spec, c);
  });
  std::thread stopper([&] {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return started; });
    }
    // The reload's lifecycle record is live: shutdown cancels it, then the build is let go.
    std::thread releaser([&] {
      while (!live->invocations()->permanently_closed()) std::this_thread::yield();
      {
        std::lock_guard lock(m);
        release = true;
      }
      cv.notify_all();
    });
    rt::TestRuntime other;
    other.block_on(live->shutdown());
    releaser.join();
  });
  auto prepared = run(runtime, live->reload({guest("alpha")}));
  stopper.join();
  ASSERT_EQ(prepared.failures.size(), 1u);
  EXPECT_EQ(prepared.failures[0].plugin, "alpha");
  EXPECT_EQ(prepared.failures[0].error.display(),
            "plugin instantiation failed: plugin manager is shutting down; candidate not published");
  EXPECT_TRUE(prepared.manager->status().empty());
}

TEST(PluginInstanceManager, AtMost64BuildsRunAtOnce) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  std::mutex m;
  std::condition_variable cv;
  int active = 0, most = 0, started = 0;
  bool release = false;
  live->set_builder_for_test([&](const PluginLoadSpec&, const PluginInvocationCancellation&)
                                 -> std::expected<BuiltSlot, PluginLoadFailure> {
    std::unique_lock lock(m);
    ++active;
    ++started;
    most = std::max(most, active);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --active;
    return std::unexpected(PluginLoadFailure{PluginLoadErrorV1{PluginLoadErrorV1::Kind::instantiation, "held"}, "x", {}});
  });
  std::thread releaser([&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 120s, [&] { return started >= 64; });
    // The 65th waits for a permit while 64 builds hold theirs.
    const int seen = started;
    release = true;
    cv.notify_all();
    EXPECT_EQ(seen, 64);
  });
  std::vector<PluginLoadSpec> candidates;
  for (int i = 0; i < 65; ++i) candidates.push_back(guest("p" + std::to_string(i)));
  auto prepared = run(runtime, live->reload(std::move(candidates)));
  releaser.join();
  EXPECT_EQ(most, 64);
  EXPECT_EQ(started, 65);
  EXPECT_EQ(prepared.failures.size(), 65u);
}

// ---- context clear ----

// c_guest (its `counter` export counts in a guest variable) as plugin `name`, persisting across
// clears when `persist` says so.
PluginLoadSpec counting(const std::string& name, bool persist = false) {
  return spec_of(guest_wasm("c_guest"), R"({"name":")" + name + R"(","version":"1.0.0","description":"d")" +
                                         (persist ? R"(,"lifecycle":{"persist_across_clear":true})" : "") + "}");
}

void publish(rt::TestRuntime& runtime, PluginInstanceManager& live, std::vector<PluginLoadSpec> specs) {
  auto prepared = run(runtime, live.reload(std::move(specs)));
  ASSERT_TRUE(prepared.failures.empty()) << prepared.failures[0].error.display();
  ASSERT_TRUE(live.commit_prepared(*prepared.manager));
}

std::string count(const PluginInstanceManager& live, const std::string& name) {
  return live.slots()->at(name)->instance->call("counter", "").value_or("?");
}

// The "plugin" and "error" fields of each logged warning with this message, sorted (the
// re-instantiations finish in any order).
std::vector<std::string> warned(const base::log::Capture& capture, std::string_view message) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines_with_message(message)) {
    const boost::json::value parsed = boost::json::parse(line);
    const boost::json::object& fields = parsed.at("fields").as_object();
    std::string text;
    for (const char* key : {"plugin", "error", "join_error"})
      if (const auto* v = fields.if_contains(key)) text += (text.empty() ? "" : ": ") + std::string(v->as_string());
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PluginInstanceClear, OnlyHealthyPersistingPluginsKeepTheirInstanceAndMemory) {
  rt::TestRuntime runtime;
  base::log::Capture capture;
  auto live = PluginInstanceManager::create(noop_host_ops());
  publish(runtime, *live, {counting("keeper", true), counting("plain"), counting("sick", true)});
  for (const char* name : {"keeper", "plain", "sick"}) {
    EXPECT_EQ(count(*live, name), "1");
    EXPECT_EQ(count(*live, name), "2");
  }
  live->invalidate_matching_generation("sick", 1, "call timed out");
  const auto before = *live->slots();

  run(runtime, live->clear());

  const auto after = *live->slots();
  // Healthy and persisting: the very slot, its memory with it.
  EXPECT_EQ(after.at("keeper"), before.at("keeper"));
  EXPECT_EQ(count(*live, "keeper"), "3");
  // Not persisting, or invalidated whatever it declared: a fresh instance of the same compiled
  // module under the next generation, healthy, with everything else of the slot kept.
  for (const char* name : {"plain", "sick"}) {
    SCOPED_TRACE(name);
    const PluginSlot& old_slot = *before.at(name);
    const PluginSlot& fresh = *after.at(name);
    EXPECT_EQ(fresh.generation, 2u);
    EXPECT_FALSE(fresh.invalidated);
    EXPECT_NE(fresh.instance, old_slot.instance);
    EXPECT_EQ(fresh.instance->compiled(), old_slot.instance->compiled());
    EXPECT_EQ(fresh.cancel_handle, fresh.instance->cancel_handle());
    EXPECT_EQ(fresh.declarations, old_slot.declarations);
    EXPECT_EQ(fresh.http_generation, old_slot.http_generation);
    EXPECT_EQ(fresh.persist_across_clear, old_slot.persist_across_clear);
    EXPECT_EQ(count(*live, name), "1");
  }
  // The old instance still answers a call that holds it.
  EXPECT_EQ(before.at("plain")->instance->call("counter", "").value_or("?"), "3");
  EXPECT_EQ(live->invocations()->size(), 0u);
  EXPECT_TRUE(capture.lines_with_message("plugin clear re-instantiation failed; retaining prior slot").empty());
}

// Without plugins the clear registers its record and lets it go; with the registry full or
// closed it is refused before it looks at any slot.
TEST(PluginInstanceClear, ARefusedRegistrationChangesNothing) {
  rt::TestRuntime runtime;
  base::log::Capture capture;
  const std::string refused = "plugin clear refused: plugin manager is shutting down";
  auto empty = PluginInstanceManager::create(noop_host_ops());
  run(runtime, empty->clear());
  EXPECT_EQ(empty->invocations()->size(), 0u);
  EXPECT_TRUE(capture.lines_with_message(refused).empty());

  auto live = PluginInstanceManager::create(noop_host_ops());
  publish(runtime, *live, {counting("plain")});
  std::vector<std::shared_ptr<LifecycleRecord>> held;
  while (held.size() < kMaxInvocationRecords) held.push_back(live->register_lifecycle()->first);
  run(runtime, live->clear());
  EXPECT_EQ(capture.lines_with_message(refused).size(), 1u);
  EXPECT_EQ(live->slots()->at("plain")->generation, 1u);
  held.clear();

  run(runtime, live->shutdown());
  run(runtime, live->clear());
  EXPECT_EQ(capture.lines_with_message(refused).size(), 2u);
  EXPECT_EQ(live->slots()->at("plain")->generation, 1u);
}

TEST(PluginInstanceClear, AFailedReInstantiationKeepsOnlyThatSlotWithAWarning) {
  rt::TestRuntime runtime;
  base::log::Capture capture;
  auto live = PluginInstanceManager::create(noop_host_ops());
  publish(runtime, *live, {counting("alpha"), counting("beta"), counting("gamma")});
  live->invalidate_matching_generation("beta", 1, "trapped");
  for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_EQ(count(*live, name), "1");
  live->set_reinstantiator([](const std::string& plugin, const PluginSlot& slot)
                               -> std::expected<std::shared_ptr<PluginInstance>, std::string> {
    if (plugin == "beta") return std::unexpected(std::string("no memory for beta"));
    if (plugin == "gamma") throw std::runtime_error("gamma blew up");
    return instantiate_fresh(slot);
  });
  const auto before = *live->slots();

  run(runtime, live->clear());

  EXPECT_EQ(warned(capture, "plugin clear re-instantiation failed; retaining prior slot"),
            (std::vector<std::string>{"beta: no memory for beta",
                                      "gamma: plugin clear re-instantiation task failed: task panicked: gamma blew up"}));
  const auto after = *live->slots();
  EXPECT_EQ(after.at("alpha")->generation, 2u);
  EXPECT_EQ(count(*live, "alpha"), "1");
  // The failed ones keep their slot as it was, the invalidation included.
  EXPECT_EQ(after.at("beta"), before.at("beta"));
  EXPECT_EQ(after.at("beta")->invalidated.value_or(""), "trapped");
  EXPECT_EQ(after.at("gamma"), before.at("gamma"));
  EXPECT_EQ(count(*live, "gamma"), "2");
}

TEST(PluginInstanceClear, ACommitDuringTheClearWinsAndTheClearStillUsesAGeneration) {
  rt::TestRuntime runtime;
  auto live = PluginInstanceManager::create(noop_host_ops());
  publish(runtime, *live, {counting("alpha"), counting("beta")});
  auto reloaded = run(runtime, live->reload({counting("alpha"), counting("beta")}));
  ASSERT_TRUE(reloaded.failures.empty());
  // A reload commits while alpha's fresh instance is being made.
  live->set_reinstantiator([&](const std::string& plugin, const PluginSlot& slot)
                               -> std::expected<std::shared_ptr<PluginInstance>, std::string> {
    if (plugin == "alpha") {
      EXPECT_TRUE(live->commit_prepared(*reloaded.manager));
    }
    return instantiate_fresh(slot);
  });

  run(runtime, live->clear());

  // The commit's slots stand (generation 2 for both): the clear's replacements no longer match.
  const auto after = *live->slots();
  EXPECT_EQ(after.at("alpha")->generation, 2u);
  EXPECT_EQ(after.at("beta")->generation, 2u);
  EXPECT_EQ(after.at("alpha")->instance, reloaded.manager->slots()->at("alpha")->instance);
  // Generation 3 went to the clear: the next publication of each name gets 4.
  live->set_reinstantiator(nullptr);
  publish(runtime, *live, {counting("alpha"), counting("beta")});
  EXPECT_EQ(live->slots()->at("alpha")->generation, 4u);
  EXPECT_EQ(live->slots()->at("beta")->generation, 4u);
}

TEST(PluginInstanceClear, AShutdownWhileInstancesAreMadePublishesNothing) {
  rt::TestRuntime runtime;
  base::log::Capture capture;
  auto live = PluginInstanceManager::create(noop_host_ops());
  publish(runtime, *live, {counting("alpha")});
  const auto before = *live->slots();
  std::thread stopper;
  // The shutdown starts while alpha's instance is being made, and is let in as far as it
  // cancels the instances; it then waits for the clear's record.
  live->set_reinstantiator([&](const std::string&, const PluginSlot& slot)
                               -> std::expected<std::shared_ptr<PluginInstance>, std::string> {
    stopper = std::thread([live] {
      rt::TestRuntime other;
      other.block_on(live->shutdown());
    });
    while (!slot.cancel_handle->raised()) std::this_thread::yield();
    return instantiate_fresh(slot);
  });

  run(runtime, live->clear());
  stopper.join();

  EXPECT_EQ(capture.lines_with_message("plugin clear interrupted by shutdown drain; prior slots retained").size(), 1u);
  EXPECT_EQ(live->slots()->at("alpha"), before.at("alpha"));
  EXPECT_EQ(live->invocations()->size(), 0u);
}

}  // namespace
}  // namespace ow::extensions
