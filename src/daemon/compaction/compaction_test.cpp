// Compactions over a real application state and its durable logs: the main session's admission,
// the task's ways out, retries, hooks, cancellation and the commit, and a sub-agent's compaction
// of its own log inside its turn. The provider is a scripted fake whose answers each test lays
// out; everything else is the production code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/fs_seam.hpp"
#include "base/record/api.hpp"
#include "base/log/log.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/compaction/compaction_hooks.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/compaction/orchestrator/capacity_after_switch.hpp"
#include "daemon/compaction/orchestrator/summary_attempts.hpp"
#include "daemon/compaction/orchestrator/task.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "daemon/state/compaction_slots.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/notify.hpp"
#include "rt/time.hpp"

namespace ow::daemon::compaction {
namespace {

using namespace std::chrono_literals;
using E = core::DaemonEvent;
using R = core::FailureReason;
using Error = CompactionAdmissionError;

// One scripted answer to a summary request.
struct Answer {
  enum class Kind { chunks, open_error, stream_error, hang, throw_at_open };
  Kind kind = Kind::chunks;
  std::vector<std::string> chunks;
  core::ProviderError error;
};

Answer text(std::string t) { return Answer{Answer::Kind::chunks, {std::move(t)}, {}}; }
Answer open_error(core::ProviderError e) { return Answer{Answer::Kind::open_error, {}, std::move(e)}; }

core::ProviderError retryable_error() {
  return core::ProviderError{core::ProviderError::Transport{"reset", core::TransportKind::stream_interrupted, std::nullopt}};
}

class ScriptedStream final : public providers::TurnStream {
 public:
  ScriptedStream(std::deque<providers::TurnStreamItem> items, bool hang) : items_(std::move(items)), hang_(hang) {}
  rt::Task<std::optional<providers::TurnStreamItem>> next() override {
    if (items_.empty()) {
      if (hang_) co_await never_.notified().wait();
      co_return std::nullopt;
    }
    providers::TurnStreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<providers::TurnStreamItem> items_;
  bool hang_;
  rt::Notify never_;
};

providers::TurnStreamItem text_delta(std::string t) {
  return core::TurnChunk{core::TurnChunk::Delta{0, core::BlockDeltaPayload{core::BlockDeltaPayload::Text{std::move(t)}}}};
}

class FakeProvider final : public providers::Provider {
 public:
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest> shared) override {
    const providers::TurnRequest& request = *shared;
    requests_.with([&](auto& all) { all.push_back(request); });
    Answer answer = answers_.with([](std::deque<Answer>& queue) {
      if (queue.empty()) return text("SUMMARY-1");
      Answer next = std::move(queue.front());
      queue.pop_front();
      return next;
    });
    using Result = std::expected<providers::TurnStreamPtr, core::ProviderError>;
    switch (answer.kind) {
      case Answer::Kind::open_error: co_return Result(std::unexpect, std::move(answer.error));
      case Answer::Kind::throw_at_open: throw std::runtime_error("provider blew up");
      case Answer::Kind::hang: co_return Result(std::make_unique<ScriptedStream>(std::deque<providers::TurnStreamItem>{}, true));
      case Answer::Kind::stream_error: {
        std::deque<providers::TurnStreamItem> items;
        items.emplace_back(std::unexpect, std::move(answer.error));
        co_return Result(std::make_unique<ScriptedStream>(std::move(items), false));
      }
      case Answer::Kind::chunks: break;
    }
    std::deque<providers::TurnStreamItem> items;
    for (std::string& chunk : answer.chunks) items.push_back(text_delta(std::move(chunk)));
    co_return Result(std::make_unique<ScriptedStream>(std::move(items), false));
  }
  void script(std::vector<Answer> answers) {
    answers_.with([&](std::deque<Answer>& queue) { queue.assign(answers.begin(), answers.end()); });
  }
  std::vector<providers::TurnRequest> requests() const { return requests_.get(); }

 private:
  rt::Locked<std::deque<Answer>> answers_;
  rt::Locked<std::vector<providers::TurnRequest>> requests_;
};

// Answers each dispatch of an event with the outputs given for it, one result per output.
class FakeHooks final : public hooks::HookDispatcher {
 public:
  std::map<std::string, std::vector<hooks::TypedHookRun>> results;
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view, boost::json::value, hooks::DispatchEnv) override {}
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override {
    co_return results[event];
  }
};

hooks::TypedHookRun hook(std::string name, std::string json) {
  return hooks::TypedHookRun{std::move(name), false, boost::json::parse(json)};
}

core::Message user(std::string content) {
  core::Message::User u;
  u.content = std::move(content);
  u.prompt_id = core::PromptId::new_v7();
  return core::Message{std::move(u)};
}

core::Message assistant(std::string text) {
  core::Message::Assistant a;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{std::move(text)}});
  return core::Message{std::move(a)};
}

class CompactionTest : public ::testing::Test {
 protected:
  CompactionTest() {
    state::AppStateArgs args = state::args_for(tmp_.path() / "project", tmp_.path() / "sessions");
    config::ModelConfig model;
    model.name = "m1";
    model.provider = "fake";
    model.provider_name = "m1-wire";
    model.context_window = 100000;
    args.config.config.models["m1"] = model;
    args.providers["fake"] = provider_;
    std::filesystem::create_directories(tmp_.path() / "project");
    made_ = state::make(std::move(args));
    app_ = made_.state;
    app_->services.hook_dispatcher.set(hooks_);
  }

  void configure(std::optional<std::uint32_t> max_retries) {
    auto config = std::make_shared<config::EffectiveConfig>(*app_->models.config.load());
    config->config.daemon.emplace();
    config->config.daemon->compaction_max_retries = max_retries;
    app_->models.config.store(config);
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  void seed(std::vector<core::Message> messages) {
    history::HistoryTx tx = history::HistoryTx::for_state(app_);
    ASSERT_TRUE(run(tx.append(std::move(messages))));
  }

  std::vector<core::Message> messages() const {
    return app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages(); });
  }

  // Every event sent so far.
  std::vector<core::DaemonEvent> events() {
    while (auto next = made_.events->try_recv()) events_.push_back(std::move(*next));
    return events_;
  }
  template <class K>
  std::vector<K> events_of() {
    std::vector<K> out;
    for (const core::DaemonEvent& e : events())
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }

  bool active() const {
    return app_->session.compaction->active_compaction.with(
        [](const std::optional<state::ActiveCompaction>& a) { return a.has_value(); });
  }
  bool slot_busy() const { return app_->session.turn_slot.get(); }

  // A manual compaction as the route starts it; its release only clears the slot.
  std::expected<core::CompactionId, Error> start_manual(std::optional<std::string> guidance = std::nullopt) {
    TurnSlotRelease release = [this](std::shared_ptr<state::AppState> app) {
      app->session.turn_slot.set(false);
      ++releases_;
    };
    return runtime_.block_on(start(std::move(guidance), std::move(release)));
  }
  rt::Task<std::expected<core::CompactionId, Error>> start(std::optional<std::string> guidance, TurnSlotRelease release) {
    co_return run_compaction_acquiring_slot(app_, core::CompactionReason::manual, std::move(guidance), std::move(release));
  }
  // Until the running compaction has let go of its claim.
  void wait_until_inactive() {
    for (int i = 0; i < 1000 && active(); ++i) runtime_.block_on(rt::sleep(5ms));
    ASSERT_FALSE(active());
  }
  std::expected<void, Error> held(core::CompactionReason reason) {
    return run(run_compaction_with_held_slot(app_, std::nullopt, reason));
  }

  base::TempDir tmp_;
  rt::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeHooks> hooks_ = std::make_shared<FakeHooks>();
  state::Made made_;
  std::shared_ptr<state::AppState> app_;
  std::vector<core::DaemonEvent> events_;
  int releases_ = 0;
};

TEST_F(CompactionTest, ManualCompactionCommitsOneFencepostAndReleasesTheSlot) {
  seed({user("first prompt"), assistant("first answer"), user("second prompt"), assistant("second answer")});
  const std::filesystem::path side = history::usage_sibling_path(history::resolve_session_dir(app_->identity.sessions_root, app_->session_id()));
  std::ofstream(side) << "{}\n";
  app_->session.session_state.with([](core::DurableSessionState& s) { s.context_scratch["k"] = rl::Json(true); });

  auto accepted = start_manual("keep the tests");
  ASSERT_TRUE(accepted) << accepted.error().debug();
  wait_until_inactive();

  EXPECT_EQ(releases_, 1);
  EXPECT_FALSE(slot_busy());
  const std::vector<core::Message> after = messages();
  ASSERT_EQ(after.size(), 7u) << "the fencepost and the two AGENTS.md state updates";
  const auto* fencepost = std::get_if<core::Message::CompactionFencepost>(&after[4].value);
  ASSERT_NE(fencepost, nullptr);
  EXPECT_EQ(fencepost->compaction_id, *accepted);
  EXPECT_EQ(fencepost->summary, "SUMMARY-1");
  ASSERT_TRUE(fencepost->continuation_prompt.has_value());
  EXPECT_TRUE(fencepost->continuation_prompt->starts_with("<compaction-context>\n<summary>\nSUMMARY-1\n</summary>\n\n"))
      << *fencepost->continuation_prompt;
  ASSERT_TRUE(fencepost->compaction_projection.has_value());
  EXPECT_EQ(fencepost->compaction_projection->literal_cutoff_marker, "literal-cutoff:0:4");

  const std::vector<providers::TurnRequest> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& prompt = *requests[0].instructions;
  EXPECT_TRUE(prompt.starts_with(policy::base_compaction_prompt())) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n<operator-compaction-guidance>\nkeep the tests\n</operator-compaction-guidance>\n\n" +
                               compaction_core::literal_cutoff_scoping_section("literal-cutoff:0:4", 4)))
      << prompt;
  ASSERT_EQ(requests[0].messages.size(), 3u) << "no earlier compaction to lead with; the trailing assistant turn is not sent";
  EXPECT_FALSE(requests[0].tools.has_value());
  ASSERT_TRUE(requests[0].turn_identity);
  EXPECT_EQ(requests[0].turn_identity->prompt_cache_context, "main");
  EXPECT_TRUE(requests[0].turn_identity->one_shot.has_value());

  ASSERT_EQ(events_of<E::CompactionStarted>().size(), 1u);
  EXPECT_EQ(events_of<E::CompactionStarted>()[0].reason, core::CompactionReason::manual);
  EXPECT_FALSE(events_of<E::CompactionStarted>()[0].provider_fired.has_value());
  const std::vector<E::CompactionComplete> complete = events_of<E::CompactionComplete>();
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].summary_length, 9u);
  EXPECT_EQ(complete[0].method, core::CompactionMethod(core::CompactionMethodKnown::text));
  EXPECT_EQ(complete[0].fallback, false);
  EXPECT_TRUE(events_of<E::HookFired>().empty()) << "no hooks, no hook_fired";

  // The sync log: started then completed, around the history append.
  std::vector<std::string> kinds;
  for (const core::SyncRecordKindV1& record : made_.authority->records()) {
    if (std::holds_alternative<core::SyncRecordKindV1::CompactionStarted>(record.v)) kinds.push_back("started");
    if (std::holds_alternative<core::SyncRecordKindV1::CompactionCompleted>(record.v)) kinds.push_back("completed");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"started", "completed"}));

  EXPECT_FALSE(std::filesystem::exists(side)) << "the usage side file goes with the old context";
  EXPECT_FALSE(app_->session.session_history.usage->get().has_value());
  EXPECT_TRUE(app_->session.published_stable_usage.get().has_value()) << "the estimate of the new history";
  EXPECT_TRUE(app_->session.session_state.with([](const core::DurableSessionState& s) { return s.context_scratch.empty(); }));
  EXPECT_FALSE(app_->session.compaction->suppression_deadline.get().has_value());
}

// The fencepost carries the tail (its projection, the continuation prompt) and is followed by
// the images of the verbatim window; the next compaction's requests start from it.
TEST_F(CompactionTest, TheNextCompactionStartsFromTheFencepostsSummaryAndWindow) {
  core::Message::ImageReference attached;
  attached.path = "shots/screen.png";
  attached.media_type = "image/png";
  attached.data.data = std::vector<std::uint8_t>(2048, 0x5A);
  attached.file_size_bytes = 2048;
  core::Message::Assistant reads;
  reads.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"r1", "file_read", boost::json::parse(R"({"path":"logo.png"})"), {}}});
  core::ToolResult read;
  read.tool_use_id = "r1";
  read.content = core::ToolResultContent::image(core::ToolResultContent::Image{"image/png", rl::Bytes{{1, 2, 3}}, "[logo]"});
  core::Message::ToolResult results;
  results.results.push_back(read);
  seed({user("look at the screen"), core::Message{attached}, core::Message{reads}, core::Message{results},
        assistant("it shows a logo")});

  provider_->script({text("SUMMARY-1")});
  ASSERT_TRUE(held(core::CompactionReason::capacity_rejection));
  std::vector<core::Message> after = messages();
  ASSERT_EQ(after.size(), 10u) << "the fencepost, the two images and the two AGENTS.md state updates";
  const auto& first = std::get<core::Message::CompactionFencepost>(after[5].value);
  ASSERT_TRUE(first.compaction_projection.has_value());
  EXPECT_EQ(first.compaction_projection->compaction_epoch, 0u);
  EXPECT_EQ(first.compaction_projection->literal_cutoff_marker, "literal-cutoff:0:5");
  const std::string& continuation = *first.continuation_prompt;
  EXPECT_TRUE(continuation.starts_with("<compaction-context>\n<summary>\nSUMMARY-1\n</summary>\n\n<literal-conversation>\n"))
      << continuation;
  EXPECT_NE(continuation.find("- shots/screen.png (image/png) [image reattached after compaction]\n"
                              "- logo.png (image/png) [image reattached after compaction]\n"),
            std::string::npos)
      << continuation;
  const auto& again = std::get<core::Message::ImageReference>(after[6].value);
  EXPECT_EQ(again.path, "shots/screen.png");
  EXPECT_EQ(again.data.data.size(), 2048u);
  EXPECT_EQ(std::get<core::Message::ImageReference>(after[7].value).path, "logo.png");

  seed({user("now the tests"), assistant("they pass")});
  provider_->script({text("SUMMARY-2")});
  ASSERT_TRUE(held(core::CompactionReason::capacity_rejection));
  const std::vector<providers::TurnRequest> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<core::Message>& sent = requests[1].messages;
  ASSERT_GE(sent.size(), 6u);
  const auto& reiterated = std::get<core::Message::User>(sent[0].value);
  EXPECT_EQ(reiterated.content, "SUMMARY-1");
  EXPECT_EQ(reiterated.kind, core::MessageUserKind::reiterated);
  EXPECT_EQ(std::get<core::Message::User>(sent[1].value).content, "look at the screen");
  EXPECT_EQ(std::get<core::Message::User>(sent[2].value).content,
            "[image reattached earlier: shots/screen.png (image/png), 2048 bytes]");
  EXPECT_EQ(std::get<core::Message::ToolResult>(sent[4].value).results[0].content,
            core::ToolResultContent::text("[image: image/png, 3 bytes] [logo]"));

  after = messages();
  ASSERT_EQ(after.size(), 17u) << "the second fencepost, the images and the state updates again";
  const auto& second = std::get<core::Message::CompactionFencepost>(after[12].value);
  EXPECT_EQ(second.summary, "SUMMARY-2");
  ASSERT_TRUE(second.compaction_projection.has_value());
  EXPECT_EQ(second.compaction_projection->compaction_epoch, 1u);
  std::vector<std::pair<std::uint32_t, std::string>> turns;
  for (const core::ProjectedTurn& turn : second.compaction_projection->recent_turns)
    turns.emplace_back(turn.source_epoch, turn.user_text);
  EXPECT_EQ(turns, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "look at the screen"}, {0, ""}, {1, "now the tests"}}));
}

TEST_F(CompactionTest, TheSummaryAndAHookTextShareTheCap) {
  seed({user("p")});
  hooks_->results["post_compaction"] = {hook("first", R"({"outcome":"allow","append_to_output":"+HOOK"})"),
                                        hook("second", R"({"outcome":"allow","append_to_output":"ignored"})"),
                                        hook("broken", R"({"outcome":"error","message":"no"})")};
  struct Row {
    std::string summary;
    std::size_t stored;
    bool marker;
  };
  for (const Row& row : {Row{"short", 10, false}, Row{std::string(10000, 's'), 8192, true}}) {
    provider_->script({text(row.summary)});
    events_.clear();
    ASSERT_TRUE(held(core::CompactionReason::capacity_rejection));
    const std::vector<core::Message> all = messages();
    auto last = std::find_if(all.rbegin(), all.rend(), [](const core::Message& m) {
      return std::holds_alternative<core::Message::CompactionFencepost>(m.value);
    });
    ASSERT_NE(last, all.rend());
    const auto& fencepost = std::get<core::Message::CompactionFencepost>(last->value);
    EXPECT_EQ(fencepost.summary.size(), row.stored);
    EXPECT_EQ(fencepost.summary.ends_with(compaction_core::kSummaryTruncationMarker), row.marker);
    EXPECT_EQ(fencepost.summary.ends_with("+HOOK"), !row.marker);
    ASSERT_EQ(events_of<E::CompactionComplete>().size(), 1u);
    EXPECT_EQ(events_of<E::CompactionComplete>()[0].summary_length, row.stored);
    std::vector<core::HookOutcome> outcomes;
    for (const E::HookFired& fired : events_of<E::HookFired>()) outcomes.push_back(fired.outcome);
    EXPECT_EQ(outcomes, (std::vector<core::HookOutcome>{core::HookOutcome::allowed, core::HookOutcome::allowed,
                                                        core::HookOutcome::error}));
  }
}

TEST_F(CompactionTest, Admission) {
  seed({user("p")});
  // A turn holds the slot: manual compaction is refused, and nothing starts.
  app_->session.turn_slot.set(true);
  auto busy = start_manual();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(std::holds_alternative<Error::TurnSlotBusy>(busy.error().v));
  EXPECT_EQ(busy.error().debug(), "TurnSlotBusy");
  app_->session.turn_slot.set(false);

  // A compaction recorded as active while the slot is free.
  app_->session.compaction->active_compaction.set(state::ActiveCompaction{
      rt::Instant{}, std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first),
      core::CompactionId::new_v7(), core::CompactionReason::threshold});
  auto again = start_manual();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().debug(), "AlreadyActive");
  EXPECT_FALSE(slot_busy()) << "a refusal changes nothing";
  auto held_again = held(core::CompactionReason::threshold);
  ASSERT_FALSE(held_again);
  EXPECT_EQ(held_again.error().debug(), "AlreadyActive");
  app_->session.compaction->active_compaction.set(std::nullopt);

  // The suppression window refuses threshold and agent compactions only.
  set_suppression(*app_, 300);
  for (core::CompactionReason reason : {core::CompactionReason::threshold, core::CompactionReason::agent_requested}) {
    auto suppressed = held(reason);
    ASSERT_FALSE(suppressed);
    EXPECT_TRUE(std::holds_alternative<Error::SuppressedUntil>(suppressed.error().v));
    EXPECT_TRUE(suppressed.error().debug().starts_with("SuppressedUntil(Instant { tv_sec: ")) << suppressed.error().debug();
  }
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_TRUE(held(core::CompactionReason::capacity_rejection));
  EXPECT_TRUE(held(core::CompactionReason::model_switch));
  auto manual = start_manual();
  ASSERT_TRUE(manual) << "the developer's request ignores the window";
  wait_until_inactive();
  EXPECT_EQ(provider_->requests().size(), 3u);
}

TEST_F(CompactionTest, SuppressionALaterArmReplacesAnEarlierOne) {
  set_suppression(*app_, 300);
  const rt::Instant before = rt::current_clock().now();
  set_suppression(*app_, 10);
  const rt::Instant deadline = *app_->session.compaction->suppression_deadline.get();
  EXPECT_GE(deadline, before + 10s);
  EXPECT_LT(deadline, before + 20s);
}

TEST_F(CompactionTest, CancellingTheRunningCompactionLeavesTheHistoryAlone) {
  seed({user("p"), assistant("a")});
  const std::vector<core::Message> before = messages();
  provider_->script({Answer{Answer::Kind::hang, {}, {}}});
  auto accepted = start_manual();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(cancel_compaction(*app_, core::CompactionId::new_v7())) << "another id changes nothing";
  for (int i = 0; i < 1000 && provider_->requests().empty(); ++i) runtime_.block_on(rt::sleep(5ms));
  EXPECT_TRUE(cancel_compaction(*app_, *accepted));
  wait_until_inactive();
  EXPECT_FALSE(cancel_compaction(*app_, *accepted)) << "ended: nothing to cancel";

  EXPECT_EQ(messages(), before);
  const std::vector<E::CompactionCancelled> cancelled = events_of<E::CompactionCancelled>();
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].reason, core::CancellationReason::user_cancelled);
  EXPECT_FALSE(app_->session.compaction->suppression_deadline.get().has_value()) << "a cancellation arms nothing";
  EXPECT_EQ(releases_, 1);
  std::vector<std::string> reasons;
  for (const core::SyncRecordKindV1& record : made_.authority->records())
    if (const auto* failed = std::get_if<core::SyncRecordKindV1::CompactionFailed>(&record.v)) reasons.push_back(failed->reason);
  EXPECT_EQ(reasons, std::vector<std::string>{"cancelled: UserCancelled"});
}

TEST_F(CompactionTest, AttemptsRetryWhatThePolicyLetsRetry) {
  seed({user("p")});
  const core::ProviderError limited{core::ProviderError::RateLimited{std::nullopt}};
  const core::ProviderError auth{core::ProviderError::AuthFailed{}};
  struct Row {
    std::string name;
    std::optional<std::uint32_t> max_retries;
    std::vector<Answer> answers;
    std::size_t requests;
    std::size_t retries;
    std::optional<R> failure;   // none: completed
  };
  const std::vector<Row> rows = {
      {"retryable errors use every attempt", std::nullopt,
       {open_error(retryable_error()), open_error(retryable_error()), open_error(retryable_error())}, 3, 2,
       policy::provider_error_to_failure(retryable_error())},
      {"a stream error retries too", std::nullopt, {Answer{Answer::Kind::stream_error, {}, retryable_error()}}, 2, 1,
       std::nullopt},
      {"rate limits never retry", std::nullopt, {open_error(limited)}, 1, 0, R{R::RateLimited{std::nullopt}}},
      {"a lasting error ends the attempts", std::nullopt, {open_error(auth)}, 1, 0, policy::provider_error_to_failure(auth)},
      {"no retries: one attempt", 0, {open_error(retryable_error())}, 1, 0, policy::provider_error_to_failure(retryable_error())},
      {"an empty summary insists once", std::nullopt, {text("  \n"), text("fine")}, 2, 1, std::nullopt},
      {"empty to the end", 1, {text(""), text(" ")}, 2, 1, R{R::EmptySummary{}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configure(row.max_retries);
    provider_->script(row.answers);
    const std::size_t sent = provider_->requests().size();
    events_.clear();
    app_->session.compaction->suppression_deadline.set(std::nullopt);
    auto ran = held(core::CompactionReason::capacity_rejection);
    EXPECT_EQ(provider_->requests().size() - sent, row.requests);
    EXPECT_EQ(events_of<E::CompactionRetry>().size(), row.retries);
    if (!row.failure) {
      EXPECT_TRUE(ran);
      continue;
    }
    ASSERT_FALSE(ran);
    const auto* terminal = std::get_if<Error::TerminalFailure>(&ran.error().v);
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->reason, *row.failure);
    const std::vector<E::CompactionFailed> failed = events_of<E::CompactionFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].method, core::CompactionMethod(core::CompactionMethodKnown::text));
    EXPECT_EQ(failed[0].fallback_exhausted, false);
    const rt::Instant deadline = *app_->session.compaction->suppression_deadline.get();
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(deadline - rt::current_clock().now()).count();
    EXPECT_LE(window, static_cast<long>(policy::suppression_duration_for(*row.failure)));
    EXPECT_GE(window, static_cast<long>(policy::suppression_duration_for(*row.failure)) - 5);
  }
  // The empty-summary insistence rides on the retry only.
  const std::vector<providers::TurnRequest> requests = provider_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(requests.back().instructions->ends_with(kEmptySummaryInsistence));
  EXPECT_FALSE(requests[requests.size() - 2].instructions->ends_with(kEmptySummaryInsistence));
}

TEST_F(CompactionTest, APanickingTaskIsReportedOnceAndReleasesItsClaim) {
  seed({user("p")});
  provider_->script({Answer{Answer::Kind::throw_at_open, {}, {}}});
  app_->session.turn_slot.set(true);   // the in-turn caller's
  auto ran = held(core::CompactionReason::threshold);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().debug(),
            R"(TerminalFailure { reason: InternalError { detail: "compaction task panicked: provider blew up" } })");
  EXPECT_FALSE(active());
  EXPECT_TRUE(slot_busy()) << "an in-turn caller keeps its slot";
  ASSERT_EQ(events_of<E::CompactionFailed>().size(), 1u);
  EXPECT_FALSE(events_of<E::CompactionFailed>()[0].method.has_value());
  std::size_t records = 0;
  for (const core::SyncRecordKindV1& record : made_.authority->records())
    records += std::holds_alternative<core::SyncRecordKindV1::CompactionFailed>(record.v) ? 1 : 0;
  EXPECT_EQ(records, 1u);
  ASSERT_TRUE(app_->session.compaction->suppression_deadline.get().has_value());
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(CompactionTest, PreCompactionHooks) {
  seed({user("p")});
  struct Row {
    std::string name;
    std::vector<hooks::TypedHookRun> results;
    std::optional<std::string> failure_text;   // the compaction_failed event's detail
    std::optional<std::string> returned;       // the failure returned; none: completed
    bool suppressed;
  };
  const std::vector<Row> rows = {
      {"cancel ends the compaction, a later allow is only reported",
       {hook("a", R"({"outcome":"cancel","reason":"not now"})"), hook("b", R"({"outcome":"allow"})")},
       std::nullopt, "pre_compaction hook blocked compaction", false},
      {"suppress without a reason", {hook("a", R"({"outcome":"suppress"})")},
       "pre_compaction hook returned suppress output", "pre_compaction hook suppressed compaction", true},
      {"suppress with an empty reason keeps the colon", {hook("a", R"({"outcome":"suppress","reason":""})")},
       "pre_compaction hook returned suppress output: ", "pre_compaction hook suppressed compaction", true},
      {"an error", {hook("a", R"({"outcome":"error","message":"boom"})")}, "pre_compaction hook error: boom",
       "pre_compaction hook error: boom", true},
      {"the first prepend wins",
       {hook("a", R"({"outcome":"allow","prepend_to_prompt":"FIRST"})"),
        hook("b", R"({"outcome":"allow","prepend_to_prompt":"SECOND"})")},
       std::nullopt, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hooks_->results["pre_compaction"] = row.results;
    events_.clear();
    app_->session.compaction->suppression_deadline.set(std::nullopt);
    const std::size_t sent = provider_->requests().size();
    auto ran = held(core::CompactionReason::capacity_rejection);
    EXPECT_EQ(events_of<E::HookFired>().size(), row.results.size()) << "every result is reported";
    EXPECT_EQ(app_->session.compaction->suppression_deadline.get().has_value(), row.suppressed);
    if (!row.returned) {
      ASSERT_TRUE(ran);
      EXPECT_TRUE(provider_->requests().back().instructions->starts_with("FIRST\n\nYou are a session compaction"));
      continue;
    }
    EXPECT_EQ(provider_->requests().size(), sent) << "no summary was asked for";
    ASSERT_FALSE(ran);
    EXPECT_EQ(std::get<Error::TerminalFailure>(ran.error().v).reason, R{R::InternalError{*row.returned}});
    EXPECT_TRUE(events_of<E::CompactionStarted>().empty());
    if (row.failure_text) {
      ASSERT_EQ(events_of<E::CompactionFailed>().size(), 1u);
      EXPECT_EQ(events_of<E::CompactionFailed>()[0].reason, R{R::InternalError{*row.failure_text}});
    } else {
      ASSERT_EQ(events_of<E::CompactionCancelled>().size(), 1u);
      EXPECT_EQ(events_of<E::CompactionCancelled>()[0].reason, core::CancellationReason::hook_blocked);
      EXPECT_EQ(events_of<E::HookFired>()[0].additional_context, "not now");
    }
  }
}

TEST_F(CompactionTest, AnUnknownProviderFailsBeforeAnyRequest) {
  seed({user("p")});
  app_->models.providers.store(std::make_shared<const state::ProviderMap>());
  auto ran = held(core::CompactionReason::capacity_rejection);
  ASSERT_FALSE(ran);
  EXPECT_EQ(std::get<Error::TerminalFailure>(ran.error().v).reason,
            R{R::InternalError{"compaction model m1 (wire fake/m1-wire) references unknown provider"}});
  EXPECT_EQ(messages().size(), 1u);
}

// The kinds of the records a commit appended after `from`, reminders by slug.
std::vector<std::string> record_kinds(const std::vector<core::Message>& all, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    const core::Message& m = all[i];
    if (std::holds_alternative<core::Message::CompactionFencepost>(m.value)) {
      out.push_back("fencepost");
    } else if (const auto* u = std::get_if<core::Message::StateUpdate>(&m.value)) {
      const auto* w = std::get_if<core::StateDelta::ScratchWrite>(&u->delta.v);
      out.push_back("state_update:" + (w ? w->key : std::string("?")));
    } else if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) {
      out.push_back(r->reminder.slug);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST_F(CompactionTest, TheCommitCarriesThePlanFlagsTodosAndAgentsMdState) {
  const std::filesystem::path project = app_->identity.session_context.project_dir;
  std::ofstream(project / "plan.md") << "1. do the thing\n";
  std::ofstream(project / "notes.txt") << "flagged notes";
  app_->session.plan_epoch.with([&](core::PlanEpoch& epoch) {
    epoch = core::PlanEpoch{core::PlanEpoch::Phase::draft, (project / "plan.md").string(), {}};
  });
  app_->session.session_state.with([](core::DurableSessionState& s) {
    s.flags = {{"notes.txt", core::FlagMode::included}, {"gone.txt", core::FlagMode::referenced}};
    s.todos[1] = core::Todo{1, "write tests", "", {}, base::now_utc(), core::TodoStatus::pending};
    s.session_scratch["builtin.skills.review"] = boost::json::parse(R"({"name":"review"})");
  });
  seed({user("p"), assistant("a")});
  auto ran = held(core::CompactionReason::manual);
  ASSERT_TRUE(ran) << ran.error().debug();
  const std::vector<core::Message> after = messages();
  EXPECT_EQ(record_kinds(after, 2),
            (std::vector<std::string>{"fencepost", "state_update:builtin.agents_md.hits",
                                      "state_update:builtin.agents_md.post_boundary", "active-plan-update",
                                      "skill-reinjection"}));
  const auto& fencepost = std::get<core::Message::CompactionFencepost>(after[2].value);
  ASSERT_EQ(fencepost.reattachment.included_files.size(), 1u);
  EXPECT_EQ(fencepost.reattachment.included_files[0].path, "notes.txt");
  EXPECT_EQ(fencepost.reattachment.included_files[0].content, "flagged notes");
  EXPECT_EQ(fencepost.reattachment.referenced_paths, (std::vector<std::filesystem::path>{"gone.txt"}));
  EXPECT_EQ(fencepost.reattachment.todos.size(), 1u);
  // The payload reaches the session state only with the log.
  const bool payload = app_->session.session_state.with(
      [](const core::DurableSessionState& s) { return s.session_scratch.contains("builtin.agents_md.post_boundary"); });
  EXPECT_TRUE(payload);
  const auto completes = events_of<E::CompactionComplete>();
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].preserved_files_count, 1u);
  EXPECT_EQ(completes[0].todos_count, 1u);
}

TEST_F(CompactionTest, AnEmptyPlanFileEndsTheCompactionAndLeavesTheLog) {
  const std::filesystem::path plan = app_->identity.session_context.project_dir / "plan.md";
  std::ofstream(plan) << "  \n";
  app_->session.plan_epoch.with([&](core::PlanEpoch& epoch) {
    epoch = core::PlanEpoch{core::PlanEpoch::Phase::draft, plan.string(), {}};
  });
  seed({user("p")});
  auto ran = held(core::CompactionReason::manual);
  ASSERT_FALSE(ran);
  EXPECT_EQ(std::get<Error::TerminalFailure>(ran.error().v).reason,
            R{R::InternalError{"active plan file " + plan.string() + " is empty; compaction cannot carry the plan"}});
  EXPECT_EQ(messages().size(), 1u);
  EXPECT_TRUE(provider_->requests().empty());
}

// Fails every write while armed.
class FailingWrites final : public base::FileSystem {
 public:
  std::atomic<bool> armed{false};
  ssize_t write(int fd, const void* data, size_t size) override {
    if (armed) {
      errno = ENOSPC;
      return -1;
    }
    return base::FileSystem::write(fd, data, size);
  }
};

TEST_F(CompactionTest, AFailedAppendLeavesTheAgentsMdPayloadAsTheLogHoldsIt) {
  seed({user("p"), assistant("a")});
  FailingWrites fs;
  base::ScopedFileSystem installed(fs);
  fs.armed = true;
  auto ran = held(core::CompactionReason::manual);
  fs.armed = false;
  ASSERT_FALSE(ran);
  EXPECT_TRUE(std::holds_alternative<R::InternalError>(std::get<Error::TerminalFailure>(ran.error().v).reason.v));
  std::ifstream log(history::log_path(history::resolve_session_dir(app_->identity.sessions_root, app_->session_id())));
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("builtin.agents_md.post_boundary"), std::string::npos);
  const bool payload = app_->session.session_state.with(
      [](const core::DurableSessionState& s) { return s.session_scratch.contains("builtin.agents_md.post_boundary"); });
  EXPECT_FALSE(payload);
  EXPECT_EQ(messages().size(), 2u);
}

// A sub-agent of the session, as its run builds it: its own state floored at the project, its
// own log, events stamped with its handle, and its turn state holding `ledger`.
class SubagentCompactionTest : public CompactionTest {
 protected:
  std::shared_ptr<turn_runner::TurnRunner> subagent(const std::string& handle, tools::SharedProgressLedger ledger) {
    auto runner = std::make_shared<turn_runner::TurnRunner>();
    runner->identity.prompt_id = core::PromptId::new_v7();
    runner->identity.subagent_handle = handle;
    runner->identity.session_id = app_->session_id();
    runner->identity.project_dir = project();
    runner->identity.sessions_root = app_->identity.sessions_root;
    runner->model.model = app_->models.config.load()->config.models.find("m1")->second;
    runner->model.provider = provider_;
    runner->session.subagent_context = turn_runner::SubagentRuntimeContext::from_app_state(app_);
    runner->session.config = app_->models.config.load();
    runner->session.session_state =
        std::make_shared<rt::Locked<core::DurableSessionState>>(core::DurableSessionState::with_cwd_floor(project()));
    runner->session.shell_env = std::make_shared<rt::Locked<core::SessionShellEnv>>();
    runner->emitter.subagent_log_path = tmp_.path() / ("subagent-" + handle + ".jsonl");
    runner->emitter.event_sender.emplace(app_->event_sender().rebind_scope(handle));
    runner->entry.agent_compaction->with(
        [&](turn_runner::AgentCompactionTurnState& s) { s.set_progress_ledger(std::move(ledger)); });
    return runner;
  }
  std::filesystem::path project() const { return app_->identity.session_context.project_dir; }
  void seed_subagent(const turn_runner::TurnRunner& runner, std::vector<core::Message> messages) {
    history::SessionHistorySlots slots;
    history::HistoryTx tx(history::HistoryTarget{history::HistoryTarget::Path{*runner.emitter.subagent_log_path}}, slots);
    tx.messages = runner.emitter.conversation;
    ASSERT_TRUE(run(tx.append(std::move(messages))));
  }
  static std::vector<core::Message> conversation(const turn_runner::TurnRunner& runner) {
    return runner.emitter.conversation->with([](const history::HistoryLog& log) { return log.messages(); });
  }
  static std::size_t log_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::filesystem::path main_log() const {
    return history::log_path(history::resolve_session_dir(app_->identity.sessions_root, app_->session_id()));
  }
  // One threshold compaction of the claimed subject, as the sub-agent's turn runs it.
  CompactionOutcome compact(const std::shared_ptr<const CompactionSubject>& subject) {
    CompactionTaskInputs inputs;
    inputs.compaction_id = core::CompactionId::new_v7();
    inputs.reason = core::CompactionReason::threshold;
    inputs.trigger = CompactionTrigger{true, false};
    EXPECT_TRUE(subject->try_claim_active(inputs.compaction_id));
    auto cancel = rt::watch::channel<std::uint64_t>(0);
    auto shutdown = rt::watch::channel<bool>(false);
    return run(run_compaction_task(std::move(inputs), subject, CancelWatch(cancel.second), shutdown.second));
  }
  static bool claimed(const turn_runner::TurnRunner& runner) {
    return runner.entry.agent_compaction->with(
        [](const turn_runner::AgentCompactionTurnState& s) { return s.active_compaction.has_value(); });
  }
};

TEST_F(SubagentCompactionTest, OnlyARunnerWithALogOfItsOwnIsASubagentSubject) {
  auto main_runner = subagent("h1", nullptr);
  main_runner->identity.subagent_handle.reset();
  main_runner->emitter.subagent_log_path.reset();
  EXPECT_EQ(CompactionSubject::subagent(*main_runner), nullptr);
  EXPECT_NE(CompactionSubject::subagent(*subagent("h1", nullptr)), nullptr);
}

// The commit of a sub-agent: its own log gains the fencepost (naming the AGENTS.md files it
// knows of), then the ledger reminder when the ledger holds anything; no AGENTS.md state, no
// passengers; the session's log, sync records and suppression window stay as they were.
TEST_F(SubagentCompactionTest, ItCompactsItsOwnLogWithItsLedgerAndNothingOfTheSession) {
  std::ofstream(project() / "AGENTS.md") << "rules\n";
  struct Row {
    const char* name;
    bool ledger;
    bool filled;
    std::vector<std::string> kinds;
  };
  const Row rows[] = {
      {"no ledger", false, false, {"fencepost", "compaction-continuation"}},
      {"an empty ledger", true, false, {"fencepost", "compaction-continuation"}},
      {"a ledger with progress", true, true, {"fencepost", "subagent-progress-ledger", "compaction-continuation"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools::SharedProgressLedger ledger = row.ledger ? tools::shared_progress_ledger() : nullptr;
    if (row.filled) {
      ledger->with([](tools::ProgressLedger& l) {
        l.objective = "ship the parser";
        l.completed = {"read the notes"};
      });
    }
    const std::string handle = "h" + std::to_string(++n);
    auto runner = subagent(handle, ledger);
    runner->session.session_state->with([&](core::DurableSessionState& s) {
      s.session_scratch["builtin.agents_md.inventory.a"] = rl::Json((project() / "AGENTS.md").string());
      s.session_scratch["builtin.agents_md.inventory.b"] = rl::Json(5);
      s.session_scratch["builtin.agents_md.inventory.c"] = rl::Json("/elsewhere/AGENTS.md");
      s.context_scratch["k"] = rl::Json(true);
      s.revealed_tools.insert("glob");
    });
    runner->attempt.last_usage->set(usage::UsageSnapshot{});
    seed_subagent(*runner, {user("p"), assistant("a"), user("q"), assistant("b")});
    const std::size_t main_before = log_lines(main_log());
    const std::size_t records_before = made_.authority->records().size();
    const std::size_t requests_before = provider_->requests().size();

    std::shared_ptr<const CompactionSubject> subject = CompactionSubject::subagent(*runner);
    ASSERT_NE(subject, nullptr);
    const CompactionOutcome ran = compact(subject);
    ASSERT_TRUE(ran) << policy::failure_reason_debug(ran.error());

    const std::vector<core::Message> after = conversation(*runner);
    EXPECT_EQ(record_kinds(after, 4), row.kinds);
    EXPECT_EQ(log_lines(*runner->emitter.subagent_log_path), after.size()) << "every record is in its own log";
    const auto& fencepost = std::get<core::Message::CompactionFencepost>(after[4].value);
    EXPECT_EQ(fencepost.reattachment.agents_md_paths,
              (std::vector<std::filesystem::path>{"/elsewhere/AGENTS.md", project() / "AGENTS.md"}))
        << "the pad's strings and the base directory's file, sorted, once each";
    if (row.filled) {
      const auto& reminder = std::get<core::Message::SystemReminder>(after[5].value).reminder;
      EXPECT_EQ(reminder.display_name, "Progress ledger");
      EXPECT_EQ(reminder.body, "Durable progress ledger (resume from this; do not redo completed work):\n" +
                                   *tools::render_progress_ledger_if_nonempty(ledger->get()));
    }

    EXPECT_EQ(log_lines(main_log()), main_before) << "the session's log gains nothing";
    EXPECT_EQ(made_.authority->records().size(), records_before) << "a sub-agent's events make no sync records";
    EXPECT_FALSE(app_->session.compaction->suppression_deadline.get().has_value());
    EXPECT_FALSE(claimed(*runner)) << "the claim is released";
    EXPECT_FALSE(runner->attempt.last_usage->get().has_value());
    runner->session.session_state->with([](const core::DurableSessionState& s) {
      EXPECT_TRUE(s.context_scratch.empty());
      EXPECT_TRUE(s.revealed_tools.empty());
    });

    // The request: the sub-agent's thread, its cache context and chain.
    const std::vector<providers::TurnRequest> requests = provider_->requests();
    ASSERT_EQ(requests.size(), requests_before + 1);
    const providers::ProviderTurnIdentity& identity = *requests.back().turn_identity;
    EXPECT_EQ(identity.prompt_cache_context, "subagent");
    EXPECT_EQ(identity.subagent_chain, std::vector<std::string>{handle});
    EXPECT_NE(identity.thread_id, identity.conversation_id) << "the thread is the sub-agent's, the conversation the root's";

    // Every event carries the handle.
    std::vector<std::string> scoped;
    for (const core::DaemonEvent& e : events()) {
      if (const auto* started = e.get_if<E::CompactionStarted>()) scoped.push_back("started:" + started->subagent_handle.value_or("-"));
      if (const auto* complete = e.get_if<E::CompactionComplete>()) scoped.push_back("complete:" + complete->subagent_handle.value_or("-"));
    }
    events_.clear();
    EXPECT_EQ(scoped, (std::vector<std::string>{"started:" + handle, "complete:" + handle}));
  }
}

// A failed summary arms the sub-agent's own window, not the session's; each sub-agent holds one
// claim at a time, shared by every subject of its runner.
TEST_F(SubagentCompactionTest, ClaimAndSuppressionArePerSubagent) {
  configure(0);
  auto first = subagent("h1", nullptr);
  auto second = subagent("h2", nullptr);
  seed_subagent(*first, {user("p"), assistant("a")});

  std::shared_ptr<const CompactionSubject> a = CompactionSubject::subagent(*first);
  std::shared_ptr<const CompactionSubject> again = CompactionSubject::subagent(*first);
  std::shared_ptr<const CompactionSubject> other = CompactionSubject::subagent(*second);
  const core::CompactionId id = core::CompactionId::new_v7();
  ASSERT_TRUE(a->try_claim_active(id));
  EXPECT_FALSE(again->try_claim_active(core::CompactionId::new_v7())) << "one compaction of h1 at a time";
  EXPECT_TRUE(other->try_claim_active(core::CompactionId::new_v7())) << "h2 claims on its own";
  a->finish();
  EXPECT_FALSE(claimed(*first));
  other->finish();

  provider_->script({open_error(retryable_error())});
  const std::size_t before = conversation(*first).size();
  const CompactionOutcome ran = compact(again);
  ASSERT_FALSE(ran);
  EXPECT_EQ(conversation(*first).size(), before) << "a failure leaves its history as it was";
  EXPECT_FALSE(claimed(*first));
  const std::vector<E::CompactionFailed> failed = events_of<E::CompactionFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].subagent_handle, std::optional<std::string>("h1"));
  EXPECT_TRUE(CompactionSubject::subagent(*first)->suppressed());
  EXPECT_FALSE(CompactionSubject::subagent(*second)->suppressed());
  EXPECT_FALSE(CompactionSubject::main_session(app_, {})->suppressed());
}

TEST(CompactionSyncRecord, EveryCompactionEventOfTheMainSession) {
  const core::CompactionId id = core::CompactionId::new_v7();
  const std::string text = id.to_string();
  using K = core::SyncRecordKindV1;
  struct Row {
    core::DaemonEvent event;
    std::optional<K> record;
  };
  E::CompactionFailed limited;
  limited.compaction_id = id;
  limited.reason = R{R::RateLimited{std::nullopt}};
  E::CompactionFailed scoped = limited;
  scoped.subagent_handle = "h1";
  E::CompactionStarted sub_started{id, core::CompactionReason::threshold, "h1", std::nullopt, std::nullopt};
  E::CompactionComplete complete;
  complete.compaction_id = id;
  const std::vector<Row> rows = {
      {E(E::CompactionStarted{id, core::CompactionReason::manual, std::nullopt, std::nullopt, std::nullopt}),
       K{K::CompactionStarted{text}}},
      {E(rl::Box<E::CompactionComplete>(complete)), K{K::CompactionCompleted{text}}},
      {E(E::CompactionCancelled{id, core::CancellationReason::hook_blocked, std::nullopt}),
       K{K::CompactionFailed{text, "cancelled: HookBlocked"}}},
      {E(rl::Box<E::CompactionFailed>(limited)),
       K{K::CompactionFailed{text, "RateLimited { retry_after_seconds: None }"}}},
      {E(rl::Box<E::CompactionFailed>(scoped)), std::nullopt},
      {E(sub_started), std::nullopt},
      {E(E::CompactionRetry{id, 1, 3, R{R::EmptySummary{}}, std::nullopt}), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(compaction_sync_record(row.event), row.record) << row.event.type_name();
}

TEST(CompactionHooks, OutputsAndTheirClasses) {
  using K = PreCompactionOutput::Kind;
  struct Row {
    hooks::TypedHookRun result;
    PreCompactionOutput output;
    core::HookOutcome outcome;
    std::optional<std::string> context;
  };
  const std::vector<Row> rows = {
      {hooks::TypedHookRun{"h", false, std::nullopt}, {K::allow, std::nullopt}, core::HookOutcome::allowed, std::nullopt},
      {hook("h", R"({"outcome":"allow","prepend_to_prompt":"P"})"), {K::allow, "P"}, core::HookOutcome::allowed, std::nullopt},
      {hook("h", R"({"outcome":"cancel"})"), {K::cancel, std::nullopt}, core::HookOutcome::blocked, std::nullopt},
      {hook("h", R"({"reason":" why ","outcome":"suppress"})"), {K::suppress, " why "}, core::HookOutcome::suppressed, " why "},
      {hook("h", R"({"outcome":"suppress","reason":"  "})"), {K::suppress, "  "}, core::HookOutcome::suppressed, std::nullopt},
      {hook("h", R"({"outcome":"cancel","message":"x"})"), {K::error, "malformed typed hook output"}, core::HookOutcome::error,
       std::nullopt},
      {hook("h", R"({"outcome":"error"})"), {K::error, "malformed typed hook output"}, core::HookOutcome::error, std::nullopt},
      {hooks::TypedHookRun{"h", true, std::nullopt}, {K::error, "hook failed to run"}, core::HookOutcome::error, std::nullopt},
  };
  for (const Row& row : rows) {
    const PreCompactionOutput output = read_pre_compaction_output(row.result);
    EXPECT_EQ(output, row.output) << (row.result.output ? boost::json::serialize(*row.result.output) : "none");
    EXPECT_EQ(hook_outcome(output), row.outcome);
    EXPECT_EQ(additional_context(output), row.context);
  }
  EXPECT_EQ(read_post_compaction_output(hook("h", R"({"outcome":"allow","append_to_output":"A"})")),
            (PostCompactionOutput{PostCompactionOutput::Kind::allow, "A"}));
  EXPECT_EQ(read_post_compaction_output(hook("h", R"({"outcome":"cancel"})")).kind, PostCompactionOutput::Kind::error);
}


// The check after a switch, as the switch calls it while holding the turn slot: what it logs and
// whether its one compaction runs.
TEST_F(CompactionTest, TheCheckAfterASwitchLogsItsFigureAndCompactsOnlyWhenOver) {
  seed({user("p"), assistant("a")});
  app_->session.turn_slot.set(true);   // the switch's
  const core::ProviderError auth{core::ProviderError::AuthFailed{}};
  struct Row {
    std::string name;
    std::optional<std::uint32_t> window;
    std::optional<std::uint64_t> measured;
    std::vector<Answer> answers;
    std::vector<std::string> messages;   // what the check logs, in order
    std::size_t requests;
    std::string estimated;   // the checked line's figure, when there is one
  };
  const std::string checked = "checked model-switch context capacity";
  const std::string starting = "model-switch context exceeds effective input limit; starting one capacity compaction";
  const std::string incomplete = "model-switch capacity compaction did not complete";
  const std::vector<Row> rows = {
      {"no window", std::nullopt, 1000000, {}, {"skipping model-switch capacity check without a context window"}, 0, ""},
      {"a measured figure is logged unchanged", 100000, 5000, {}, {checked}, 0, "5000"},
      {"a failed compaction is one warning", 20000, 500000, {open_error(auth)}, {checked, starting, incomplete}, 1,
       "500000"},
      // Inside the failed compaction's suppression window.
      {"over the limit compacts once", 20000, 500000, {text("SUMMARY-1")}, {checked, starting}, 1, "500000"},
      {"without a figure the history and allowance are estimated", 100000, std::nullopt, {}, {checked}, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seed({user(row.name)});
    provider_->script(row.answers);
    const std::size_t sent = provider_->requests().size();
    config::ModelConfig model = app_->models.config.load()->config.models.find("m1")->second;
    model.context_window = row.window;
    base::log::Capture capture;
    run(ensure_model_capacity_after_switch(app_, model, row.measured));
    const std::string estimated =
        row.measured ? row.estimated
                     : std::to_string(compaction_core::estimate_history_tokens(messages(), model.variant) + 2048);
    std::vector<std::string> logged;
    std::string line_of_check;
    for (const std::string& line : capture.lines()) {
      if (line.find("model_switch_capacity") == std::string::npos) continue;
      const boost::json::value v = boost::json::parse(line);
      logged.emplace_back(v.at("fields").at("message").as_string());
      if (logged.back() == checked) line_of_check = line;
    }
    EXPECT_EQ(logged, row.messages);
    EXPECT_EQ(provider_->requests().size() - sent, row.requests);
    if (!estimated.empty()) {
      EXPECT_NE(line_of_check.find("\"estimated_input_tokens\":" + estimated + ","), std::string::npos)
          << line_of_check;
    }
    if (row.requests == 0) {
      EXPECT_FALSE(active());
    }
    wait_until_inactive();
    EXPECT_TRUE(slot_busy());   // the switch keeps its slot
  }
}

TEST_F(CompactionTest, TheCheckAfterASwitchFindsNothingToSummariseBehindAFencepost) {
  core::Message::CompactionFencepost fencepost;
  fencepost.summary = "earlier";
  seed({user("p"), core::Message{std::move(fencepost)}});
  app_->session.turn_slot.set(true);
  config::ModelConfig model = app_->models.config.load()->config.models.find("m1")->second;
  base::log::Capture capture;
  run(ensure_model_capacity_after_switch(app_, model, 10000000));
  EXPECT_EQ(capture.lines_with_message("model-switch context exceeds limit but has no compactable history").size(), 1u);
  EXPECT_TRUE(provider_->requests().empty());
}

}  // namespace
}  // namespace ow::daemon::compaction
