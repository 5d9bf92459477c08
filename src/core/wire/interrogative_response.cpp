#include "core/wire/interrogative_response.hpp"

#include <algorithm>

namespace ow::core {

namespace {

std::string_view kind_form(PendingInterrogativeKind k) {
  switch (k) {
    case PendingInterrogativeKind::permission: return "Permission";
    case PendingInterrogativeKind::confirmation: return "Confirmation";
    case PendingInterrogativeKind::clarification: return "Clarification";
    case PendingInterrogativeKind::capability: return "Capability";
    case PendingInterrogativeKind::plan_handoff: return "PlanHandoff";
    case PendingInterrogativeKind::goal_proposal: return "GoalProposal";
  }
  return "Permission";
}

std::unexpected<InterrogativeRejection> reject(std::string message) {
  return std::unexpected(InterrogativeRejection{"invalid_response_kind", std::move(message)});
}

// Which interrogative kind an answer variant belongs to; nothing for cancel and for the
// ask_user_question answers.
std::optional<PendingInterrogativeKind> kind_of(const InterrogativeResponse& r) {
  using R = InterrogativeResponse;
  using K = PendingInterrogativeKind;
  if (std::holds_alternative<R::PermissionAnswer>(r.v)) return K::permission;
  if (std::holds_alternative<R::ConfirmationAnswer>(r.v)) return K::confirmation;
  if (std::holds_alternative<R::ClarificationChoice>(r.v) || std::holds_alternative<R::ClarificationText>(r.v))
    return K::clarification;
  if (std::holds_alternative<R::CapabilityAnswer>(r.v)) return K::capability;
  if (std::holds_alternative<R::PlanHandoffAnswer>(r.v)) return K::plan_handoff;
  if (std::holds_alternative<R::GoalProposalAnswer>(r.v)) return K::goal_proposal;
  return std::nullopt;
}

std::expected<void, InterrogativeRejection> check_interrogative(const PendingInterrogative::Interrogative& p,
                                                                const InterrogativeResponse& r) {
  using R = InterrogativeResponse;
  if (std::holds_alternative<R::Cancel>(r.v)) return {};
  if (kind_of(r) != p.kind)
    return reject("response kind is not valid for " + std::string(kind_form(p.kind)) + " interrogative");
  if (const auto* c = std::get_if<R::ClarificationChoice>(&r.v); c && p.clarification_options) {
    const auto& opts = *p.clarification_options;
    if (std::none_of(opts.begin(), opts.end(), [&](const ClarificationOption& o) { return o.key == c->choice; }))
      return reject("choice_not_in_options: clarification choice " + quoted_for_message(c->choice) + " was not offered");
  }
  if (std::holds_alternative<R::PlanHandoffAnswer>(r.v) && !p.has_plan_handoff)
    return reject("plan_handoff_missing_payload: PlanHandoff interrogative requires plan_handoff payload");
  if (std::holds_alternative<R::GoalProposalAnswer>(r.v) && !p.has_goal_proposal)
    return reject("goal_proposal_missing_payload: GoalProposal interrogative requires goal_proposal payload");
  if (const auto* a = std::get_if<R::PermissionAnswer>(&r.v); a && a->persistence_target) {
    if (!a->granted)
      return reject("permission_answer_denied_persistence_target: denied permission answers must omit "
                    "persistence_target");
    if (!p.keep_targets)
      return reject("permission_answer_missing_candidate_rule: persisted permission answers require a candidate rule");
    const auto& keep = *p.keep_targets;
    if (std::find(keep.begin(), keep.end(), *a->persistence_target) == keep.end())
      return reject("permission_answer_persistence_target_not_allowed: target " +
                    std::string(message_form(*a->persistence_target)) + " was not offered for this permission");
    if (p.opaque_shell_command)
      return reject("opaque_shell_permission_cannot_persist: opaque shell command approvals must be one-shot");
  }
  return {};
}

}  // namespace

std::string_view message_form(PersistenceTarget t) {
  switch (t) {
    case PersistenceTarget::session: return "Session";
    case PersistenceTarget::project_local: return "ProjectLocal";
    case PersistenceTarget::project: return "Project";
    case PersistenceTarget::user_local: return "UserLocal";
    case PersistenceTarget::user: return "User";
  }
  return "Session";
}

std::expected<void, InterrogativeRejection> check_interrogative_response(const PendingInterrogative& pending,
                                                                         const InterrogativeResponse& response) {
  using R = InterrogativeResponse;
  if (const auto* p = std::get_if<PendingInterrogative::Interrogative>(&pending.v))
    return check_interrogative(*p, response);
  if (const auto* q = std::get_if<PendingInterrogative::AskUserQuestion>(&pending.v)) {
    if (std::holds_alternative<R::Cancel>(response.v)) return {};
    const auto* answers = std::get_if<R::AskUserQuestionAnswers>(&response.v);
    if (!answers) return reject("response kind is not valid for AskUserQuestion interrogative");
    if (auto ok = check_ask_user_question_replies(q->payload, answers->answers); !ok) return reject(ok.error());
    return {};
  }
  return reject("pending event is not an interrogative");
}

}  // namespace ow::core
