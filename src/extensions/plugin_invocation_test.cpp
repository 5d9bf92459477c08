#include "extensions/plugin_invocation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "extensions/plugin_packing.hpp"
#include "rt/rt.hpp"
#include "extensions/test_guests.hpp"

namespace ow::extensions {
namespace {

using namespace std::chrono_literals;

using ow::extensions::testing::guest_wasm;

PluginLoadSpec notes_spec(const std::string& module = "notes_guest") {
  auto parsed = PluginDeclarations::parse(R"({"name":"notes","version":"1.0.0","description":"d"})");
  EXPECT_TRUE(parsed) << parsed.error().display();
  auto bytes = pack_plugin(guest_wasm(module), *parsed, {});
  EXPECT_TRUE(bytes) << bytes.error().display();
  auto package = parse_plugin_package_v1(*bytes);
  EXPECT_TRUE(package);
  return PluginLoadSpec{std::move(*package), std::nullopt, {}};
}

class FlagSignal : public core::TurnCancelSignal {
 public:
  rt::Task<void> wait_cancelled() override {
    while (true) {
      auto notified = notify_.notified();
      if (cancelled_.load()) co_return;
      auto sleeping = notified.wait();
      co_await std::move(sleeping);
    }
  }
  bool is_cancelled() const override { return cancelled_.load(); }
  void cancel() {
    cancelled_.store(true);
    notify_.notify_waiters();
  }

 private:
  rt::Notify notify_;
  std::atomic<bool> cancelled_{false};
};

// A real runtime and clock: the guest runs on the blocking pool while deadlines run in real time.
class PluginInvocation : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = PluginInstanceManager::create(std::make_shared<NoopLifecycleHostOps>());
    load(notes_spec());
  }
  void load(PluginLoadSpec spec) {
    std::vector<PluginLoadSpec> candidates;
    candidates.push_back(std::move(spec));
    auto prepared = runtime_.block_on(manager_->reload(std::move(candidates)));
    ASSERT_TRUE(prepared.failures.empty()) << prepared.failures[0].error.display();
    ASSERT_TRUE(manager_->commit_prepared(*prepared.manager));
  }

  static rt::Task<PluginCallResult> call_task(std::shared_ptr<PluginInstanceManager> manager,
                                              PluginInvokeRequest request) {
    auto receipt = manager->invoke(std::move(request));
    if (!receipt) co_return std::unexpected(receipt.error());
    auto waiting = receipt->wait();
    co_return co_await std::move(waiting);
  }
  PluginCallResult call(std::string export_name, std::string input = "",
                        std::optional<std::chrono::nanoseconds> timeout = std::nullopt,
                        std::optional<std::uint64_t> expected_generation = std::nullopt) {
    PluginInvokeRequest request{"notes", std::move(export_name), std::move(input), expected_generation, timeout, nullptr};
    return runtime_.block_on(call_task(manager_, std::move(request)));
  }
  void wait_registry_empty() { runtime_.block_on(manager_->invocations()->wait_empty()); }
  std::optional<std::string> invalidation() { return manager_->status().at(0).state; }

  rt::Runtime runtime_;
  std::shared_ptr<PluginInstanceManager> manager_;
};

TEST_F(PluginInvocation, OutcomesAndWhetherTheSlotStaysValid) {
  struct Row {
    const char* export_name;
    std::string input;
    std::optional<std::chrono::nanoseconds> timeout;
    std::string expected;  // the output, or the error text
    bool ok;
    bool slot_valid;
  };
  const Row rows[] = {
      {"reply", "hello", std::nullopt, "hello", true, true},
      {"reply", "late", 0ns, "plugin call timed out", false, true},
      {"sized", "4194304", std::nullopt, std::string(4'194'304, 'a'), true, true},
      {"sized", "4194305", std::nullopt, "plugin output exceeds the 4 MiB cap: 4194305 bytes", false, true},
      {"nothing_by_that_name", "", std::nullopt, "plugin call failed: export not found: nothing_by_that_name", false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.export_name) + " " + row.input.substr(0, 16));
    load(notes_spec());  // a fresh valid slot for every row
    auto result = call(row.export_name, row.input, row.timeout);
    wait_registry_empty();
    if (row.ok) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_TRUE(*result == row.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), row.expected);
    }
    EXPECT_EQ(!invalidation().has_value(), row.slot_valid) << invalidation().value_or("");
  }
}

TEST_F(PluginInvocation, AGuestErrorInvalidatesTheSlotForLaterCalls) {
  auto failed = call("fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PluginCallError::Kind::call_failed);
  EXPECT_NE(failed.error().display().find("guest refused the input"), std::string::npos) << failed.error().display();
  EXPECT_EQ(invalidation().value_or(""), failed.error().display());
  auto next = call("reply", "x");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().display(), "plugin slot invalidated; reload or clear required");
}

TEST_F(PluginInvocation, AnOverrunningGuestIsInterruptedAndTheSlotInvalidated) {
  auto result = call("spin", "", 250ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "plugin call timed out");
  wait_registry_empty();
  const std::string reason = invalidation().value_or("");
  EXPECT_EQ(reason.rfind("call timed out after 250ms; guest error: plugin call failed: ", 0), 0u) << reason;
  EXPECT_EQ(call("reply", "x").error().display(), "plugin slot invalidated; reload or clear required");
}

TEST_F(PluginInvocation, ATimeoutBeforeTheGuestStartsLeavesTheExportUnrunAndTheRecordRegistered) {
  auto slot = manager_->slots()->at("notes");
  auto held = std::make_unique<std::unique_lock<std::mutex>>(slot->instance->lock());
  auto result = call("counter", "", 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "plugin call timed out");
  // The blocking task is still waiting for the instance: the record counts.
  EXPECT_EQ(manager_->invocations()->size(), 1u);
  held.reset();
  wait_registry_empty();
  EXPECT_FALSE(invalidation());
  // The export never ran: this is the first count.
  EXPECT_EQ(call("counter").value_or(""), R"({"ok":true,"data":1})");
}

TEST_F(PluginInvocation, AnOlderExpectedGenerationNeverRunsTheGuest) {
  load(notes_spec());  // generation 2
  auto stale = call("counter", "", std::nullopt, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "plugin slot invalidated; reload or clear required");
  EXPECT_EQ(call("counter", "", std::nullopt, 2).value_or(""), R"({"ok":true,"data":1})");
}

TEST_F(PluginInvocation, NotLoadedCapacityAndAnAlreadyCancelledTurn) {
  PluginInvokeRequest absent{"absent", "reply", "", std::nullopt, std::nullopt, nullptr};
  EXPECT_EQ(runtime_.block_on(call_task(manager_, absent)).error().display(), "plugin not loaded: absent");
  wait_registry_empty();  // the record leaves just after the result is sent

  auto turn = std::make_shared<FlagSignal>();
  turn->cancel();
  auto refused = manager_->invoke({"notes", "reply", "", std::nullopt, std::nullopt, turn});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "plugin call cancelled");
  EXPECT_EQ(manager_->invocations()->size(), 0u);

  // 64 calls wait for the held instance; the 65th is refused.
  auto slot = manager_->slots()->at("notes");
  auto held = std::make_unique<std::unique_lock<std::mutex>>(slot->instance->lock());
  auto results = runtime_.block_on([](std::shared_ptr<PluginInstanceManager> manager,
                                      std::unique_ptr<std::unique_lock<std::mutex>>* lock) -> rt::Task<std::string> {
    std::vector<PluginInvocationReceipt> receipts;
    for (int i = 0; i < 64; ++i) {
      auto receipt = manager->invoke({"notes", "reply", "r", std::nullopt, std::nullopt, nullptr});
      if (!receipt) co_return "call " + std::to_string(i) + ": " + receipt.error().display();
      receipts.push_back(std::move(*receipt));
    }
    auto over = manager->invoke({"notes", "reply", "r", std::nullopt, std::nullopt, nullptr});
    std::string text = over ? std::string("accepted") : over.error().display();
    lock->reset();
    for (auto& receipt : receipts) {
      auto waiting = receipt.wait();
      auto result = co_await std::move(waiting);
      if (!result || *result != "r") co_return "a held call failed";
    }
    co_return text;
  }(manager_, &held));
  EXPECT_EQ(results, "plugin invocation capacity is full");
}

TEST_F(PluginInvocation, ReceiptIsConsumedOnceAndDroppingItCancels) {
  auto twice = runtime_.block_on([](std::shared_ptr<PluginInstanceManager> manager) -> rt::Task<std::string> {
    auto receipt = manager->invoke({"notes", "reply", "once", std::nullopt, std::nullopt, nullptr});
    auto first = receipt->wait();
    auto one = co_await std::move(first);
    auto second = receipt->wait();
    auto two = co_await std::move(second);
    // The call's record leaves the registry after its result is sent: wait for it, so the
    // count below sees only the second call.
    co_await receipt->completion_waiter()->wait();
    co_return one.value_or("?") + "|" + two.error().display();
  }(manager_));
  EXPECT_EQ(twice, "once|plugin call failed: plugin invocation result was already consumed");

  std::shared_ptr<PluginInvocationCancellation> cancellation;
  std::shared_ptr<InvocationCompletion> completion;
  {
    auto receipt = runtime_.block_on([](std::shared_ptr<PluginInstanceManager> manager) -> rt::Task<PluginInvocationReceipt> {
      auto r = manager->invoke({"notes", "spin", "", std::nullopt, std::nullopt, nullptr});
      co_return std::move(*r);
    }(manager_));
    cancellation = receipt.cancellation();
    completion = receipt.completion_waiter();
  }
  EXPECT_TRUE(cancellation->is_cancelled());
  runtime_.block_on(completion->wait());
  EXPECT_EQ(manager_->invocations()->size(), 0u);
  // Cancelled before the guest started, the slot stays valid; interrupted, it is invalidated.
  if (auto reason = invalidation()) {
    EXPECT_EQ(reason->rfind("call cancelled; guest error: ", 0), 0u) << *reason;
  }
}

TEST_F(PluginInvocation, TurnCancellationEndsASpinningCall) {
  auto turn = std::make_shared<FlagSignal>();
  std::thread canceller([turn] {
    std::this_thread::sleep_for(100ms);
    turn->cancel();
  });
  PluginInvokeRequest request{"notes", "spin", "", std::nullopt, std::chrono::nanoseconds(600s), turn};
  auto result = runtime_.block_on(call_task(manager_, std::move(request)));
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "plugin call cancelled");
  wait_registry_empty();
  EXPECT_EQ(invalidation().value_or("").rfind("call cancelled; guest error: ", 0), 0u);
}

TEST(PluginInvocationFlags, CompletionAndCancellationWaits) {
  rt::Runtime runtime;
  auto cancellation = std::make_shared<PluginInvocationCancellation>();
  EXPECT_FALSE(cancellation->is_cancelled());
  cancellation->cancel();
  cancellation->cancel();
  EXPECT_TRUE(cancellation->is_cancelled());
  runtime.block_on(poll_cancellable(cancellation));  // started after cancel: at once

  auto completion = std::make_shared<InvocationCompletion>();
  auto a = runtime.spawn(completion->wait());
  auto b = runtime.spawn(completion->wait());
  completion->set_done();
  runtime.block_on([](rt::JoinHandle<void> a, rt::JoinHandle<void> b) -> rt::Task<void> {
    auto ja = a.join();
    co_await std::move(ja);
    auto jb = b.join();
    co_await std::move(jb);
  }(std::move(a), std::move(b)));
  EXPECT_TRUE(completion->is_done());
}

TEST(PluginCallDuration, FormsOfTheInvalidationTexts) {
  EXPECT_EQ(format_call_duration(30s), "30s");
  EXPECT_EQ(format_call_duration(1500ms), "1.5s");
  EXPECT_EQ(format_call_duration(250ms), "250ms");
}

}  // namespace
}  // namespace ow::extensions
