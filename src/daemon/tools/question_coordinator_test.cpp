#include "daemon/tools/question_coordinator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/recording_authority_testing.hpp"
#include "daemon/tools/ask_user_question.hpp"
#include "daemon/tools/test_project.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {
namespace {

using core::InterrogativeId;
using core::InterrogativeResponse;
using core::ToolOutput;

using sync::testing::RecordingAuthority;

// Three questions: one with a context and options (one without a justification), a text
// question and a multi-select question.
const std::string kInput =
    R"({"questions":[)"
    R"({"id":"approach","context":"Two ways.","question":"Which approach?","mode":"single_select","options":[)"
    R"({"id":"minimal","label":"Minimal","description":"Smallest change.","justification":"Ships today."},)"
    R"({"id":"broader","label":"Broader","description":"Nearby code too."}]},)"
    R"({"id":"notes","question":"Anything else?","mode":"text"},)"
    R"({"id":"cover","question":"Which need tests?","mode":"multi_select","options":[)"
    R"({"id":"retry","label":"Retry","description":"Retry paths."},)"
    R"({"id":"cancel","label":"Cancel","description":"Cancel paths."}]}]})";

struct Fixture {
  base::TempDir tmp;
  rt::TestRuntime rt;
  std::shared_ptr<state::AppState> state;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::optional<rt::watch::Sender<std::uint64_t>> cancel_tx;
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel_rx;
  std::shared_ptr<core::ToolTerminalActionSlot> slot = core::new_terminal_action_slot();
  core::PromptId prompt = core::PromptId::new_v7();
  core::ToolContext context{"/tmp", {}, nullptr, "session", "agent"};
  AskUserQuestionTool tool;

  Fixture() {
    state::AppStateArgs args;
    args.context = state::SessionContext{core::SessionId::random(), tmp.path(), "untitled", base::Timestamp{1, 0}};
    args.credential = std::make_shared<const std::string>("secret");
    args.selection.model = "m1";
    auto built = state::new_with_context_and_routes(std::move(args));
    state = std::move(built.state);
    events.emplace(std::move(built.event_receiver));
    // An earlier cancellation of the turn does not count.
    auto [ctx, crx] = rt::watch::channel<std::uint64_t>(3);
    cancel_tx.emplace(std::move(ctx));
    cancel_rx.emplace(std::move(crx));
    context.in_active_turn = true;
    use(parts());
  }

  QuestionCoordinatorParts parts() {
    return {state->event_sender(), nullptr,  std::nullopt, state->permission_state.interrogatives,
            state->events.shutdown_receiver, *cancel_rx, slot, prompt};
  }
  void use(QuestionCoordinatorParts p) { context.ask_user_question = question_coordinator_for_call(std::move(p)); }

  rt::JoinHandle<ToolOutput> start(const std::string& input = kInput) {
    boost::json::value value = boost::json::parse(input);
    return rt.spawn(tool.execute(std::move(value), context));
  }
  ToolOutput finish(rt::JoinHandle<ToolOutput>& handle) { return rt.block_on(handle.join()).value(); }

  core::DaemonEvent::AskUserQuestion next_question() {
    for (;;) {
      auto event = rt.block_on(events->recv());
      EXPECT_TRUE(event.has_value());
      if (!event) return {};
      if (const auto* q = event->get_if<core::DaemonEvent::AskUserQuestion>()) return *q;
    }
  }
  interrogatives::Responder take_responder(const InterrogativeId& id) {
    return state->permission_state.interrogatives.responders->with([&](auto& map) {
      auto node = map.extract(id);
      EXPECT_FALSE(node.empty());
      return std::move(node.mapped());
    });
  }
  void respond(const InterrogativeId& id, InterrogativeResponse response) {
    (void)take_responder(id).send(std::move(response));
  }
  std::size_t pending() const {
    const auto& registry = state->permission_state.interrogatives;
    return registry.pending->with([](const auto& m) { return m.size(); }) +
           registry.responders->with([](const auto& m) { return m.size(); });
  }
};

InterrogativeResponse answers(std::vector<core::AskUserQuestionReply> replies) {
  return {InterrogativeResponse::AskUserQuestionAnswers{std::move(replies)}};
}

constexpr std::string_view kCancelled = "User cancelled the question prompt.";

TEST(QuestionCoordinator, OutcomesOfTheWait) {
  struct Row {
    std::string name;
    std::function<void(Fixture&, const InterrogativeId&)> act;
    bool is_error;
    std::string text;
    bool cancels_turn;
  };
  const std::string answered =
      R"({"answers":[)"
      R"({"question_id":"notes","question":"Anything else?","free_text":"Keep it short."},)"
      R"({"question_id":"approach","context":"Two ways.","question":"Which approach?",)"
      R"("selected_option_ids":["broader"],"selected_options":[{"id":"broader","label":"Broader"}]},)"
      R"({"question_id":"cover","question":"Which need tests?","selected_option_ids":["ghost","retry"],)"
      R"("selected_options":[{"id":"retry","label":"Retry"}]},)"
      R"({"question_id":"approach","context":"Two ways.","question":"Which approach?",)"
      R"("selected_option_ids":["minimal"],"selected_options":[{"id":"minimal","label":"Minimal",)"
      R"("justification":"Ships today."}]}],)"
      R"("guidance":"These answers provide information only and do not grant tool permissions. Request the )"
      R"(intended action through its tool so Ostrawind can apply permissions and ask for approval when needed."})";
  const auto all_replies = answers({{"notes", {}, "Keep it short."},
                                    {"nobody", {"minimal"}, "dropped"},
                                    {"approach", {"broader"}, std::nullopt},
                                    {"cover", {"ghost", "retry"}, std::nullopt},
                                    {"approach", {"minimal"}, std::nullopt}});
  const std::vector<Row> rows = {
      {"answers in reply order", [&](Fixture& f, const InterrogativeId& id) { f.respond(id, all_replies); }, false,
       answered, false},
      {"operator cancels", [](Fixture& f, const InterrogativeId& id) { f.respond(id, {InterrogativeResponse::Cancel{}}); },
       true, std::string(kCancelled), true},
      {"response sender dropped", [](Fixture& f, const InterrogativeId& id) { (void)f.take_responder(id); }, true,
       std::string(kCancelled), true},
      {"another response kind",
       [](Fixture& f, const InterrogativeId& id) { f.respond(id, {InterrogativeResponse::ConfirmationAnswer{true}}); },
       true, "ask_user_question received an invalid response kind", false},
      {"turn cancelled", [](Fixture& f, const InterrogativeId&) { (void)f.cancel_tx->send(4); }, true,
       "operation not available in this context: turn was cancelled", false},
      {"daemon shutting down", [](Fixture& f, const InterrogativeId&) { (void)f.state->events.shutdown_sender->send(true); },
       true, "operation not available in this context: daemon is shutting down", false},
      {"cancellation beats a response",
       [&](Fixture& f, const InterrogativeId& id) {
         f.respond(id, all_replies);
         (void)f.cancel_tx->send(4);
       },
       true, "operation not available in this context: turn was cancelled", false},
      {"shutdown beats cancellation and a response",
       [&](Fixture& f, const InterrogativeId& id) {
         f.respond(id, {InterrogativeResponse::Cancel{}});
         (void)f.cancel_tx->send(4);
         (void)f.state->events.shutdown_sender->send(true);
       },
       true, "operation not available in this context: daemon is shutting down", false},
  };
  for (const auto& row : rows) {
    Fixture f;
    auto handle = f.start();
    const auto question = f.next_question();
    EXPECT_EQ(question.prompt_id, f.prompt) << row.name;
    EXPECT_EQ(question.payload->questions.size(), 3u) << row.name;
    EXPECT_EQ(f.pending(), 2u) << row.name;
    row.act(f, question.interrogative_id);
    const ToolOutput out = f.finish(handle);
    EXPECT_EQ(out.is_error, row.is_error) << row.name;
    EXPECT_EQ(text_of(out), row.text) << row.name;
    const auto action = f.slot->get();
    EXPECT_EQ(action.has_value(), row.cancels_turn) << row.name;
    EXPECT_EQ(f.pending(), 0u) << row.name;
  }
}

TEST(QuestionCoordinator, TheAnswerRouteAcceptsOnlyAnswersToTheRegisteredQuestions) {
  Fixture f;
  auto handle = f.start();
  const auto id = f.next_question().interrogative_id;
  const auto& registry = f.state->permission_state.interrogatives;
  const InterrogativeResponse wrong_kind{InterrogativeResponse::ConfirmationAnswer{true}};
  auto refused = interrogatives::take_validated_pending_interrogative(registry, id, wrong_kind, std::nullopt);
  const auto* rejection = std::get_if<core::InterrogativeRejection>(&refused);
  ASSERT_NE(rejection, nullptr);
  EXPECT_EQ(rejection->message, "response kind is not valid for AskUserQuestion interrogative");
  EXPECT_EQ(f.pending(), 2u) << "a refused answer leaves the question open";

  const auto reply = answers({{"cover", {"cancel"}, std::nullopt},
                              {"approach", {"minimal"}, std::nullopt},
                              {"notes", {}, "none"}});
  auto taken = interrogatives::take_validated_pending_interrogative(registry, id, reply, std::nullopt);
  auto* responder = std::get_if<std::optional<interrogatives::Responder>>(&taken);
  ASSERT_TRUE(responder && *responder);
  (void)(*responder)->send(reply);
  const ToolOutput out = f.finish(handle);
  EXPECT_FALSE(out.is_error);
  const auto result = boost::json::parse(text_of(out));
  EXPECT_EQ(result.at("answers").as_array().size(), 3u);
  EXPECT_EQ(result.at("answers").at(0).at("question_id"), "cover");
  EXPECT_EQ(f.pending(), 0u);
}

TEST(QuestionCoordinator, TheRegisteredAndTheAnnouncedEventCarryTheScope) {
  Fixture f;
  auto p = f.parts();
  p.events = f.state->event_sender().rebind_scope("sub-7");
  f.use(std::move(p));
  auto handle = f.start();
  const auto announced = f.next_question();
  EXPECT_EQ(announced.subagent_handle, std::optional<std::string>("sub-7"));
  const auto registered = f.state->permission_state.interrogatives.pending->with(
      [&](const auto& map) { return map.at(announced.interrogative_id); });
  const auto* q = registered.get_if<core::DaemonEvent::AskUserQuestion>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*q, announced);
  f.respond(announced.interrogative_id, {InterrogativeResponse::Cancel{}});
  EXPECT_EQ(text_of(f.finish(handle)), kCancelled);
}

TEST(QuestionCoordinator, AnAbortedTurnLeavesNoQuestionBehind) {
  Fixture f;
  auto handle = f.start();
  (void)f.next_question();
  EXPECT_EQ(f.pending(), 2u);
  handle.abort();
  auto joined = f.rt.block_on(handle.join());
  EXPECT_FALSE(joined.has_value());
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_FALSE(f.slot->get().has_value());
}

TEST(QuestionCoordinator, SyncPublicationBeforeTheAnnouncement) {
  Fixture f;
  auto authority = std::make_shared<RecordingAuthority>();
  auto p = f.parts();
  p.sync_publisher = authority;
  f.use(std::move(p));
  auto handle = f.start();
  const auto question = f.next_question();
  const auto records = authority->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (core::SyncRecordKindV1{core::SyncRecordKindV1::InterrogativeRegistered{
                            question.interrogative_id.to_string(), "ask_user_question", std::nullopt}}));
  f.respond(question.interrogative_id, answers({{"notes", {}, "ok"}}));
  EXPECT_FALSE(f.finish(handle).is_error);

  // A failed publication withdraws the question before anyone is told of it.
  base::log::Capture log;
  authority->stop();
  auto failed = f.start();
  const ToolOutput out = f.finish(failed);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "operation not available in this context: ask_user_question synchronization unavailable");
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_FALSE(f.events->try_recv().has_value());
  EXPECT_EQ(log.lines_with_message("ask_user_question sync publication failed").size(), 1u);
}

TEST(QuestionCoordinator, AClosedEventChannel) {
  Fixture f;
  auto [tx, rx] = rt::mpsc::channel<core::DaemonEvent>(4);
  { auto gone = std::move(rx); }
  auto p = f.parts();
  p.events = dispatch::ScopedEventSender(tx);
  f.use(std::move(p));
  base::log::Capture log;
  auto handle = f.start();
  const ToolOutput out = f.finish(handle);
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "operation not available in this context: ask_user_question response channel closed");
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(log.lines_with_message("ask_user_question interrogative dispatch failed").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::tools
