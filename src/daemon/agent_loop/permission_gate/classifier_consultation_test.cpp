// The gate in the autonomous mode: the classifier scripted where the test must hold it or make
// it fail, and served by a fake chat-completions endpoint on 127.0.0.1 where the real
// classification runs through the real HTTP client.
#include "daemon/agent_loop/permission_gate/classifier_consultation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "core/tool/path_messages.hpp"
#include "daemon/agent_loop/permission_gate/testing/permission_gate_testing.hpp"
#include "httpc/fake_server.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace classifier = permissions::classifier;
namespace fs = std::filesystem;
namespace pt = providers::testing;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using testing::is_handled;
using testing::is_proceed;

constexpr std::uint64_t kStart = 1'700'000'000;

core::PermissionMonitor autonomous() { return {core::PermissionMonitor::Autonomous{}}; }

classifier::ClassifierResult assessed(core::ClassifierOutcome outcome, std::string explanation = "judged") {
  classifier::ClassifierAssessment a;
  a.explanation = *core::ClassifierExplanation::make(explanation);
  a.outcome = outcome;
  a.risk_level = core::ClassifierRiskLevel::medium;
  a.user_permissiveness = core::ClassifierPermissivenessLevel::unknown;
  return a;
}
classifier::ClassifierResult failed() {
  return classifier::ClassifierResult(
      std::unexpect, classifier::ClassifierError::make(classifier::ClassifierError::Kind::ModelUnavailable, "down"));
}

std::string sse_chunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"judge-1","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}
// The decision tool called with `arguments` (its raw text).
std::string decision_stream(std::string_view arguments) {
  const std::string quoted = boost::json::serialize(boost::json::value(boost::json::string(arguments)));
  return sse_chunk(std::string(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"_classifier_decision","arguments":)") +
                   quoted + "}}]}") +
         sse_chunk("{}", R"("tool_calls")") + "data: [DONE]\n\n";
}
std::string decision(std::string_view risk, std::string_view permissiveness) {
  return decision_stream(std::string(R"({"risk_level":")") + std::string(risk) + R"(","user_permissiveness":")" +
                         std::string(permissiveness) + R"(","explanation":"judged by the fake"})");
}

// A classification that waits until released and counts the classifications dropped unfinished.
class HeldClassifier final : public classifier::PermissionClassifier {
 public:
  HeldClassifier() {
    auto [tx, rx] = rt::watch::channel<int>(0);
    started_tx_.emplace(std::move(tx));
    started_rx_.emplace(std::move(rx));
    auto [release_tx, release_rx] = rt::watch::channel<bool>(false);
    release_tx_.emplace(std::move(release_tx));
    release_rx_.emplace(std::move(release_rx));
  }
  rt::Task<classifier::ClassifierResult> classify(classifier::ClassifierSession) override {
    struct DropCounter {
      std::atomic<int>* dropped;
      bool finished = false;
      ~DropCounter() {
        if (!finished) ++*dropped;
      }
    } counter{&dropped_};
    rt::watch::Receiver<bool> release = *release_rx_;
    started_tx_->send_modify([](int& n) { ++n; });
    while (!release.borrow()) {
      auto changed = co_await release.changed();
      if (!changed) break;
    }
    counter.finished = true;
    co_return assessed(core::ClassifierOutcome::allow);
  }
  rt::Task<void> wait_started() {
    rt::watch::Receiver<int> started = *started_rx_;
    while (started.borrow() == 0) {
      auto changed = co_await started.changed();
      if (!changed) co_return;
    }
  }
  int dropped() const { return dropped_.load(); }

 private:
  std::optional<rt::watch::Sender<int>> started_tx_;
  std::optional<rt::watch::Receiver<int>> started_rx_;
  std::optional<rt::watch::Sender<bool>> release_tx_;
  std::optional<rt::watch::Receiver<bool>> release_rx_;
  std::atomic<int> dropped_{0};
};

class AutonomousGateTest : public testing::GateTest {
 protected:
  void configure(testing::GateSetup& setup) override {
    auto entry = pt::provider_entry(config::ApiType::OpenAiChatCompletions, server_.url(""));
    entry.name = "acme";
    config::ModelConfig judge;
    judge.name = "judge";
    judge.provider = "acme";
    judge.provider_name = "judge-1";
    judge.variant = config::ModelVariant::claude;
    setup.config.config.models.insert_or_assign("judge", judge);
    setup.config.config.default_small_model = "judge";
    providers::DefaultProviderFactory factory;
    auto provider = factory.construct(entry);
    ASSERT_TRUE(provider);
    setup.providers.emplace("acme", std::move(*provider));
    // Moved in, not copied: a copy of the provider record cost this file 130 MiB of compile memory.
    setup.config.config.providers = std::vector<config::ProviderConfig>(1);
    setup.config.config.providers[0] = std::move(entry);
  }
  void SetUp() override {
    GateTest::SetUp();
    set_monitor(autonomous());
    testing::write_file(outside_ / "read.txt");
  }

  void reply_with(std::function<Script()> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::shared_ptr<classifier::ScriptedPermissionClassifier> script(std::vector<classifier::ClassifierResult> results) {
    auto scripted = std::make_shared<classifier::ScriptedPermissionClassifier>(std::move(results));
    runner_->permissions.classifier = scripted;
    return scripted;
  }
  void use_clock_at(std::uint64_t epoch_seconds) {
    clock_ = std::make_shared<rt::ManualClock>(rt::UtcTime(std::chrono::seconds(epoch_seconds)));
    runner_->entry.clock = clock_;
  }
  // Runs the gate on a command the seed does not allow; answers a question with a denial and
  // returns its text (empty when none was asked).
  std::string gate_denying_questions(std::string_view command = "touch build.stamp") {
    results_.clear();
    auto handle = start_gate("shell_exec", std::string(R"({"command":")") + std::string(command) + R"("})");
    std::string question;
    if (auto asked = next_question_or_end(handle)) {
      question = asked->question;
      answer(asked->interrogative_id, false);
    }
    (void)join(handle);
    return question;
  }
  std::vector<core::DaemonEvent> drain_events() {
    std::vector<core::DaemonEvent> out;
    while (auto event = events_->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  std::mutex mutex_;
  std::function<Script()> reply_ = [] { return pt::sse_answer(decision("low", "high"), pt::Delivery::whole); };
  FakeServer server_{[this](const Recorded&) {
    std::lock_guard lock(mutex_);
    return reply_();
  }};
  std::shared_ptr<rt::ManualClock> clock_;
};

bool says(const std::string& question, std::string_view reason) {
  return question.find(std::string("This decision is reaching you because ") + std::string(reason)) != std::string::npos;
}

TEST_F(AutonomousGateTest, TheBreakerBacksOffAfterFailuresAndOpensAfterFive) {
  auto scripted = script({failed(), failed(), assessed(core::ClassifierOutcome::allow)});
  use_clock_at(kStart);
  EXPECT_TRUE(says(gate_denying_questions(), "the permission model could not be reached"));
  clock_->advance(std::chrono::seconds(31));   // past the 30 s back-off of one failure
  EXPECT_TRUE(says(gate_denying_questions(), "the permission model could not be reached"));
  ASSERT_EQ(scripted->sessions().size(), 2u);

  clock_->advance(std::chrono::seconds(59));
  EXPECT_TRUE(says(gate_denying_questions(), "the permission model is temporarily unavailable"));
  EXPECT_EQ(scripted->sessions().size(), 2u) << "skipped within 60 s of the second failure";

  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(gate_denying_questions(), "") << "consulted again at 60 s; its allow lets the call run";
  EXPECT_EQ(scripted->sessions().size(), 3u);
  EXPECT_EQ(app_->provider_runtime.classifier_breaker->get(), provider_health::ClassifierBreaker{});

  app_->provider_runtime.classifier_breaker->with([](provider_health::ClassifierBreaker& b) {
    for (int i = 0; i < 5; ++i) b.record_failure(kStart);
  });
  for (std::uint64_t later : {0, 100'000}) {
    clock_->advance(std::chrono::seconds(later));
    // Another command: the allow above granted the first one for the session.
    EXPECT_TRUE(says(gate_denying_questions("touch other.stamp"), "the permission model is unavailable after repeated failures"));
  }
  EXPECT_EQ(scripted->sessions().size(), 3u);
}

TEST_F(AutonomousGateTest, AnAllowOverHttpRunsTheCallWithOneSessionGrant) {
  base::log::Capture capture;
  const auto outcome = run_gate("shell_exec", R"({"command":"touch build.stamp"})");
  ASSERT_TRUE(is_proceed(outcome));
  EXPECT_EQ(overlay_grants(), 1u);
  EXPECT_EQ(server_.requests().size(), 1u);
  bool recorded = false;
  for (const auto& m : on_disk())
    if (const auto* d = std::get_if<core::Message::ClassifierDecisionV1>(&m.value)) {
      recorded = true;
      EXPECT_EQ(d->command, std::optional<std::string>("touch build.stamp"));
      EXPECT_EQ(d->outcome, core::ClassifierOutcome::allow);
    }
  EXPECT_TRUE(recorded);
  std::size_t announced = 0;
  for (const auto& e : drain_events()) announced += e.get_if<core::DaemonEvent::ClassifierDecision>() != nullptr;
  EXPECT_EQ(announced, 1u);
  EXPECT_EQ(capture.lines_with_message("permission classifier completed").size(), 1u);

  // The same call again: the grant allows it without a consultation.
  results_.clear();
  EXPECT_TRUE(is_proceed(run_gate("shell_exec", R"({"command":"touch build.stamp"})")));
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(overlay_grants(), 1u);
}

TEST_F(AutonomousGateTest, AReplyThatIsNotJsonFallsBackToTheDeveloper) {
  reply_with([] { return pt::sse_answer(decision_stream("this is not json"), pt::Delivery::whole); });
  auto handle = start_gate("shell_exec", R"({"command":"touch build.stamp"})");
  auto question = next_question();
  ASSERT_TRUE(question);
  EXPECT_TRUE(says(question->question, "the permission model's reply could not be used for a decision"));
  answer(question->interrogative_id, false);
  EXPECT_TRUE(is_handled(join(handle)));
  EXPECT_EQ(only_result_text(), "tool 'shell_exec' denied by user");
  // The failure event went out before the question.
  EXPECT_EQ(app_->provider_runtime.classifier_breaker->get().consecutive_failures, 1u);
  EXPECT_NE(std::find(seen_.begin(), seen_.end(), "permission_classifier_failed"), seen_.end());
}

TEST_F(AutonomousGateTest, TheFailureEventCarriesTheCategory) {
  reply_with([] { return pt::sse_answer(decision_stream("{nope"), pt::Delivery::whole); });
  auto handle = start_gate("shell_exec", R"({"command":"touch build.stamp"})");
  std::optional<core::DaemonEvent::PermissionClassifierFailed> failure;
  for (;;) {
    auto event = runtime_.block_on(events_->recv());
    ASSERT_TRUE(event);
    if (const auto* f = event->get_if<core::DaemonEvent::PermissionClassifierFailed>()) failure = *f;
    if (const auto* q = event->get_if<core::DaemonEvent::Interrogative>()) {
      answer(q->interrogative_id, true);
      break;
    }
  }
  EXPECT_TRUE(is_proceed(join(handle)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error_category, "malformed_json");
  EXPECT_EQ(failure->action, "Falling back to human approval");
  EXPECT_EQ(failure->call_id, "call-1");
}

TEST_F(AutonomousGateTest, AnUnsureToolFlowIsAskedOnceMore) {
  reply_with([] { return pt::sse_answer(decision("medium", "unknown"), pt::Delivery::whole); });
  auto handle = start_gate("tool_flow", R"json({"script":"print(1)"})json");
  auto question = next_question();
  ASSERT_TRUE(question);
  EXPECT_EQ(server_.requests().size(), 2u) << "the first unsure answer is re-asked, the second cached";
  EXPECT_EQ(question->question, "Allow tool 'tool_flow'?");
  EXPECT_TRUE(question->permission_classifier_unsure_report) << "the cached unsure decision is shown";
  answer(question->interrogative_id, true);
  EXPECT_TRUE(is_proceed(join(handle)));
  EXPECT_EQ(overlay_grants(), 0u) << "an unsure decision grants nothing";
}

TEST_F(AutonomousGateTest, HumanOnlyCallsAreJudgedOnceBeforeTheDeveloper) {
  const std::string o = outside_.string();
  testing::write_file(outside_ / "gone.txt");
  struct Row {
    const char* name;
    std::string tool;
    std::string input;
    core::ClassifierOutcome outcome;
    bool asked;                        // the developer is asked (and approves)
    std::optional<std::string> text;   // the call's answer; none: it runs
    std::size_t consultations;
    std::uint32_t denials;   // the classifier's consecutive denials afterwards
  };
  const std::vector<Row> rows = {
      {"a delete outside the project denied by the classifier is refused", "file_delete",
       R"({"path":")" + o + R"(/gone.txt"})", core::ClassifierOutcome::deny, false,
       "tool 'file_delete' denied by autonomous classifier (explanation: \"judged\")", 1, 1},
      {"a write the seed allows explicitly goes to the developer despite a deny", "file_write",
       R"({"path":")" + o + R"(/w.txt","content":"x"})", core::ClassifierOutcome::deny, true, std::nullopt, 1, 0},
      {"a read outside denied goes to the developer, uncounted", "file_read", R"({"path":")" + o + R"(/read.txt"})",
       core::ClassifierOutcome::deny, true, std::nullopt, 1, 0},
      {"an allowed delete runs on the classifier's allow", "file_delete", R"({"path":")" + o + R"(/gone.txt"})",
       core::ClassifierOutcome::allow, false, std::nullopt, 1, 0},
      {"a dynamic directory change goes to the developer unjudged", "shell_exec",
       R"json({"command":"cd \"$(mktemp -d)\""})json", core::ClassifierOutcome::allow, true, std::nullopt, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results_.clear();
    runner_->permissions.classifier_denials->set({});
    auto scripted = script({assessed(row.outcome)});
    auto handle = start_gate(row.tool, row.input);
    auto question = next_question_or_end(handle);
    EXPECT_EQ(question.has_value(), row.asked);
    if (question) answer(question->interrogative_id, true);
    const auto outcome = join(handle);
    if (!row.text) {
      EXPECT_TRUE(is_proceed(outcome));
    } else {
      EXPECT_TRUE(is_handled(outcome));
      EXPECT_EQ(only_result_text(), *row.text);
    }
    EXPECT_EQ(scripted->sessions().size(), row.consultations);
    EXPECT_EQ(runner_->permissions.classifier_denials->get().current_denials, row.denials);
    drain_events();
  }
}

TEST_F(AutonomousGateTest, AnOpaqueCommandIsJudgedByTheClassifier) {
  script({assessed(core::ClassifierOutcome::deny)});
  const auto outcome = run_gate("shell_exec", R"json({"command":"echo $(date)"})json");
  ASSERT_TRUE(is_handled(outcome));
  EXPECT_EQ(only_result_text(), "tool 'shell_exec' denied by autonomous classifier (explanation: \"judged\")");
  EXPECT_EQ(runner_->permissions.classifier_denials->get().current_denials, 1u);
}

TEST_F(AutonomousGateTest, ADecisionThatCannotBePersistedEndsTheTurnUnannounced) {
  script({assessed(core::ClassifierOutcome::allow)});
  app_->latch_durable_state_inconsistent();   // every history append now fails
  const auto outcome = run_gate("shell_exec", R"({"command":"touch build.stamp"})");
  const auto* ended = std::get_if<PermissionGateOutcome::TurnEnded>(&outcome.v);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.code, 2);
  EXPECT_TRUE(results_.empty()) << "the batch is not settled for a persistence failure";
  EXPECT_EQ(overlay_grants(), 0u);
  std::optional<std::string> message;
  bool announced = false;
  for (const auto& e : drain_events()) {
    if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) message = m->error.display();
    announced = announced || e.get_if<core::DaemonEvent::ClassifierDecision>() != nullptr;
  }
  EXPECT_FALSE(announced) << "a decision is announced only once it is stored";
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("failed to persist classifier decision: "), std::string::npos) << *message;
}

enum class Interruption { cancel, shutdown, monitor_switch };

class HeldClassifierTest : public AutonomousGateTest {
 protected:
  // Starts the gate on a command the classifier is consulted about, interrupts the held
  // classification, and returns the gate's outcome.
  PermissionGateOutcome interrupted(Interruption how) {
    held_ = std::make_shared<HeldClassifier>();
    runner_->permissions.classifier = held_;
    batch_ = {core::ContentBlock::ToolUse{"call-1", "shell_exec", testing::json(R"({"command":"touch a"})"), std::nullopt},
              core::ContentBlock::ToolUse{"call-2", "file_read", testing::json(R"({"path":"a"})"), std::nullopt}};
    auto handle = start_gate("shell_exec", R"({"command":"touch a"})");
    runtime_.block_on(held_->wait_started());
    switch (how) {
      case Interruption::cancel: cancel_->send_modify([](std::uint64_t& v) { ++v; }); break;
      case Interruption::shutdown: app_->events.shutdown_sender->send_replace(true); break;
      case Interruption::monitor_switch: switch_monitor({core::PermissionMonitor::Bypass{}}); break;
    }
    auto outcome = join(handle);
    EXPECT_TRUE(eventually([&] { return held_->dropped() == 1; })) << "the classification was dropped unfinished";
    return outcome;
  }
  std::shared_ptr<HeldClassifier> held_;
};

TEST_F(HeldClassifierTest, ACancellationSettlesTheWholeBatch) {
  const auto outcome = interrupted(Interruption::cancel);
  const auto* ended = std::get_if<PermissionGateOutcome::TurnEnded>(&outcome.v);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.code, 2);
  ASSERT_EQ(results_.size(), 2u);
  for (const auto& r : results_) EXPECT_EQ(result_text(r), "tool execution cancelled by user");
  std::optional<core::Message::ToolResult> persisted;
  for (const auto& m : on_disk())
    if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value)) persisted = *r;
  ASSERT_TRUE(persisted);
  EXPECT_EQ(persisted->results.size(), 2u);
}

TEST_F(HeldClassifierTest, AShutdownEndsTheTurnWithItsModelError) {
  const auto outcome = interrupted(Interruption::shutdown);
  const auto* ended = std::get_if<PermissionGateOutcome::TurnEnded>(&outcome.v);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end.code, 2);
  std::optional<std::string> message;
  for (const auto& e : drain_events())
    if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) message = m->error.display();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("daemon shutting down"), std::string::npos) << *message;
}

TEST_F(HeldClassifierTest, AMonitorSwitchDropsTheClassificationAndRestarts) {
  const auto outcome = interrupted(Interruption::monitor_switch);
  EXPECT_TRUE(is_proceed(outcome)) << "bypass lets the call run after the restart";
  EXPECT_TRUE(results_.empty());
}

TEST_F(AutonomousGateTest, ATurnEndsWhenTheClassifierRouteCannotBeResolved) {
  set_monitor({core::PermissionMonitor::Autonomous{
      core::ClassifierModelSelection{core::UnknownClassifierRef{"nowhere"}}, std::nullopt, 3}});
  batch_ = {core::ContentBlock::ToolUse{"call-1", "shell_exec", testing::json(R"({"command":"touch a"})"), std::nullopt}};
  const auto outcome = run_gate("shell_exec", R"({"command":"touch a"})");
  const auto* ended = std::get_if<PermissionGateOutcome::TurnEnded>(&outcome.v);
  ASSERT_TRUE(ended);
  EXPECT_EQ(results_.size(), 1u) << "the batch was settled first";
  std::optional<core::ProviderError> error;
  for (const auto& e : drain_events())
    if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) error = m->error;
  ASSERT_TRUE(error);
  const auto* other = std::get_if<core::ProviderError::Other>(&error->v);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->code, "classifier_resolution_failed");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
