#include "daemon/tools/question_coordinator.hpp"

#include <utility>
#include <variant>

#include "base/json_schema/json_text.hpp"
#include "base/log/log.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "rt/select.hpp"

namespace ow::daemon::tools {

namespace {

using Outcome = core::AskUserQuestionOutcome;
using CancelBranch = write_authorization::TurnWriteAuthorizationAdapter::CancelBranch;
using ShutdownBranch = write_authorization::TurnWriteAuthorizationAdapter::ShutdownBranch;

Outcome unavailable(std::string message) {
  return Outcome{std::expected<core::ToolOutput, core::ToolError>(
      std::unexpect, core::ToolError{core::ToolError::Unavailable{std::move(message)}})};
}

}  // namespace

AskUserQuestionCoordinatorImpl::AskUserQuestionCoordinatorImpl(QuestionCoordinatorParts parts)
    : parts_(std::move(parts)), cancel_baseline_(parts_.cancel_counter.borrow()) {}

rt::Task<Outcome> AskUserQuestionCoordinatorImpl::ask_user_question(
    std::shared_ptr<const core::AskUserQuestionPayload> payload) {
  return run(shared_from_this(), std::move(payload));
}

rt::Task<Outcome> AskUserQuestionCoordinatorImpl::run(std::shared_ptr<const AskUserQuestionCoordinatorImpl> self,
                                                      std::shared_ptr<const core::AskUserQuestionPayload> payload) {
  const QuestionCoordinatorParts& parts = self->parts_;
  const auto id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();

  core::DaemonEvent::AskUserQuestion question;
  question.prompt_id = parts.prompt_id;
  question.interrogative_id = id;
  question.payload = rl::Box<core::AskUserQuestionPayload>(*payload);
  core::DaemonEvent event(std::move(question));
  core::DaemonEvent registered = event;
  parts.events.stamp(registered);
  interrogatives::register_and_announce_interrogative(parts.interrogatives, id, std::move(responder),
                                                      std::move(registered), parts.hooks);
  std::optional<interrogatives::PendingInterrogativeGuard> guard;
  guard.emplace(parts.interrogatives, id, parts.hooks);

  if (parts.sync_publisher) {
    core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeRegistered{
        id.to_string(), std::string(interrogatives::kAskUserQuestionLabel), std::nullopt}};
    auto published = co_await parts.sync_publisher->append(std::move(record));
    if (!published) {
      guard.reset();
      OW_LOG_WARN(kQuestionTarget, "ask_user_question sync publication failed", {"error", published.error().display()});
      co_return unavailable("ask_user_question synchronization unavailable");
    }
  }

  auto sent = co_await parts.events.send(std::move(event));
  if (!sent) {
    guard.reset();
    OW_LOG_WARN(kQuestionTarget, "ask_user_question interrogative dispatch failed",
                {"error", std::string("event channel closed")});
    co_return unavailable("ask_user_question response channel closed");
  }

  // Per-call copies: each wait watches through its own receivers.
  rt::watch::Receiver<bool> shutdown = parts.shutdown;
  rt::watch::Receiver<std::uint64_t> cancel = parts.cancel_counter;
  const ShutdownBranch shutdown_branch{&shutdown};
  const CancelBranch cancel_branch{&cancel, self->cancel_baseline_};
  auto answer_branch = answer_rx.on_recv();
  auto won = co_await rt::select_biased(shutdown_branch, cancel_branch, answer_branch);
  guard.reset();
  if (won.index() == 0) co_return unavailable("daemon is shutting down");
  if (won.index() == 1) co_return unavailable("turn was cancelled");

  auto answer = std::get<2>(std::move(won));
  if (!answer || std::holds_alternative<core::InterrogativeResponse::Cancel>(answer->v)) {
    if (parts.terminal_action) parts.terminal_action->set(core::ToolTerminalAction{core::ToolTerminalAction::Cancel{}});
    co_return Outcome{core::ToolOutput::error(std::string(kUserCancelledText))};
  }
  if (const auto* replies = std::get_if<core::InterrogativeResponse::AskUserQuestionAnswers>(&answer->v)) {
    const auto result = core::ask_user_question_result(*payload, replies->answers);
    co_return Outcome{core::ToolOutput::success(json_schema::to_compact_json(result))};
  }
  co_return Outcome{core::ToolOutput::error(std::string(kInvalidResponseKindText))};
}

std::shared_ptr<core::AskUserQuestionCoordinator> question_coordinator_for_call(QuestionCoordinatorParts parts) {
  return std::make_shared<AskUserQuestionCoordinatorImpl>(std::move(parts));
}

}  // namespace ow::daemon::tools
