#include "daemon/interrogatives/pending_interrogatives.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/json/serialize.hpp>

namespace ow::daemon::interrogatives {
namespace {

// Records fired hooks; dispatches nothing else.
class RecordingDispatcher final : public hooks::HookDispatcher {
 public:
  std::vector<std::pair<std::string, std::string>> fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view event, boost::json::value input, hooks::DispatchEnv) override {
    std::lock_guard lock(mutex_);
    fired_.emplace_back(std::string(event), boost::json::serialize(input));
  }
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string, boost::json::value, hooks::DispatchEnv) override {
    co_return std::vector<hooks::TypedHookRun>{};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> fired_;
};

core::InterrogativeId id_of(char c) {
  return *core::InterrogativeId::parse(std::string(8, c) + "-0000-7000-8000-000000000000");
}

core::DaemonEvent permission_event(const core::InterrogativeId& id, std::string question,
                                   std::optional<std::vector<core::PersistenceTarget>> targets = std::nullopt) {
  core::DaemonEvent::Interrogative i;
  i.interrogative_id = id;
  i.question = std::move(question);
  i.interrogative_type = core::InterrogativeType::permission;
  if (targets) {
    core::PermissionCandidateRuleContext rule;
    rule.keep_targets = *targets;
    i.permission_candidate_rule = rl::Box<core::PermissionCandidateRuleContext>(rule);
  }
  return core::DaemonEvent(rl::Box<core::DaemonEvent::Interrogative>(std::move(i)));
}

core::DaemonEvent ask_event(const core::InterrogativeId& id, core::AskUserQuestionMode mode) {
  core::AskUserQuestion q;
  q.id = "q1";
  q.question = "Which one?";
  q.mode = mode;
  q.options = {core::AskUserQuestionOption{"a", "A", "", std::nullopt}};
  core::DaemonEvent::AskUserQuestion ask;
  ask.interrogative_id = id;
  ask.payload = rl::Box<core::AskUserQuestionPayload>(core::AskUserQuestionPayload{{q}});
  ask.subagent_handle = "sub-1";
  return core::DaemonEvent(std::move(ask));
}

struct Fixture {
  InterrogativeRegistry registry;
  std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
  std::optional<InterrogativeHookContext> hooks{InterrogativeHookContext{"sess", {}, dispatcher}};

  rt::oneshot::Receiver<core::InterrogativeResponse> ask(const core::InterrogativeId& id, core::DaemonEvent event) {
    auto [tx, rx] = rt::oneshot::channel<core::InterrogativeResponse>();
    register_and_announce_interrogative(registry, id, std::move(tx), std::move(event), hooks);
    return std::move(rx);
  }
  std::size_t pending() const { return registry.pending->with([](const auto& m) { return m.size(); }); }
  std::size_t responders() const { return registry.responders->with([](const auto& m) { return m.size(); }); }
};

TEST(ClipSummary, CountsCharactersNotBytes) {
  EXPECT_EQ(clip_summary(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(clip_summary(std::string(250, 'x')), std::string(200, 'x') + "...");
  std::string umlauts;
  for (int i = 0; i < 201; ++i) umlauts += "\xC3\xA4";
  std::string kept;
  for (int i = 0; i < 200; ++i) kept += "\xC3\xA4";
  EXPECT_EQ(clip_summary(umlauts), kept + "...");
}

TEST(PendingInterrogatives, OpenHookGetsClippedQuestionAndCloseHookTheOutcome) {
  Fixture f;
  auto rx = f.ask(id_of('a'), permission_event(id_of('a'), std::string(250, 'q')));
  EXPECT_EQ(f.pending(), 1u);
  EXPECT_EQ(f.responders(), 1u);
  auto responder = remove_and_close_interrogative(f.registry, id_of('a'), CloseOutcome::aborted, f.hooks);
  EXPECT_TRUE(responder.has_value());
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_EQ(f.responders(), 0u);
  const auto fired = f.dispatcher->fired();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].first, "interrogative_wants_open");
  EXPECT_NE(fired[0].second.find("\"question\":\"" + std::string(200, 'q') + "...\""), std::string::npos);
  EXPECT_NE(fired[0].second.find("\"kind\":\"permission\""), std::string::npos);
  EXPECT_EQ(fired[1].first, "interrogative_has_closed");
  EXPECT_NE(fired[1].second.find("\"outcome\":\"aborted\""), std::string::npos);
}

TEST(PendingInterrogatives, AnsweringUnknownIdentifierChangesNothing) {
  Fixture f;
  auto rx = f.ask(id_of('a'), permission_event(id_of('a'), "q"));
  auto result = take_validated_pending_interrogative(f.registry, id_of('b'), {core::InterrogativeResponse::Cancel{}},
                                                     f.hooks);
  EXPECT_TRUE(std::holds_alternative<NotPending>(result));
  EXPECT_EQ(f.pending(), 1u);
  EXPECT_EQ(f.responders(), 1u);
  EXPECT_TRUE(std::holds_alternative<NotPending>(
      validate_pending_interrogative_replay(*f.registry.pending, id_of('b'), {core::InterrogativeResponse::Cancel{}})));
}

TEST(PendingInterrogatives, CancelClosesAskUserQuestionAsWithdrawn) {
  Fixture f;
  auto rx = f.ask(id_of('a'), ask_event(id_of('a'), core::AskUserQuestionMode::single_select));
  auto result = take_validated_pending_interrogative(f.registry, id_of('a'), {core::InterrogativeResponse::Cancel{}},
                                                     f.hooks);
  ASSERT_TRUE(std::holds_alternative<std::optional<Responder>>(result));
  EXPECT_TRUE(std::get<std::optional<Responder>>(result).has_value());
  const auto fired = f.dispatcher->fired();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_NE(fired[0].second.find("\"kind\":\"ask_user_question\""), std::string::npos);
  EXPECT_NE(fired[0].second.find("\"question\":\"Which one?\""), std::string::npos);
  EXPECT_NE(fired[1].second.find("\"outcome\":\"withdrawn\""), std::string::npos);
  EXPECT_NE(fired[1].second.find("\"subagent_handle\":\"sub-1\""), std::string::npos);
}

TEST(PendingInterrogatives, RejectedAnswerLeavesQuestionOpenForACorrectedOne) {
  struct Row {
    std::string name;
    core::DaemonEvent event;
    core::InterrogativeResponse wrong;
    std::string message;
    core::InterrogativeResponse right;
  };
  using R = core::InterrogativeResponse;
  const auto id = id_of('c');
  const std::vector<Row> rows = {
      {"two answers for one question", ask_event(id, core::AskUserQuestionMode::single_select),
       {R::AskUserQuestionAnswers{{{"q1", {}, std::nullopt}, {"q1", {}, std::nullopt}}}},
       "answer_count_mismatch: expected 1 answers, received 2",
       // A single-select answer with neither option nor text is valid.
       {R::AskUserQuestionAnswers{{{"q1", {}, std::nullopt}}}}},
      {"target not offered", permission_event(id, "q", std::vector{core::PersistenceTarget::project}),
       {R::PermissionAnswer{true, core::PersistenceTarget::session}},
       "permission_answer_persistence_target_not_allowed: target Session was not offered for this permission",
       {R::PermissionAnswer{true, core::PersistenceTarget::project}}},
      {"wrong kind", permission_event(id, "q"), {R::ConfirmationAnswer{true}},
       "response kind is not valid for Permission interrogative", {R::PermissionAnswer{false, std::nullopt}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    auto rx = f.ask(id, row.event);
    auto replay = validate_pending_interrogative_replay(*f.registry.pending, id, row.wrong);
    ASSERT_TRUE(std::holds_alternative<core::InterrogativeRejection>(replay));
    auto first = take_validated_pending_interrogative(f.registry, id, row.wrong, f.hooks);
    ASSERT_TRUE(std::holds_alternative<core::InterrogativeRejection>(first));
    EXPECT_EQ(std::get<core::InterrogativeRejection>(first).code, "invalid_response_kind");
    EXPECT_EQ(std::get<core::InterrogativeRejection>(first).message, row.message);
    EXPECT_EQ(f.pending(), 1u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        validate_pending_interrogative_replay(*f.registry.pending, id, row.right)));
    auto second = take_validated_pending_interrogative(f.registry, id, row.right, f.hooks);
    ASSERT_TRUE(std::holds_alternative<std::optional<Responder>>(second));
    EXPECT_EQ(f.pending(), 0u);
    EXPECT_NE(f.dispatcher->fired().back().second.find("\"outcome\":\"answered\""), std::string::npos);
  }
}

TEST(PendingInterrogatives, OpaqueShellApprovalCannotPersist) {
  Fixture f;
  const auto id = id_of('d');
  auto event = permission_event(id, "run?", std::vector{core::PersistenceTarget::session});
  core::PermissionToolCallContext call{"t1", "shell_exec", boost::json::object{{"command", "eval \"$X\""}}};
  event.get_if<core::DaemonEvent::Interrogative>()->permission_tool_call = rl::Box<core::PermissionToolCallContext>(call);
  auto rx = f.ask(id, event);
  auto r = validate_interrogative_response(event, {core::InterrogativeResponse::PermissionAnswer{true, core::PersistenceTarget::session}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "opaque_shell_permission_cannot_persist: opaque shell command approvals must be one-shot");
  EXPECT_TRUE(validate_interrogative_response(event, {core::InterrogativeResponse::PermissionAnswer{true, std::nullopt}}));
}

TEST(PendingInterrogatives, ReRegisteringAnIdentifierReplacesTheEntry) {
  Fixture f;
  const auto id = id_of('e');
  auto first = f.ask(id, permission_event(id, "one"));
  auto second = f.ask(id, permission_event(id, "two"));
  EXPECT_EQ(f.pending(), 1u);
  const auto question = f.registry.pending->with(
      [&](const auto& m) { return m.at(id).template get_if<core::DaemonEvent::Interrogative>()->question; });
  EXPECT_EQ(question, "two");
  // The first asker's channel closed with its responder.
  EXPECT_EQ(first.try_recv().error(), rt::oneshot::TryRecvError::closed);
}

}  // namespace
}  // namespace ow::daemon::interrogatives
