#include "daemon/cache_warming/supervisor.hpp"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "config/effective_config.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/cache_warming/warm_capture.hpp"
#include "providers/provider.hpp"
#include "rt/rt.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::cache_warming {
namespace {

using namespace std::chrono_literals;
using Policy = config::CacheWarmingPolicy;
using providers::WarmOutcome;
using providers::WarmUsage;

// One scripted answer of the fake provider's warm operation.
struct WarmStep {
  enum class Kind { answer, hang, panic } kind = Kind::answer;
  WarmOutcome outcome = WarmUsage{};
};

WarmStep usage(std::optional<std::uint32_t> cached) { return WarmStep{WarmStep::Kind::answer, WarmUsage{100, cached, 0, 1}}; }
WarmStep failure(core::ProviderError error) { return WarmStep{WarmStep::Kind::answer, std::unexpected(std::move(error))}; }
WarmStep hang() { return WarmStep{WarmStep::Kind::hang, WarmUsage{}}; }
WarmStep panic() { return WarmStep{WarmStep::Kind::panic, WarmUsage{}}; }

core::ProviderError transport() {
  return core::ProviderError{core::ProviderError::Transport{"reset", core::TransportKind::connection_refused, std::nullopt}};
}

struct FakeState {
  std::deque<WarmStep> steps;   // the last one repeats
  std::vector<std::string> warmed;   // the last user text of each replayed request
  int live_calls = 0;   // calls whose coroutine has not been destroyed yet
};

struct LiveCall {
  explicit LiveCall(FakeState* s) : state(s) { ++state->live_calls; }
  ~LiveCall() { --state->live_calls; }
  FakeState* state;
};

class FakeWarmProvider final : public providers::Provider {
 public:
  explicit FakeWarmProvider(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest>) override {
    co_return std::unexpected(transport());
  }
  rt::Task<WarmOutcome> warm_prompt_cache(std::shared_ptr<const providers::TurnRequest> request) override {
    LiveCall live(state_.get());
    state_->warmed.push_back(request->model.provider_name);
    WarmStep step = state_->steps.empty() ? usage(std::nullopt) : state_->steps.front();
    if (state_->steps.size() > 1) state_->steps.pop_front();
    if (step.kind == WarmStep::Kind::panic) throw std::runtime_error("warm exploded");
    if (step.kind == WarmStep::Kind::hang) co_await rt::sleep(24h);
    co_return step.outcome;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

core::JobSnapshot job(core::KnownJobKind kind, core::JobStatus status, std::optional<std::string> parent = std::nullopt) {
  core::JobSnapshot snapshot;
  snapshot.handle = "job";
  snapshot.kind = kind;
  snapshot.status = std::move(status);
  if (parent) snapshot.parent = core::ParentRef{core::ParentRef::Subagent{*parent}};
  return snapshot;
}
core::JobStatus running() { return core::JobStatus{core::JobStatus::Running{}}; }

// A supervisor on a test runtime whose clock jumps to the next timer whenever nothing runs.
class Harness {
 public:
  explicit Harness(Policy policy, std::uint32_t interval_secs = 10, bool limit = true) {
    config_.policy = policy;
    config_.refresh_limit_enabled = limit;
    config_.intervals = std::make_shared<const IntervalMap>(
        IntervalMap{{"warm-model", config::CacheWarmingInterval::every(interval_secs)},
                    {"cold-model", config::CacheWarmingInterval::disabled()}});
    auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(256);
    events_.emplace(std::move(received));
    auto receiver = handle_.take_receiver();
    auto jobs = jobs_;
    WarmSupervisorInputs inputs{std::move(*receiver), config_, runtime_.clock_ptr(), [jobs] { return *jobs; },
                                std::move(events)};
    supervisor_ = runtime_.spawn(run_warm_supervisor(std::move(inputs)), "supervisor");
    provider_ = std::make_shared<FakeWarmProvider>(fake_);
  }
  ~Harness() {
    send(WarmCommand{WarmCommand::Shutdown{}});
    advance(1ms);
  }

  void send(WarmCommand command) { handle_.send(std::move(command)); }
  // Lets every task run and every timer fire up to `by` from now.
  // The sleep is made on the test clock: outside the runtime `rt::sleep` would take the real one.
  void advance(rt::Duration by) { runtime_.block_on(rt::sleep(runtime_.clock(), by)); }

  // A served attempt's capture for `scope`, made now; the request names `tag` so that the
  // fake provider can tell replays apart.
  void capture(const WarmScope& scope, std::string model = "warm-model", std::string tag = "main") {
    auto request = std::make_shared<providers::TurnRequest>();
    request->model.name = std::move(model);
    request->model.provider_name = std::move(tag);
    request->messages.push_back(core::Message{core::Message::User{"hi", core::PromptId::new_v7(),
                                                                  core::MessageUserKind::human, base::now_utc()}});
    send(WarmCommand{WarmCommand::Capture{config::CacheWarmingInterval::every(10), runtime_.clock().now(), request,
                                          provider_, scope}});
  }
  void script(std::vector<WarmStep> steps) { fake_->steps.assign(steps.begin(), steps.end()); }

  std::vector<core::DaemonEvent::CacheWarmResultV1> results() { return drain().first; }
  std::vector<core::DaemonEvent::CacheWarmingPausedV1> pauses() { return drain().second; }
  FakeState& fake() { return *fake_; }
  std::vector<core::JobSnapshot>& jobs() { return *jobs_; }
  bool supervisor_finished() { return supervisor_.is_finished(); }

 private:
  std::pair<std::vector<core::DaemonEvent::CacheWarmResultV1>, std::vector<core::DaemonEvent::CacheWarmingPausedV1>>
  drain() {
    while (auto event = events_->try_recv()) {
      if (auto* result = event->get_if<rl::Box<core::DaemonEvent::CacheWarmResultV1>>()) results_.push_back(**result);
      if (auto* paused = event->get_if<core::DaemonEvent::CacheWarmingPausedV1>()) pauses_.push_back(*paused);
    }
    return {results_, pauses_};
  }

  rt::TestRuntime runtime_;
  WarmSupervisorHandle handle_ = WarmSupervisorHandle::create();
  CacheWarmingRuntimeConfig config_;
  std::shared_ptr<std::vector<core::JobSnapshot>> jobs_ = std::make_shared<std::vector<core::JobSnapshot>>();
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events_;
  std::shared_ptr<FakeState> fake_ = std::make_shared<FakeState>();
  std::shared_ptr<FakeWarmProvider> provider_;
  rt::JoinHandle<void> supervisor_;
  std::vector<core::DaemonEvent::CacheWarmResultV1> results_;
  std::vector<core::DaemonEvent::CacheWarmingPausedV1> pauses_;
};

const WarmScope kMain = WarmScope::main();

TEST(WarmScope, MainSortsFirstAndSubagentsByHandleBytes) {
  EXPECT_LT(kMain, WarmScope::subagent(""));
  EXPECT_LT(WarmScope::subagent("B"), WarmScope::subagent("a"));
  EXPECT_EQ(WarmScope::subagent("x"), WarmScope::subagent("x"));
  EXPECT_EQ(kMain.debug(), "Main");
  EXPECT_EQ(WarmScope::subagent("brisk-otter").debug(), "Subagent(\"brisk-otter\")");
}

TEST(WarmDecision, FollowsTheCursorSkipsTheUnwarmableAndWaitsForTheSoonest) {
  const rt::Instant t0{};
  const WarmScope a = WarmScope::subagent("a");
  const WarmScope b = WarmScope::subagent("b");
  auto entry = [&](std::uint32_t secs, rt::Duration ago) {
    WarmEntry e;
    e.interval = config::CacheWarmingInterval::every(secs);
    e.last_activity = t0 + 100s - ago;
    return e;
  };
  std::map<WarmScope, WarmEntry> due{{kMain, entry(10, 20s)}, {a, entry(10, 20s)}, {b, entry(10, 20s)}};
  ScopePredicate all = [](const WarmScope&) { return true; };
  ScopePredicate none = [](const WarmScope&) { return false; };
  const rt::Instant now = t0 + 100s;
  struct Row {
    const char* name;
    std::map<WarmScope, WarmEntry> entries;
    Policy policy;
    ScopePredicate owns;
    bool in_flight;
    WarmScope cursor;
    ScopePredicate captured;
    std::optional<WarmScope> warm;
    std::optional<rt::Duration> wait;
  };
  std::map<WarmScope, WarmEntry> paused = due;
  paused[kMain].paused = true;
  paused[a].failure_paused = true;
  paused[b].attempt_in_progress = true;
  std::map<WarmScope, WarmEntry> pending{{kMain, entry(10, 4s)}, {a, entry(30, 5s)}};
  std::map<WarmScope, WarmEntry> rewarmed{{kMain, entry(10, 50s)}};
  rewarmed[kMain].last_warm_started = now - 3s;
  std::map<WarmScope, WarmEntry> no_interval{{kMain, WarmEntry{}}};
  const std::vector<Row> rows = {
      {"never warms", due, Policy::never, all, false, kMain, all, std::nullopt, std::nullopt},
      {"one warm at a time", due, Policy::always, all, true, kMain, all, std::nullopt, std::nullopt},
      {"nothing known", {}, Policy::always, all, false, kMain, all, std::nullopt, std::nullopt},
      {"main first from the start", due, Policy::always, all, false, kMain, all, kMain, std::nullopt},
      {"at the cursor", due, Policy::always, all, false, a, all, a, std::nullopt},
      {"wraps past the last", due, Policy::always, all, false, WarmScope::subagent("z"), all, kMain, std::nullopt},
      {"no capture", due, Policy::always, all, false, kMain, none, std::nullopt, std::nullopt},
      {"paused, failure paused or mid-attempt", paused, Policy::always, all, false, kMain, all, std::nullopt,
       std::nullopt},
      {"waiting without jobs", due, Policy::when_waiting, none, false, kMain, all, std::nullopt, std::nullopt},
      {"waiting with jobs", due, Policy::when_waiting, all, false, a, all, a, std::nullopt},
      {"no interval", no_interval, Policy::always, all, false, kMain, all, std::nullopt, std::nullopt},
      {"the soonest remainder", pending, Policy::always, all, false, kMain, all, std::nullopt, 6s},
      {"from the last warm", rewarmed, Policy::always, all, false, kMain, all, std::nullopt, 7s},
  };
  for (const Row& row : rows) {
    const WarmScope* in_flight = row.in_flight ? &kMain : nullptr;
    WarmDecision d = next_warm_decision_with_candidates(row.entries, row.policy, row.owns, in_flight, now, row.cursor,
                                                        row.captured);
    EXPECT_EQ(d.warm, row.warm) << row.name;
    EXPECT_EQ(d.wait, row.wait) << row.name;
  }
}

TEST(WarmJobs, OnlyReservedOrRunningNonServiceJobsOfTheConversationCount) {
  using K = core::KnownJobKind;
  using S = core::JobStatus;
  struct Row {
    const char* name;
    core::JobSnapshot job;
    WarmScope scope;
    bool owns;
  };
  const std::vector<Row> rows = {
      {"running shell", job(K::Shell, running()), kMain, true},
      {"reserved tool flow", job(K::ToolFlow, S{S::Reserved{}}), kMain, true},
      {"service", job(K::Service, running()), kMain, false},
      {"queued", job(K::Shell, S{S::Queued{}}), kMain, false},
      {"completed", job(K::Shell, S{S::Completed{0, std::nullopt}}), kMain, false},
      {"cancelled", job(K::Shell, S{S::Cancelled{}}), kMain, false},
      {"a sub-agent's job is not main's", job(K::Shell, running(), "a"), kMain, false},
      {"the sub-agent's own", job(K::Shell, running(), "a"), WarmScope::subagent("a"), true},
      {"another sub-agent's", job(K::Shell, running(), "b"), WarmScope::subagent("a"), false},
      {"main's job is not the sub-agent's", job(K::Shell, running()), WarmScope::subagent("a"), false},
  };
  for (const Row& row : rows) {
    std::vector<core::JobSnapshot> jobs{row.job};
    EXPECT_EQ(conversation_owns_active_finite_jobs(row.scope, jobs), row.owns) << row.name;
  }
}

TEST(WarmFailureCategory, NamesEachKind) {
  using E = core::ProviderError;
  struct Row {
    E error;
    std::string_view category;
  };
  const std::vector<Row> rows = {
      {E{E::RateLimited{5}}, "rate_limited"},
      {E{E::AuthFailed{}}, "auth"},
      {E{E::LoginRequired{"codex"}}, "auth"},
      {E{E::ModelNotFound{}}, "model_not_found"},
      {E{E::AccountModelMismatch{"m", "d"}}, "account_model_mismatch"},
      {E{E::ContextTooLarge{}}, "context_too_large"},
      {E{E::InstructionsTooLarge{}}, "instructions_too_large"},
      {E{E::Transport{"t", core::TransportKind::timeout, std::nullopt}}, "timeout"},
      {E{E::Transport{"t", core::TransportKind::tls_error, std::nullopt}}, "tls"},
      {E{E::Transport{"t", core::TransportKind::stream_interrupted, std::nullopt}}, "transport"},
      {E{E::ProtocolMalformed{"x"}}, "protocol_malformed"},
      {E{E::Other{"cache_warming_unsupported", ""}}, "unsupported"},
      {E{E::Other{"cache_warming_panic", ""}}, "cache_warming_panic"},
      {E{E::Other{"boom", ""}}, "other"},
      {E{E::Canceled{}}, "other"},
      {E{E::IterationCapReached{}}, "other"},
  };
  for (const Row& row : rows) EXPECT_EQ(warm_failure_category(row.error), row.category) << row.error.display();
}

TEST(WarmSupervisor, PolicyNeverWarmsNothing) {
  Harness h(Policy::never);
  h.capture(kMain);
  h.advance(10min);
  EXPECT_TRUE(h.fake().warmed.empty());
  EXPECT_TRUE(h.results().empty());
}

TEST(WarmSupervisor, WarmsEachIntervalAndPausesMainAfterItsThirdRefresh) {
  Harness h(Policy::always);
  h.script({usage(500)});
  h.capture(kMain);
  h.advance(9s);
  EXPECT_TRUE(h.fake().warmed.empty());
  h.advance(2s);
  EXPECT_EQ(h.fake().warmed.size(), 1u);
  h.advance(10min);
  EXPECT_EQ(h.fake().warmed.size(), 3u);
  const auto results = h.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].model, "warm-model");
  EXPECT_EQ(results[0].outcome, core::CacheWarmOutcomeV1::completed);
  EXPECT_EQ(results[0].cached_tokens, 500u);
  EXPECT_EQ(results[0].subagent_handle, std::nullopt);
  const auto pauses = h.pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].reason, core::CacheWarmingPauseReasonV1::refresh_limit_reached);
  EXPECT_EQ(pauses[0].refreshes_completed, 3u);
  // The next served attempt captures again and starts over.
  h.capture(kMain);
  h.advance(11s);
  EXPECT_EQ(h.fake().warmed.size(), 4u);
}

TEST(WarmSupervisor, CachedTokensReportedAsZeroPauseWithACacheMissButUnreportedOnesDoNot) {
  {
    Harness h(Policy::always);
    h.script({usage(0)});
    h.capture(kMain);
    h.advance(10min);
    EXPECT_EQ(h.fake().warmed.size(), 1u);
    const auto pauses = h.pauses();
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].reason, core::CacheWarmingPauseReasonV1::cache_miss);
  }
  {
    Harness h(Policy::always, 10, false);   // no refresh limit: only the cache miss could stop it
    h.script({usage(std::nullopt)});
    h.capture(kMain);
    h.advance(55s);
    EXPECT_EQ(h.fake().warmed.size(), 5u);
    EXPECT_TRUE(h.pauses().empty());
  }
}

TEST(WarmSupervisor, ASubagentWarmsOnlyWhileRegisteredAndPausesAfterOneRefresh) {
  Harness h(Policy::always);
  const WarmScope sub = WarmScope::subagent("brisk-otter");
  h.capture(sub, "warm-model", "sub");
  h.advance(1min);
  EXPECT_TRUE(h.fake().warmed.empty());   // not registered: the capture was ignored

  h.send(WarmCommand{WarmCommand::RegisterSubagent{sub}});
  h.capture(sub, "warm-model", "sub");
  h.advance(1min);
  const auto results = h.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].subagent_handle, "brisk-otter");
  const auto pauses = h.pauses();
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0].reason, core::CacheWarmingPauseReasonV1::refresh_limit_reached);
  EXPECT_EQ(pauses[0].subagent_handle, "brisk-otter");

  // Unregistered, its capture and entry are gone.
  h.capture(sub, "warm-model", "sub");
  h.send(WarmCommand{WarmCommand::UnregisterSubagent{sub}});
  h.advance(1min);
  EXPECT_EQ(h.fake().warmed.size(), 1u);
}

TEST(WarmSupervisor, TwoDueConversationsAreWarmedOneAfterTheOtherInScopeOrder) {
  Harness h(Policy::always, 10, false);
  const WarmScope sub = WarmScope::subagent("a");
  h.send(WarmCommand{WarmCommand::RegisterSubagent{sub}});
  h.capture(sub, "warm-model", "sub");
  h.capture(kMain, "warm-model", "main");
  h.advance(11s);
  EXPECT_EQ(h.fake().warmed, (std::vector<std::string>{"main", "sub"}));
  h.advance(10s);
  // Both due again: the cursor, last on the sub-agent, starts there.
  EXPECT_EQ(h.fake().warmed, (std::vector<std::string>{"main", "sub", "sub", "main"}));
}

TEST(WarmSupervisor, AnAttemptStartAbortsTheWarmOfItsConversation) {
  Harness h(Policy::always);
  h.script({hang()});
  h.capture(kMain);
  h.advance(11s);
  ASSERT_EQ(h.fake().warmed.size(), 1u);
  EXPECT_EQ(h.fake().live_calls, 1);
  h.send(WarmCommand{WarmCommand::AttemptStarted{kMain}});
  h.advance(5min);   // past the warm deadline: an aborted warm reports nothing
  EXPECT_EQ(h.fake().live_calls, 0);
  EXPECT_TRUE(h.results().empty());
  EXPECT_EQ(h.fake().warmed.size(), 1u);   // the capture went with the attempt
}

TEST(WarmSupervisor, AProviderThatNeverAnswersTimesOutAfterSixtySeconds) {
  Harness h(Policy::always);
  h.script({hang(), usage(5)});
  h.capture(kMain);
  h.advance(11s);
  h.advance(58s);
  EXPECT_TRUE(h.results().empty());
  h.advance(3s);
  const auto results = h.results();
  ASSERT_EQ(results.size(), 2u);   // the next warm, overdue by then, follows at once
  EXPECT_EQ(results[0].outcome, core::CacheWarmOutcomeV1::failed);
  EXPECT_EQ(results[0].error_category, "timeout");
  EXPECT_EQ(results[0].duration_ms, 60000u);
  EXPECT_EQ(results[1].outcome, core::CacheWarmOutcomeV1::completed);
  EXPECT_EQ(h.fake().live_calls, 0);
}

TEST(WarmSupervisor, FailurePauses) {
  struct Row {
    const char* name;
    std::vector<WarmStep> steps;
    std::size_t warms;
    core::CacheWarmingPauseReasonV1 reason;
    std::string category;
  };
  using R = core::CacheWarmingPauseReasonV1;
  const std::vector<Row> rows = {
      {"three transient failures", {failure(transport())}, 3, R::consecutive_warm_failures, "transport"},
      {"one auth failure", {failure(core::ProviderError{core::ProviderError::AuthFailed{}})}, 1, R::permanent_warm_error,
       "auth"},
      {"one unsupported provider",
       {failure(core::ProviderError{core::ProviderError::Other{"cache_warming_unsupported", "no"}})},
       1,
       R::permanent_warm_error,
       "unsupported"},
      {"a panic counts as transient", {panic()}, 3, R::consecutive_warm_failures, "cache_warming_panic"},
  };
  for (const Row& row : rows) {
    Harness h(Policy::always);
    h.script(row.steps);
    h.capture(kMain);
    h.advance(10min);
    EXPECT_EQ(h.fake().warmed.size(), row.warms) << row.name;
    const auto results = h.results();
    ASSERT_EQ(results.size(), row.warms) << row.name;
    EXPECT_EQ(results.back().error_category, row.category) << row.name;
    const auto pauses = h.pauses();
    ASSERT_EQ(pauses.size(), 1u) << row.name;
    EXPECT_EQ(pauses[0].reason, row.reason) << row.name;
  }
}

TEST(WarmSupervisor, ASuccessBetweenFailuresStartsTheCountAgain) {
  Harness h(Policy::always, 10, false);
  h.script({failure(transport()), failure(transport()), usage(5), failure(transport()), failure(transport()), usage(5)});
  h.capture(kMain);
  h.advance(65s);
  EXPECT_EQ(h.fake().warmed.size(), 6u);
  EXPECT_TRUE(h.pauses().empty());
}

TEST(WarmSupervisor, ConfigChangedMidWarmAbortsItAndNothingWarmsUntilANewCapture) {
  Harness h(Policy::always);
  h.script({hang(), usage(5)});
  h.capture(kMain);
  h.advance(11s);
  ASSERT_EQ(h.fake().live_calls, 1);
  CacheWarmingRuntimeConfig next;
  next.policy = Policy::always;
  next.intervals = std::make_shared<const IntervalMap>(IntervalMap{{"warm-model", config::CacheWarmingInterval::every(20)}});
  h.send(next.config_changed());
  h.advance(10min);
  EXPECT_EQ(h.fake().live_calls, 0);
  EXPECT_EQ(h.fake().warmed.size(), 1u);
  EXPECT_TRUE(h.results().empty());
  h.capture(kMain);
  h.advance(19s);
  EXPECT_EQ(h.fake().warmed.size(), 1u);   // the new interval holds
  h.advance(2s);
  EXPECT_EQ(h.fake().warmed.size(), 2u);
}

TEST(WarmSupervisor, ACaptureOfAModelWithoutAnIntervalStopsWarming) {
  Harness h(Policy::always, 10, false);
  h.capture(kMain);
  h.advance(11s);
  EXPECT_EQ(h.fake().warmed.size(), 1u);
  h.capture(kMain, "cold-model");
  h.advance(10min);
  EXPECT_EQ(h.fake().warmed.size(), 1u);
}

TEST(WarmSupervisor, ForgetDropsTheCapture) {
  Harness h(Policy::always);
  h.capture(kMain);
  h.send(WarmCommand{WarmCommand::Forget{kMain}});
  h.advance(10min);
  EXPECT_TRUE(h.fake().warmed.empty());
}

TEST(WarmSupervisor, WhenWaitingWarmsOnlyWhileTheConversationOwnsARunningJob) {
  Harness h(Policy::when_waiting, 10, false);
  h.script({usage(5)});
  h.jobs() = {job(core::KnownJobKind::Service, running()),
              job(core::KnownJobKind::Shell, core::JobStatus{core::JobStatus::Queued{}})};
  h.capture(kMain);
  h.advance(10min);
  EXPECT_TRUE(h.fake().warmed.empty());

  h.jobs() = {job(core::KnownJobKind::Shell, running())};
  h.send(WarmCommand{WarmCommand::JobsChanged{}});
  h.advance(1s);
  EXPECT_EQ(h.fake().warmed.size(), 1u);   // long overdue: at once

  // The job ends while a warm is in flight: the warm is cancelled and none follows.
  h.script({hang()});
  h.advance(10s);
  ASSERT_EQ(h.fake().live_calls, 1);
  h.jobs() = {job(core::KnownJobKind::Shell, core::JobStatus{core::JobStatus::Completed{0, std::nullopt}})};
  h.send(WarmCommand{WarmCommand::JobsChanged{}});
  h.advance(10min);
  EXPECT_EQ(h.fake().live_calls, 0);
  EXPECT_EQ(h.fake().warmed.size(), 2u);
  EXPECT_EQ(h.results().size(), 1u);
}

TEST(WarmSupervisor, EndsOnShutdownAndASecondSupervisorOfTheSameHandleEndsAtOnce) {
  rt::TestRuntime runtime;
  WarmSupervisorHandle handle = WarmSupervisorHandle::create();
  auto [events, received] = rt::mpsc::channel<core::DaemonEvent>(4);
  WarmSupervisorInputs first{*handle.take_receiver(), CacheWarmingRuntimeConfig::inert(), runtime.clock_ptr(), nullptr,
                             events};
  auto running = runtime.spawn(run_warm_supervisor(std::move(first)));
  EXPECT_FALSE(handle.take_receiver().has_value());
  handle.send(WarmCommand{WarmCommand::Shutdown{}});
  runtime.block_on(running.join());
  EXPECT_TRUE(handle.is_closed());
  handle.send(WarmCommand{WarmCommand::Forget{kMain}});   // dropped, no failure

  WarmSupervisorHandle disabled = WarmSupervisorHandle::disabled();
  EXPECT_TRUE(disabled.is_closed());
  disabled.send(WarmCommand{WarmCommand::Shutdown{}});
}

TEST(WarmCapture, ARunnerReportsItsAttemptsInOrderAndCapturesOnlyServedEligibleOnes) {
  auto [sender_handle, commands] = [] {
    WarmSupervisorHandle h = WarmSupervisorHandle::create();
    auto r = h.take_receiver();
    return std::pair{h, std::move(*r)};
  }();
  auto kinds = [&commands = commands] {
    std::vector<std::size_t> out;
    while (auto c = commands.try_recv()) out.push_back(c->v.index());
    return out;
  };
  constexpr std::size_t kCapture = 0, kStarted = 1, kEnded = 2, kRegister = 3, kUnregister = 4;
  auto config = std::make_shared<CacheWarmingRuntimeConfig>();
  config->policy = Policy::when_waiting;
  config->intervals = std::make_shared<const IntervalMap>(
      IntervalMap{{"warm-model", config::CacheWarmingInterval::every(60)}, {"off", config::CacheWarmingInterval::disabled()}});
  config->warm_capable_providers = std::make_shared<const std::set<std::string, std::less<>>>(
      std::set<std::string, std::less<>>{"responses"});

  auto never = std::make_shared<CacheWarmingRuntimeConfig>(*config);
  never->policy = Policy::never;
  EXPECT_FALSE(WarmCaptureContext::new_if_enabled(sender_handle, kMain, never).has_value());

  std::optional<WarmCaptureContext> ctx = WarmCaptureContext::new_if_enabled(sender_handle, kMain, config);
  ASSERT_TRUE(ctx.has_value());
  auto provider = std::make_shared<FakeWarmProvider>(std::make_shared<FakeState>());
  int copies = 0;
  auto make = [&copies] {
    ++copies;
    return std::make_shared<const providers::TurnRequest>();
  };
  struct Row {
    const char* name;
    std::string model;
    std::string provider;
    bool served;
    std::vector<std::size_t> sent;
  };
  const std::vector<Row> rows = {
      {"served and eligible", "warm-model", "responses", true, {kStarted, kEnded, kCapture}},
      {"failed", "warm-model", "responses", false, {kStarted, kEnded}},
      {"no interval", "other-model", "responses", true, {kStarted, kEnded}},
      {"disabled interval", "off", "responses", true, {kStarted, kEnded}},
      {"a provider that cannot warm", "warm-model", "messages", true, {kStarted, kEnded}},
  };
  for (const Row& row : rows) {
    WarmAttempt attempt = ctx->begin_attempt(row.model, row.provider, rt::Instant{}, make);
    attempt.end(row.served ? provider : nullptr);
    attempt.end(provider);   // a second end sends nothing
    EXPECT_EQ(kinds(), row.sent) << row.name;
  }
  EXPECT_EQ(copies, 2);   // only eligible attempts copied their request

  {
    WarmAttempt abandoned = ctx->begin_attempt("warm-model", "responses", rt::Instant{}, make);
    WarmAttempt moved(std::move(abandoned));
  }
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kStarted, kEnded}));   // dropping ends it, once

  { WarmSubagentRegistration registration(sender_handle, WarmScope::subagent("a")); }
  EXPECT_EQ(kinds(), (std::vector<std::size_t>{kRegister, kUnregister}));
}

TEST(CacheWarmingRuntimeConfig, EligibilityNeedsAPolicyAWarmCapableProviderAndAnEnabledInterval) {
  config::EffectiveConfig effective;
  for (auto [name, api] : std::vector<std::pair<std::string, config::ApiType>>{
           {"oa", config::ApiType::OpenAi}, {"codex", config::ApiType::CodexResponses}, {"t", config::ApiType::Test},
           {"ant", config::ApiType::Anthropic}, {"chat", config::ApiType::OpenAiChatCompletions}}) {
    config::ProviderConfig provider;
    provider.name = name;
    provider.api_type = api;
    effective.config.providers.push_back(provider);
  }
  IntervalMap intervals{{"m", config::CacheWarmingInterval::every(30)}, {"off", config::CacheWarmingInterval::disabled()}};
  CacheWarmingRuntimeConfig c = CacheWarmingRuntimeConfig::from_parts(Policy::always, intervals, effective);
  EXPECT_EQ(*c.warm_capable_providers, (std::set<std::string, std::less<>>{"codex", "oa", "t"}));
  EXPECT_EQ(c.max_refreshes, 3u);
  EXPECT_EQ(c.max_refreshes_subagent, 1u);
  EXPECT_TRUE(c.refresh_limit_enabled);
  EXPECT_EQ(c.eligibility("m", "oa"), config::CacheWarmingInterval::every(30));
  EXPECT_EQ(c.eligibility("m", "ant"), std::nullopt);
  EXPECT_EQ(c.eligibility("off", "oa"), std::nullopt);
  EXPECT_EQ(c.eligibility("unknown", "oa"), std::nullopt);
  EXPECT_EQ(CacheWarmingRuntimeConfig::inert().eligibility("m", "oa"), std::nullopt);

  config::DaemonConfig daemon;
  daemon.cache_warming = Policy::never;
  daemon.cache_warming_max_refreshes = 7;
  daemon.cache_warming_max_refreshes_subagent = 2;
  daemon.cache_warming_refresh_limit_enabled = false;
  effective.config.daemon = daemon;
  effective.cache_warming = {{"m", config::CacheWarmingInterval::every(30)}};
  CacheWarmingRuntimeConfig configured = CacheWarmingRuntimeConfig::from_effective(effective);
  EXPECT_EQ(configured.policy, Policy::never);
  EXPECT_EQ(configured.max_refreshes, 7u);
  EXPECT_EQ(configured.max_refreshes_subagent, 2u);
  EXPECT_FALSE(configured.refresh_limit_enabled);
  EXPECT_EQ(configured.eligibility("m", "oa"), std::nullopt);   // never
}

}  // namespace
}  // namespace ow::daemon::cache_warming
