// Field tables of the interrogative answer bodies and the plan hand-off records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/interrogative_response.hpp"

namespace ow::core {

using PD = PlanHandoffDecision;

OW_RL_DEFINE(PlanHandoffDecision,
  externally_tagged<&PD::v>("PlanHandoffDecision",
    doc("The operator's decision on a submitted plan."),
    alt<0>("implement_new_context", "ImplementNewContext", unit,
      doc("Approve the plan, clear the conversation context and hand off to the\n"
          "target facet, which starts implementing in a fresh context.")),
    alt<1>("implement_current_context", "ImplementCurrentContext", unit,
      doc("Approve the plan, switch to the target facet and keep the current context.")),
    alt<2>("cancel", "Cancel", unit, doc("Withdraw the hand-off without a verdict on the plan.")),
    alt<3>("refuse", "Refuse", doc("Reject the plan; the feedback is passed back to the model."),
      field<&PD::Refuse::feedback>("feedback"))))

OW_RL_DEFINE(AdventurousHandoffResponse,
  record<AdventurousHandoffResponse>("AdventurousHandoffResponse",
    doc("Body returned by `GET /adventurous-handoff` and successful\n"
        "`POST /adventurous-handoff` requests.\n\n"
        "`enabled` reflects the raw session-scoped flag. The computed\n"
        "`adventurous_handoff_active` on `SessionStateSnapshot` combines it with\n"
        "whether the active facet exposes `handoff_plan`."),
    field<&AdventurousHandoffResponse::enabled>("enabled",
      doc("The session-scoped adventurous flag itself, as stored."))))

OW_RL_DEFINE(PersistenceTarget,
  string_enum<PersistenceTarget>("PersistenceTarget",
    value(PersistenceTarget::session, "session"),
    value(PersistenceTarget::project_local, "project_local"),
    value(PersistenceTarget::project, "project"),
    value(PersistenceTarget::user_local, "user_local"),
    value(PersistenceTarget::user, "user")))

using IR = InterrogativeResponse;

OW_RL_DEFINE(InterrogativeResponse,
  tagged_union<&IR::v>("InterrogativeResponse", tag("kind"),
    doc("Body of `POST /interrogative/{id}/respond`."),
    alt<0>("cancel", "Cancel", doc("The operator dismissed the interrogative without answering it.")),
    alt<1>("permission_answer", "PermissionAnswer",
      field<&IR::PermissionAnswer::granted>("granted", doc("Whether the tool call may run.")),
      field<&IR::PermissionAnswer::persistence_target>("persistence_target",
        doc("Where to remember the allow as a rule; only with `granted` true. Absent:\n"
            "the decision applies to this one call."))),
    alt<2>("confirmation_answer", "ConfirmationAnswer",
      field<&IR::ConfirmationAnswer::confirmed>("confirmed", doc("The operator's yes or no."))),
    alt<3>("clarification_choice", "ClarificationChoice",
      field<&IR::ClarificationChoice::choice>("choice", doc("The `key` of the chosen clarification option."))),
    alt<4>("clarification_text", "ClarificationText",
      field<&IR::ClarificationText::text>("text", doc("A free-text clarification."))),
    alt<5>("capability_answer", "CapabilityAnswer",
      field<&IR::CapabilityAnswer::granted>("granted",
        doc("Whether the plugin's requested capabilities are approved."))),
    alt<6>("plan_handoff_answer", "PlanHandoffAnswer",
      field<&IR::PlanHandoffAnswer::decision>("decision", doc("The operator's decision on the plan."))),
    alt<7>("goal_proposal_answer", "GoalProposalAnswer",
      field<&IR::GoalProposalAnswer::accepted>("accepted", doc("Whether the proposed goal is approved."))),
    alt<8>("ask_user_question_answers", "AskUserQuestionAnswers",
      field<&IR::AskUserQuestionAnswers::answers>("answers", doc("One reply per question of the batch.")))))

OW_RL_DEFINE(InterrogativeResponseRequest,
  record<InterrogativeResponseRequest>("InterrogativeResponseRequest",
    doc("Body of `POST /interrogative/{id}/respond`.\n\n"
        "The flattened body keeps the legacy `kind` body when `operation_context` is\n"
        "absent. Correlated callers add the context and must reuse the same response\n"
        "payload when retrying."),
    field<&InterrogativeResponseRequest::response>("response", flatten),
    field<&InterrogativeResponseRequest::operation_context>("operation_context")))

OW_RL_DEFINE(InterrogativeResponseAccepted,
  record<InterrogativeResponseAccepted>("InterrogativeResponseAccepted",
    doc("Body of the 200 response to a correlated `POST /interrogative/{id}/respond`."),
    field<&InterrogativeResponseAccepted::operation_result>("operation_result",
      doc("The recorded result of the correlated operation; a retried request\nreceives the same result again."))))

}  // namespace ow::core
