// The question coordinator behind ask_user_question: opens the questions as a pending
// interrogative, announces them, and waits for the operator's answer, a cancel, the turn's
// cancellation or the daemon's shutdown, in that order of priority on every wake-up. The
// question is removed and closed however the wait ends, abandonment included. There is no
// time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/event/daemon_event.hpp"
#include "core/tool/ask_user_question_outcome.hpp"
#include "core/tool/terminal_action.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/sync/sync_authority.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::tools {

inline constexpr std::string_view kQuestionTarget = "ostrawind_daemon::tools::ask_user_question";
inline constexpr std::string_view kUserCancelledText = "User cancelled the question prompt.";
inline constexpr std::string_view kInvalidResponseKindText = "ask_user_question received an invalid response kind";

// Everything one call shares with its running turn.
struct QuestionCoordinatorParts {
  dispatch::ScopedEventSender events;
  // Publishes the question's registration to clients that follow the sync stream; optional.
  std::shared_ptr<sync::SyncAuthority> sync_publisher;
  std::optional<interrogatives::InterrogativeHookContext> hooks;
  interrogatives::InterrogativeRegistry interrogatives;
  rt::watch::Receiver<bool> shutdown;
  // The turn's cancellation counter; a value above the one read at construction cancels.
  rt::watch::Receiver<std::uint64_t> cancel_counter;
  std::shared_ptr<core::ToolTerminalActionSlot> terminal_action;
  core::PromptId prompt_id;
};

class AskUserQuestionCoordinatorImpl final : public core::AskUserQuestionCoordinator,
                                             public std::enable_shared_from_this<AskUserQuestionCoordinatorImpl> {
 public:
  explicit AskUserQuestionCoordinatorImpl(QuestionCoordinatorParts parts);

  rt::Task<core::AskUserQuestionOutcome> ask_user_question(
      std::shared_ptr<const core::AskUserQuestionPayload> payload) override;

 private:
  static rt::Task<core::AskUserQuestionOutcome> run(std::shared_ptr<const AskUserQuestionCoordinatorImpl> self,
                                                    std::shared_ptr<const core::AskUserQuestionPayload> payload);

  QuestionCoordinatorParts parts_;
  std::uint64_t cancel_baseline_ = 0;
};

// Builds the coordinator a tool context carries for one call.
std::shared_ptr<core::AskUserQuestionCoordinator> question_coordinator_for_call(QuestionCoordinatorParts parts);

}  // namespace ow::daemon::tools
