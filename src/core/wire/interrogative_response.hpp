// The operator's answer to a pending interrogative (POST /interrogative/{id}/respond), the
// request and correlated acceptance bodies around it, where an allowed permission is kept,
// and the rules that decide whether an answer fits the pending interrogative.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/sync/client_operation.hpp"
#include "core/wire/ask_user_question.hpp"
#include "core/wire/plan_handoff.hpp"

namespace ow::core {

enum class PersistenceTarget { session, project_local, project, user_local, user };
OW_RL_DECLARE(PersistenceTarget);
// The form in messages: "Session", "ProjectLocal", ...
std::string_view message_form(PersistenceTarget t);

// Tagged by `kind`; when read nested (always, inside the request) the tag may also be the
// variant's position 0..8.
struct InterrogativeResponse {
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct PermissionAnswer {
    bool granted = false;
    std::optional<PersistenceTarget> persistence_target;   // only with granted true
    friend bool operator==(const PermissionAnswer&, const PermissionAnswer&) = default;
  };
  struct ConfirmationAnswer {
    bool confirmed = false;
    friend bool operator==(const ConfirmationAnswer&, const ConfirmationAnswer&) = default;
  };
  struct ClarificationChoice {
    std::string choice;
    friend bool operator==(const ClarificationChoice&, const ClarificationChoice&) = default;
  };
  struct ClarificationText {
    std::string text;
    friend bool operator==(const ClarificationText&, const ClarificationText&) = default;
  };
  struct CapabilityAnswer {
    bool granted = false;
    friend bool operator==(const CapabilityAnswer&, const CapabilityAnswer&) = default;
  };
  struct PlanHandoffAnswer {
    PlanHandoffDecision decision;
    friend bool operator==(const PlanHandoffAnswer&, const PlanHandoffAnswer&) = default;
  };
  struct GoalProposalAnswer {
    bool accepted = false;
    friend bool operator==(const GoalProposalAnswer&, const GoalProposalAnswer&) = default;
  };
  struct AskUserQuestionAnswers {
    std::vector<AskUserQuestionReply> answers;
    friend bool operator==(const AskUserQuestionAnswers&, const AskUserQuestionAnswers&) = default;
  };
  std::variant<Cancel, PermissionAnswer, ConfirmationAnswer, ClarificationChoice, ClarificationText, CapabilityAnswer,
               PlanHandoffAnswer, GoalProposalAnswer, AskUserQuestionAnswers>
      v;
  friend bool operator==(const InterrogativeResponse&, const InterrogativeResponse&) = default;
};
OW_RL_DECLARE(InterrogativeResponse);

// The answer's keys at the top level, plus the optional correlation context.
struct InterrogativeResponseRequest {
  InterrogativeResponse response;
  std::optional<ClientOperationContextV1> operation_context;
  friend bool operator==(const InterrogativeResponseRequest&, const InterrogativeResponseRequest&) = default;
};
OW_RL_DECLARE(InterrogativeResponseRequest);

struct InterrogativeResponseAccepted {
  ClientOperationResultV1 operation_result;
  friend bool operator==(const InterrogativeResponseAccepted&, const InterrogativeResponseAccepted&) = default;
};
OW_RL_DECLARE(InterrogativeResponseAccepted);

// What the acceptance rules need to know of the pending entry.
enum class PendingInterrogativeKind { permission, confirmation, clarification, capability, plan_handoff, goal_proposal };
struct PendingInterrogative {
  struct Interrogative {
    PendingInterrogativeKind kind = PendingInterrogativeKind::permission;
    std::optional<std::vector<ClarificationOption>> clarification_options;
    bool has_plan_handoff = false;
    bool has_goal_proposal = false;
    // The offered targets of the candidate rule; absent without a candidate rule.
    std::optional<std::vector<PersistenceTarget>> keep_targets;
    // The tool call is carried and the shell analysis calls its command opaque.
    bool opaque_shell_command = false;
  };
  struct AskUserQuestion {
    AskUserQuestionPayload payload;
  };
  struct NotAnInterrogative {};
  std::variant<Interrogative, AskUserQuestion, NotAnInterrogative> v;
};

struct InterrogativeRejection {
  std::string code = "invalid_response_kind";
  std::string message;
  friend bool operator==(const InterrogativeRejection&, const InterrogativeRejection&) = default;
};

// The first failing acceptance rule, or success.
std::expected<void, InterrogativeRejection> check_interrogative_response(const PendingInterrogative& pending,
                                                                         const InterrogativeResponse& response);

}  // namespace ow::core
