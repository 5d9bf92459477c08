// One native compaction attempt over a real application state and its durable log, with a
// provider whose native compaction each test scripts: what is appended when the boundary is
// installed, the declines, the provider failures and their retries, cancellation before an
// attempt and during one, the deadline on a manual clock, and the staged carriers.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "compaction_core/test_messages.hpp"
#include "daemon/compaction/orchestrator/native_io.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/state/app_state_test_support.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::compaction {
// Named: the test files of this module share their unity units.
namespace native_io_testing {

using R = core::FailureReason;
using Outcome = NativeAttemptOutcome;

struct Answer {
  enum class Kind { item, error, hang };
  Kind kind = Kind::item;
  core::ProviderError error;
};

providers::NativeCompactionResult compaction_item() {
  auto opaque = core::NativeOpaqueItemV1::make(
      boost::json::object{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "opaque"}});
  providers::NativeCompactionResult out;
  out.continuation = *core::NativeContinuationV1::make({}, *opaque);
  out.usage = core::NativeCompactionUsageV1{900, 120, 300};
  return out;
}

class NativeProvider final : public providers::Provider {
 public:
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(
      std::shared_ptr<const providers::TurnRequest>) override {
    co_return std::unexpected(core::ProviderError{core::ProviderError::Canceled{}});
  }
  rt::Task<std::expected<providers::NativeCompactionResult, core::ProviderError>> native_compact(
      providers::NativeCompactionRequest request) override {
    requests_.with([&](auto& all) { all.push_back(request); });
    Answer answer = answers_.with([](std::deque<Answer>& queue) {
      if (queue.empty()) return Answer{};
      Answer next = std::move(queue.front());
      queue.pop_front();
      return next;
    });
    if (answer.kind == Answer::Kind::hang) co_await never_.notified().wait();
    if (answer.kind == Answer::Kind::error) co_return std::unexpected(std::move(answer.error));
    co_return compaction_item();
  }
  void script(std::vector<Answer> answers) {
    answers_.with([&](std::deque<Answer>& queue) { queue.assign(answers.begin(), answers.end()); });
  }
  std::vector<providers::NativeCompactionRequest> requests() const { return requests_.get(); }

 private:
  rt::Locked<std::deque<Answer>> answers_;
  rt::Locked<std::vector<providers::NativeCompactionRequest>> requests_;
  rt::Notify never_;
};

using compaction_core::test::user;
core::Message assistant(std::string text) { return compaction_core::test::answer(std::move(text)); }

core::NativeCompatibilityV1 eligibility() {
  core::NativeCompatibilityV1 out;
  out.catalog_name = "codex";
  out.endpoint = "https://chatgpt.example/backend-api/codex";
  out.wire_model = "gpt-5.6-sol";
  out.context_window = 372000;
  out.protocol = "responses_trigger_v1";
  out.credential_scope_fingerprint = std::string(64, 'a');
  return out;
}

core::ProviderError retryable() {
  return core::ProviderError{core::ProviderError::Transport{"reset", core::TransportKind::stream_interrupted, std::nullopt}};
}

class NativeAttempt : public ::testing::Test {
 protected:
  NativeAttempt() {
    state::AppStateArgs args = state::args_for(tmp_.path() / "project", tmp_.path() / "sessions");
    model_.name = "sol";
    model_.provider = "codex";
    model_.provider_name = "gpt-5.6-sol";
    model_.context_window = 372000;
    args.config.config.models["sol"] = model_;
    args.providers["codex"] = provider_;
    std::filesystem::create_directories(tmp_.path() / "project");
    made_ = state::make(std::move(args));
    app_ = made_.state;
    subject_ = CompactionSubject::main_session(app_, {});
  }
  void seed(std::vector<core::Message> messages) {
    history::HistoryTx tx = history::HistoryTx::for_state(app_);
    ASSERT_TRUE(runtime_.block_on(tx.append(std::move(messages))));
  }
  std::vector<core::Message> messages() const {
    return app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.messages(); });
  }
  NativeAttemptInputs inputs() {
    NativeAttemptInputs in;
    in.eligibility = eligibility();
    in.compaction_id = core::CompactionId::new_v7();
    in.model = ModelSnapshot{model_, std::nullopt};
    in.provider = provider_;
    in.max_retries = 2;
    return in;
  }
  Outcome attempt(NativeAttemptInputs in, rt::Clock* clock = nullptr) {
    return runtime_.block_on(try_native_compaction(std::move(in), subject_, &cancel_, &shutdown_.second, clock));
  }
  static std::string failure(const Outcome& outcome) {
    const auto* not_installed = std::get_if<Outcome::NotInstalled>(&outcome.v);
    if (!not_installed) return "<not a failure>";
    return rl::to_json(not_installed->reason);
  }

  base::TempDir tmp_;
  rt::Runtime runtime_{{.worker_threads = 2}};
  config::ModelConfig model_;
  std::shared_ptr<NativeProvider> provider_ = std::make_shared<NativeProvider>();
  state::Made made_;
  std::shared_ptr<state::AppState> app_;
  std::shared_ptr<const CompactionSubject> subject_;
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> cancel_channel_ =
      rt::watch::channel<std::uint64_t>(0);
  CancelWatch cancel_{cancel_channel_.second};
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown_ = rt::watch::channel<bool>(false);
};

TEST_F(NativeAttempt, AnInstalledBoundaryIsAppendedWithItsPayloadAndASecondOneIsDeclined) {
  seed({user("first prompt"), assistant("first answer")});
  NativeAttemptInputs in = inputs();
  in.todos = {core::TodoSnapshot{1, "write it", "", core::TodoStatus::in_progress, {}, {}}};
  in.post_boundary_payload = {core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, "k", rl::Json(true)}}};
  const Outcome outcome = attempt(in);
  const auto* installed = std::get_if<Outcome::Installed>(&outcome.v);
  ASSERT_NE(installed, nullptr) << failure(outcome);
  EXPECT_EQ(installed->todos_count, 1u);
  EXPECT_EQ(installed->usage, (core::NativeCompactionUsageV1{900, 120, 300}));

  const std::vector<core::Message> after = messages();
  ASSERT_EQ(after.size(), 4u);
  const auto* boundary = std::get_if<core::Message::NativeCompactionBoundaryV1>(&after[2].value);
  ASSERT_NE(boundary, nullptr);
  EXPECT_EQ(boundary->boundary.compatibility, eligibility());
  EXPECT_TRUE(std::holds_alternative<core::Message::StateUpdate>(after[3].value));
  EXPECT_TRUE(app_->session.session_state.with([](const core::DurableSessionState& s) { return s.session_scratch.contains("k"); }))
      << "applied once the log holds it";

  const std::vector<providers::NativeCompactionRequest> sent = provider_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].request.instructions->ends_with(kNativeSystemPromptSuffix));
  EXPECT_EQ(sent[0].native_compaction_context, rl::to_value(eligibility()));
  EXPECT_EQ(sent[0].request.native_compaction_context, rl::to_value(eligibility()));
  ASSERT_TRUE(sent[0].request.turn_identity && sent[0].request.turn_identity->one_shot);

  // The todo carrier the manifest records.
  const std::string manifest = rl::to_json(boundary->boundary.carriers);
  EXPECT_NE(manifest.find("- [InProgress] write it (id=1)"), std::string::npos) << manifest;

  // The boundary is newer than any clear: nothing measured it yet.
  const Outcome again = attempt(inputs());
  EXPECT_EQ(failure(again), rl::to_json(R{R::InternalError{"existing native context window is unmeasured"}}));
  EXPECT_EQ(provider_->requests().size(), 1u);
  EXPECT_EQ(messages().size(), 4u);
}

TEST_F(NativeAttempt, ProviderFailuresRetryOnlyWhatMayBeRetried) {
  seed({user("first prompt"), assistant("first answer")});
  struct Row {
    const char* name;
    std::vector<Answer> answers;
    std::size_t calls;
    bool installed;
  };
  const core::ProviderError too_large{core::ProviderError::ContextTooLarge{}};
  const core::ProviderError other{core::ProviderError::Other{"bad_request", "no"}};
  const std::vector<Row> rows = {
      {"retryable until the attempts run out", {{Answer::Kind::error, retryable()}, {Answer::Kind::error, retryable()},
                                                {Answer::Kind::error, retryable()}}, 3, false},
      {"context too large is final", {{Answer::Kind::error, too_large}}, 1, false},
      {"a non-retryable error is final", {{Answer::Kind::error, other}}, 1, false},
      {"retryable, then an item", {{Answer::Kind::error, retryable()}, {}}, 2, true},
  };
  std::size_t before = 0;
  for (const Row& row : rows) {
    provider_->script(row.answers);
    const Outcome outcome = attempt(inputs());
    EXPECT_EQ(provider_->requests().size() - before, row.calls) << row.name;
    before = provider_->requests().size();
    EXPECT_EQ(std::holds_alternative<Outcome::Installed>(outcome.v), row.installed) << row.name << failure(outcome);
    if (!row.installed) {
      EXPECT_NE(failure(outcome).find("provider_error"), std::string::npos) << row.name << failure(outcome);
    }
  }
}

TEST_F(NativeAttempt, CancellationBeforeAnAttemptAppendsNothingAndShutdownWins) {
  seed({user("first prompt"), assistant("first answer")});
  (void)cancel_channel_.first.send(1);
  const Outcome user_cancelled = attempt(inputs());
  ASSERT_TRUE(std::holds_alternative<Outcome::Cancelled>(user_cancelled.v));
  EXPECT_EQ(std::get<Outcome::Cancelled>(user_cancelled.v).reason, core::CancellationReason::user_cancelled);
  (void)shutdown_.first.send(true);
  const Outcome both = attempt(inputs());
  ASSERT_TRUE(std::holds_alternative<Outcome::Cancelled>(both.v));
  EXPECT_EQ(std::get<Outcome::Cancelled>(both.v).reason, core::CancellationReason::shutdown);
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(NativeAttempt, AHangingCallEndsAtTheDeadlineAndACancelDuringItEndsTheAttempt) {
  seed({user("first prompt"), assistant("first answer")});
  rt::ManualClock clock;
  provider_->script({{Answer::Kind::hang, {}}});
  auto running = rt::spawn(runtime_, try_native_compaction(inputs(), subject_, &cancel_, &shutdown_.second, &clock));
  while (!clock.advance_to_next_timer()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto joined = runtime_.block_on(running.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(failure(*joined), rl::to_json(R{R::ProviderError{"native compaction deadline exceeded"}}));

  provider_->script({{Answer::Kind::hang, {}}});
  auto cancelled = rt::spawn(runtime_, try_native_compaction(inputs(), subject_, &cancel_, &shutdown_.second, &clock));
  while (provider_->requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)cancel_channel_.first.send(2);
  const auto ended = runtime_.block_on(cancelled.join());
  ASSERT_TRUE(ended);
  ASSERT_TRUE(std::holds_alternative<Outcome::Cancelled>(ended->v));
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(NativeAttempt, AHistoryOverTheWholeWindowAfterTrimmingIsLeftToTheSummary) {
  model_.context_window = 2000;
  seed({user(std::string(40000, 'x')), assistant("first answer")});
  NativeAttemptInputs in = inputs();
  in.model.model = model_;
  const Outcome outcome = attempt(in);
  EXPECT_EQ(failure(outcome),
            rl::to_json(R{R::ProviderError{"native input exceeds full context window after best-effort tool-output trimming"}}));
  EXPECT_TRUE(provider_->requests().empty());
}

TEST_F(NativeAttempt, StagedCarriersFollowTheReasonTheTodosAndTheFiles) {
  const core::CompactionId id = core::CompactionId::new_v7();
  auto kinds = [](const auto& carriers) {
    std::vector<std::string> out;
    for (const auto& [kind, json] : *carriers) out.push_back(kind);
    return out;
  };
  auto body = [](const auto& carriers, std::size_t i) {
    return std::string(carriers->at(i).second.as_object().at("reminder").as_object().at("body").as_string());
  };
  EXPECT_TRUE(native_staged_carriers(*subject_, id, core::CompactionReason::manual, std::nullopt, {}, {})->empty());
  const std::string fixed =
      "Automatic context compaction occurred. Continue working on the current task seamlessly without acknowledging the "
      "compaction.";
  auto noted = native_staged_carriers(*subject_, id, core::CompactionReason::agent_requested, "next: tests", {}, {});
  ASSERT_TRUE(noted);
  EXPECT_EQ(kinds(noted), std::vector<std::string>{"compaction_continuation"});
  EXPECT_EQ(body(noted, 0), fixed + "\n\nnext: tests");
  EXPECT_EQ(body(native_staged_carriers(*subject_, id, core::CompactionReason::agent_requested, std::nullopt, {}, {}), 0),
            fixed);

  std::vector<core::TodoSnapshot> done;
  for (std::uint64_t i = 0; i < 12; ++i) done.push_back(core::TodoSnapshot{i, "t", "", core::TodoStatus::done, {}, {}});
  const std::vector<core::IncludedFileEntry> files = {{"/p/a.txt", "A", 1}, {"/p/b.txt", "B", 1}};
  auto staged = native_staged_carriers(*subject_, id, core::CompactionReason::manual, std::nullopt, done, files);
  ASSERT_TRUE(staged);
  EXPECT_EQ(kinds(staged), (std::vector<std::string>{"todos", "included_file", "included_file"}));
  EXPECT_NE(body(staged, 0).find("- 2 completed task(s) omitted. Use the todo_list tool to retrieve done items.\n"),
            std::string::npos)
      << body(staged, 0);
  EXPECT_EQ(body(staged, 1), "/p/a.txt\n\nA");
  EXPECT_TRUE(body(staged, 2).starts_with("/p/b.txt\n\n"));
}

}  // namespace native_io_testing
}  // namespace ow::daemon::compaction
