// Model queries, notifications and cards through a C guest whose exports forward their input to
// one host function each, over the real daemon host operations: a provider whose stream is
// given chunk by chunk, a real notification queue with its side file, and card persistence and
// event offers the test observes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/extension_host_ops/daemon_host_ops.hpp"
#include "daemon/history/atomic_files.hpp"
#include "extensions/plugin_extism.hpp"
#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "extensions/test_guests.hpp"

namespace ow::daemon::extension_host_ops::model_card_test {
namespace {

namespace fs = std::filesystem;
using C = core::Capability;
using Chunk = core::TurnChunk;

using ow::extensions::testing::guest_wasm;

core::ProviderError upstream_error() { return core::ProviderError{core::ProviderError::Other{"http_500", "boom"}}; }

Chunk text_start(std::uint32_t index) { return Chunk{Chunk::BlockStart{index, core::ContentBlockKind{core::ContentBlockKind::Text{}}}}; }
Chunk text(std::uint32_t index, std::string t) {
  return Chunk{Chunk::Delta{index, core::BlockDeltaPayload{core::BlockDeltaPayload::Text{std::move(t)}}}};
}
Chunk thinking(std::uint32_t index, std::string t) {
  return Chunk{Chunk::Delta{index, core::BlockDeltaPayload{core::BlockDeltaPayload::Thinking{std::move(t)}}}};
}
Chunk tool_start(std::uint32_t index) {
  return Chunk{Chunk::BlockStart{index, core::ContentBlockKind{core::ContentBlockKind::ToolUse{"t1", "glob", std::nullopt}}}};
}
Chunk usage(std::uint32_t in, std::uint32_t out) { return Chunk{Chunk::Usage{in, out, std::nullopt, std::nullopt, std::nullopt}}; }

// A provider answering every request with the items given, or failing before the stream.
class ScriptedStreamProvider final : public providers::Provider {
 public:
  std::vector<providers::TurnStreamItem> items;
  bool fail_to_open = false;
  bool hang = false;   // the stream never yields
  rt::Notify never;
  std::atomic<int> calls{0};
  std::atomic<int> diagnostics{0};
  std::shared_ptr<const providers::TurnRequest> last;

  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(
      std::shared_ptr<const providers::TurnRequest> request) override {
    ++calls;
    last = request;
    if (fail_to_open) co_return std::unexpected(upstream_error());
    co_return providers::TurnStreamPtr(std::make_unique<Stream>(items, hang ? &never : nullptr));
  }
  providers::ProviderRequestDiagnostics request_diagnostics(const providers::TurnRequest& request) const override {
    const_cast<std::atomic<int>&>(diagnostics)++;
    return Provider::request_diagnostics(request);
  }

 private:
  class Stream final : public providers::TurnStream {
   public:
    Stream(std::vector<providers::TurnStreamItem> items, rt::Notify* never) : items_(std::move(items)), never_(never) {}
    rt::Task<std::optional<providers::TurnStreamItem>> next() override {
      if (never_) co_await never_->notified().wait();
      if (at_ >= items_.size()) co_return std::nullopt;
      co_return items_[at_++];
    }

   private:
    std::vector<providers::TurnStreamItem> items_;
    rt::Notify* never_ = nullptr;
    std::size_t at_ = 0;
  };
};

class ModelCardHostOps : public ::testing::Test {
 public:
  void SetUp() override {
    auto effective = std::make_shared<config::EffectiveConfig>();
    effective->config.models.insert_or_assign("m", config::ModelConfig{.name = "m", .provider_name = "m-1", .provider = "p"});
    effective->config.models.insert_or_assign("orphan",
                                              config::ModelConfig{.name = "orphan", .provider_name = "o-1", .provider = "gone"});
    effective->config.default_model = "m";
    config = effective;
    auto map = std::make_shared<HostProviderMap>();
    (*map)["p"] = provider;
    providers = map;
    build_ops();
  }

  void build_ops() {
    DaemonHostOpsParts parts;
    parts.project_root = temp.path();
    parts.sessions_dir = temp.path() / "sessions";
    parts.session_id = std::string(session.as_str());
    parts.config = [this] { return config; };
    parts.providers = [this] { return providers; };
    parts.notification_queue = queue;
    parts.offer_event = [this](core::DaemonEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      order.push_back("event");
      return channel_open;
    };
    parts.card_admission = admission;
    parts.persist_card_message = [this](core::Message message) -> rt::Task<extensions::HostOpResult<void>> {
      return persist(std::move(message));
    };
    parts.runtime = &runtime;
    ops = std::make_shared<DaemonHostOps>(std::move(parts));
    extensions::PluginModuleSpec spec;
    spec.plugin_name = "forwarder";
    spec.approved = {C::model_access, C::emit_message};
    spec.host_ops = ops;
    auto made = extensions::testing::guest_instance("model_card_guest", std::move(spec));
    ASSERT_TRUE(made) << made.error();
    instance = std::move(*made);
    context.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    context.cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
    context.runtime = &runtime;
  }

  // Waits off the runtime's workers, as a history write does.
  rt::Task<extensions::HostOpResult<void>> persist(core::Message message) {
    auto waiting = rt::spawn_blocking(
        [this, message = std::move(message)] {
          std::unique_lock lock(mutex);
          order.push_back("persist");
          persisted.push_back(message);
          ++persisting;
          changed.notify_all();
          changed.wait(lock, [this] { return releases > 0; });
          --releases;
          --persisting;
        },
        "persist-card");
    co_await waiting.join();
    co_return extensions::HostOpResult<void>{};
  }

  std::string call(const std::string& function, const std::string& request, extensions::PluginInstance* on = nullptr) {
    auto out = (on ? on : instance.get())->call(function, request, context);
    return out ? *out : "hard error: " + out.error();
  }
  std::string query(const std::string& model, const std::string& prompt) {
    return call("model_query", R"({"model":")" + model + R"(","prompt":")" + prompt + R"("})");
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  fs::path session_dir() const { return history::resolve_session_dir(temp.path() / "sessions", session); }

  base::TempDir temp;
  core::SessionId session = *core::SessionId::parse("0k3a9z-amber");
  rt::Runtime runtime{rt::RuntimeOptions{}};
  std::shared_ptr<const config::EffectiveConfig> config;
  std::shared_ptr<ScriptedStreamProvider> provider = std::make_shared<ScriptedStreamProvider>();
  std::shared_ptr<const HostProviderMap> providers;
  std::shared_ptr<session_resume::NotificationQueue> queue = std::make_shared<session_resume::NotificationQueue>();
  std::shared_ptr<PluginCardAdmission> admission = std::make_shared<PluginCardAdmission>();
  std::shared_ptr<DaemonHostOps> ops;
  std::unique_ptr<extensions::PluginInstance> instance;
  extensions::PluginCallContext context;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<core::DaemonEvent> events;
  std::vector<core::Message> persisted;
  std::vector<std::string> order;
  bool channel_open = true;
  int releases = std::numeric_limits<int>::max();   // persistences allowed to finish
  int persisting = 0;
};

TEST_F(ModelCardHostOps, ModelQueryAnswersFromTextDeltasOnly) {
  const std::string cap(kModelQueryOutputCap, 'a');
  struct Row {
    std::string name;
    std::vector<providers::TurnStreamItem> items;
    std::string model;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"text", {text_start(0), text(0, "Hi "), text(0, "there")}, "m", R"({"ok":true,"data":"Hi there"})"},
      {"alias", {text(0, "via alias")}, "default_model:full", R"({"ok":true,"data":"via alias"})"},
      {"reasoning ignored", {thinking(0, std::string(kModelQueryOutputCap, 'r')), text(1, "plain")}, "m",
       R"({"ok":true,"data":"plain"})"},
      {"no text", {usage(1, 0)}, "m", R"({"ok":true,"data":""})"},
      {"exactly the cap", {text(0, cap.substr(0, 1000)), text(0, cap.substr(1000))}, "m",
       R"({"ok":true,"data":")" + cap + R"("})"},
      {"one byte over", {text(0, cap), text(0, "b")}, "m",
       R"({"ok":false,"error":"model_query response exceeded output cap"})"},
      {"text then tool use", {text(0, "partial"), tool_start(1)}, "m",
       R"({"ok":false,"error":"model_query response contained tool_use block"})"},
      {"error mid-stream", {text(0, "partial"), std::unexpected(upstream_error())}, "m",
       R"({"ok":false,"error":"model_query provider error"})"},
      {"unknown model", {text(0, "x")}, "nope", R"({"ok":false,"error":"model_query: unknown model"})"},
      {"provider missing", {text(0, "x")}, "orphan", R"({"ok":false,"error":"model_query: unknown model"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    provider->items = row.items;
    EXPECT_EQ(query(row.model, "ask"), row.want);
  }
  EXPECT_EQ(call("model_query", R"({"prompt":"x"})"), R"({"ok":false,"error":"missing required field \"model\""})");
  EXPECT_EQ(call("model_query", R"({"model":"m","prompt":7})"), R"({"ok":false,"error":"field \"prompt\" must be a string"})");
}

TEST_F(ModelCardHostOps, ModelQuerySendsOneUserMessageWithoutToolsAndLogsEachUsage) {
  provider->items = {usage(10, 2), text(0, "ok"), usage(11, 3)};
  base::log::Capture logs;
  EXPECT_EQ(query("default_model:full", "the prompt"), R"({"ok":true,"data":"ok"})");
  ASSERT_TRUE(provider->last);
  const providers::TurnRequest& request = *provider->last;
  ASSERT_EQ(request.messages.size(), 1u);
  const auto* user = std::get_if<core::Message::User>(&request.messages[0].value);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->content, "the prompt");
  EXPECT_EQ(user->kind, core::MessageUserKind::human);
  EXPECT_FALSE(request.tools);
  EXPECT_FALSE(request.instructions);
  EXPECT_EQ(request.model.name, "m");
  const auto usage_lines = logs.lines_with_message("extension model_query usage");
  ASSERT_EQ(usage_lines.size(), 2u);
  EXPECT_NE(usage_lines[0].find(R"("model":"default_model:full")"), std::string::npos) << usage_lines[0];
  EXPECT_NE(usage_lines[0].find(R"("extension":"forwarder")"), std::string::npos) << usage_lines[0];
  EXPECT_NE(usage_lines[1].find(R"("input_tokens":11)"), std::string::npos) << usage_lines[1];
  EXPECT_EQ(provider->diagnostics.load(), 0) << "diagnostics are only taken for autopsies";
}

TEST_F(ModelCardHostOps, ZeroTimeoutAndCancellationOpenNoStream) {
  provider->items = {text(0, "never")};
  auto zero = run(ops->dispatch_model_query("forwarder", "m", "p", extensions::HostOpTimeout::zero()));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "model_query timed out");
  // The model is resolved first.
  auto unknown = run(ops->dispatch_model_query("forwarder", "nope", "p", extensions::HostOpTimeout::zero()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "model_query: unknown model");
  auto cancellation = std::make_shared<extensions::PluginInvocationCancellation>();
  cancellation->cancel();
  auto cancelled = run(ops->dispatch_model_query_cancellable("forwarder", "m", "p", std::chrono::seconds(5), cancellation));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().display(), "operation not available in this context: plugin invocation cancelled");
  EXPECT_EQ(provider->calls.load(), 0);
}

TEST_F(ModelCardHostOps, ASilentModelTimesOutAtTheCeilingOrTheGivenBound) {
  provider->hang = true;
  struct Row {
    std::chrono::seconds timeout;
    std::chrono::seconds waited;
  };
  for (const Row row : {Row{std::chrono::minutes(10), kModelQueryTimeoutCeiling}, Row{std::chrono::seconds(5), std::chrono::seconds(5)}}) {
    SCOPED_TRACE(row.timeout.count());
    rt::TestRuntime virtual_time;
    const rt::Instant started = virtual_time.clock().now();
    auto result = virtual_time.block_on(ops->dispatch_model_query("forwarder", "m", "p", row.timeout));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "model_query timed out");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(virtual_time.clock().now() - started), row.waited);
  }
}

TEST_F(ModelCardHostOps, AFailedStreamLeavesAnAutopsyOnlyWhenEnabled) {
  auto files = [this] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(session_dir() / "autopsies", ec), end; !ec && it != end; it.increment(ec))
      n += it->path().filename().string().starts_with("provider_error-");
    return n;
  };
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    auto effective = std::make_shared<config::EffectiveConfig>(*config);
    effective->config.daemon = config::DaemonConfig{};
    effective->config.daemon->logging.provider_autopsy = enabled;
    config = effective;
    provider->fail_to_open = true;
    EXPECT_EQ(query("m", "x"), R"({"ok":false,"error":"model_query provider error"})");
    provider->fail_to_open = false;
    provider->items = {text(0, "partial"), std::unexpected(upstream_error())};
    EXPECT_EQ(query("m", "x"), R"({"ok":false,"error":"model_query provider error"})");
    EXPECT_EQ(files(), enabled ? 2u : 0u);
  }
}

TEST_F(ModelCardHostOps, MessagesGoToTheNotificationQueueAndItsFile) {
  struct Row {
    std::string request;
    std::string want;
    std::string summary;   // of the queued entry; empty: nothing queued
  };
  const std::string over(kModelQueryOutputCap - 1, 's');   // with its quotes, one byte over
  const std::string exact(kModelQueryOutputCap - 2, 's');
  const std::vector<Row> rows = {
      {R"({"payload":{"k":1}})", R"({"ok":true,"data":true})", R"({"k":1})"},
      {R"({"payload":"text"})", R"({"ok":true,"data":true})", R"("text")"},
      {R"({"payload":null})", R"({"ok":true,"data":true})", "null"},
      {R"({"payload":")" + exact + R"("})", R"({"ok":true,"data":true})", "\"" + exact + "\""},
      {R"({"payload":")" + over + R"("})",
       R"({"ok":false,"error":"ostrawind_plugin_emit_message: payload must not exceed 65536 bytes"})", ""},
      {R"({"other":1})", R"({"ok":false,"error":"missing required field \"payload\""})", ""},
  };
  base::log::Capture logs;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 40));
    const std::size_t before = queue->snapshot().size();
    EXPECT_EQ(call("emit_message", row.request), row.want);
    const auto entries = queue->snapshot();
    if (row.summary.empty()) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    ASSERT_EQ(entries.size(), before + 1);
    const core::Notification& n = entries.back().notification;
    EXPECT_EQ(n.summary, row.summary);
    EXPECT_EQ(n.source, "plugin:forwarder");
    const auto* kind = std::get_if<core::NotificationType::ExtensionMessage>(&n.notification_type.v);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->extension_name, "forwarder");
  }
  EXPECT_EQ(logs.lines_with_message("ostrawind_plugin_emit_message: payload exceeds cap; rejecting").size(), 1u);
  const auto stored = session_resume::load_notification_queue_sibling(session_dir());
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].notification.summary, R"({"k":1})");
}

TEST_F(ModelCardHostOps, AQueueThatCannotBePersistedStillAnswersSuccess) {
  fs::create_directories(session_dir().parent_path());
  std::ofstream(session_dir()) << "a file where the session directory should be";
  base::log::Capture logs;
  EXPECT_EQ(call("emit_message", R"({"payload":{"k":1}})"), R"({"ok":true,"data":true})");
  EXPECT_EQ(queue->snapshot().size(), 1u) << "kept in memory";
  EXPECT_EQ(logs.lines_with_message("failed to persist extension notification queue").size(), 1u);
}

TEST_F(ModelCardHostOps, CardRequestsAreCheckedBeforeAnythingIsSent) {
  const std::string big(kModelQueryOutputCap, 'x');
  struct Row {
    std::string request;
    std::string want;
  };
  const std::vector<Row> rows = {
      {R"({"durable":false})", R"({"ok":false,"error":"missing required field \"markdown\""})"},
      {R"({"markdown":1,"durable":false})", R"({"ok":false,"error":"field \"markdown\" must be a string"})"},
      {R"({"markdown":"","durable":false})", R"({"ok":false,"error":"field \"markdown\" must not be empty"})"},
      {R"({"markdown":"hi"})", R"({"ok":false,"error":"missing required field \"durable\""})"},
      {R"({"markdown":"hi","durable":null})", R"({"ok":false,"error":"field \"durable\" must be a boolean"})"},
      {R"({"markdown":"hi","durable":false,"pad":")" + big + R"("})",
       R"({"ok":false,"error":"ostrawind_plugin_emit_card: payload must not exceed 65536 bytes"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 40));
    EXPECT_EQ(call("emit_card", row.request), row.want);
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(persisted.empty());
  EXPECT_EQ(call("emit_card", R"({"markdown":" ","durable":false})"), R"({"ok":true,"data":true})")
      << "white space is content";
}

TEST_F(ModelCardHostOps, DurableCardsAreAnnouncedThenPersisted) {
  EXPECT_EQ(call("emit_card", R"({"markdown":"**fleeting**","durable":false})"), R"({"ok":true,"data":true})");
  EXPECT_TRUE(persisted.empty());
  EXPECT_EQ(call("emit_card", R"({"markdown":"**kept**","durable":true})"), R"({"ok":true,"data":true})");
  ASSERT_EQ(events.size(), 2u);
  const auto* first = std::get_if<core::DaemonEvent::PluginCardEmitted>(&events[0].v);
  const auto* second = std::get_if<core::DaemonEvent::PluginCardEmitted>(&events[1].v);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->plugin, "forwarder");
  EXPECT_FALSE(first->durable);
  EXPECT_TRUE(second->durable);
  EXPECT_EQ((std::vector<std::string>{"event", "event", "persist"}), order);
  ASSERT_EQ(persisted.size(), 1u);
  const auto* card = std::get_if<core::Message::PluginCardV1>(&persisted[0].value);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->markdown, "**kept**");
  EXPECT_EQ(card->id, second->id);

  // A full channel drops the event, not the card.
  channel_open = false;
  base::log::Capture logs;
  EXPECT_EQ(call("emit_card", R"({"markdown":"still kept","durable":true})"), R"({"ok":true,"data":true})");
  EXPECT_EQ(persisted.size(), 2u);
  EXPECT_EQ(logs.lines_with_message("plugin card SSE event dropped because the event channel is full").size(), 1u);
}

TEST_F(ModelCardHostOps, AdmissionCountsDurableCardsInFlightAndClosesForShutdown) {
  EXPECT_TRUE(runtime.block_on(rt::timeout(std::chrono::seconds(30), admission->wait_for_card_admissions_drained())))
      << "nothing in flight: the waiter completes at once";
  releases = 0;
  std::vector<std::unique_ptr<extensions::PluginInstance>> guests;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(3);
  for (int i = 0; i < 3; ++i) {
    extensions::PluginModuleSpec spec;
    spec.plugin_name = "forwarder";
    spec.approved = {C::model_access, C::emit_message};
    spec.host_ops = ops;
    auto made = extensions::testing::guest_instance("model_card_guest", spec);
    ASSERT_TRUE(made) << made.error();
    guests.push_back(std::move(*made));
  }
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { answers[i] = call("emit_card", R"({"markdown":"slow","durable":true})", guests[i].get()); });
  }
  // However the rows end, the callers are let go and joined.
  struct Joiner {
    ModelCardHostOps* self;
    std::vector<std::thread>* threads;
    ~Joiner() {
      {
        std::lock_guard lock(self->mutex);
        self->releases = std::numeric_limits<int>::max();
      }
      self->changed.notify_all();
      for (std::thread& t : *threads)
        if (t.joinable()) t.join();
    }
  } joiner{this, &callers};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [this] { return persisting == 3; }))
        << answers[0] << answers[1] << answers[2];
  }
  EXPECT_EQ(admission->in_flight(), 3u);
  auto waiter = rt::spawn(runtime, admission->wait_for_card_admissions_drained(), "drain-waiter");
  admission->close();
  EXPECT_FALSE(waiter.is_finished()) << "closing does not finish the cards in flight";

  // After the close a durable card is refused without an event; a fleeting one is still sent.
  const std::size_t sent = events.size();
  EXPECT_EQ(call("emit_card", R"({"markdown":"late","durable":true})"),
            R"({"ok":false,"error":"operation not available in this context: plugin card admission is closed during shutdown"})");
  EXPECT_EQ(events.size(), sent);
  EXPECT_EQ(call("emit_card", R"({"markdown":"late","durable":false})"), R"({"ok":true,"data":true})");
  EXPECT_EQ(events.size(), sent + 1);

  const auto release_one = [&](std::uint64_t left) {
    {
      std::lock_guard lock(mutex);
      ++releases;
    }
    changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (admission->in_flight() != left && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(admission->in_flight(), left);
  };
  release_one(2);
  release_one(1);
  EXPECT_FALSE(waiter.is_finished()) << "one card is still in flight";
  release_one(0);
  waiter.state()->wait_blocking();
  EXPECT_TRUE(waiter.is_finished());
  for (std::thread& t : callers) t.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, R"({"ok":true,"data":true})");
}

// A cancelled call (a cancelled turn, shutdown) stops waiting for its card's write, so shutdown
// can end the call; the write goes on and keeps its admission until it is done.
TEST_F(ModelCardHostOps, ACancelledCallStopsWaitingForItsCardWhichStaysAdmittedUntilWritten) {
  releases = 0;
  std::string answer;
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    answer = call("emit_card", R"({"markdown":"slow","durable":true})");
    answered = true;
  });
  struct Joiner {
    ModelCardHostOps* self;
    std::thread* thread;
    ~Joiner() {
      {
        std::lock_guard lock(self->mutex);
        self->releases = std::numeric_limits<int>::max();
      }
      self->changed.notify_all();
      if (thread->joinable()) thread->join();
    }
  } joiner{this, &caller};
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [this] { return persisting == 1; })) << answer;
  }
  context.cancellation->cancel();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!answered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(answered) << "the call still waits for the write";
  caller.join();
  EXPECT_NE(answer, R"({"ok":true,"data":true})");
  EXPECT_EQ(admission->in_flight(), 1u) << "the write still counts";
  auto waiter = rt::spawn(runtime, admission->wait_for_card_admissions_drained(), "drain-waiter");
  EXPECT_FALSE(waiter.is_finished());
  {
    std::lock_guard lock(mutex);
    ++releases;
  }
  changed.notify_all();
  waiter.state()->wait_blocking();
  EXPECT_EQ(admission->in_flight(), 0u);
  std::lock_guard lock(mutex);
  ASSERT_EQ(persisted.size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::extension_host_ops::model_card_test
