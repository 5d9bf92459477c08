#include "daemon/interrogatives/pending_interrogatives.hpp"

#include <boost/json/object.hpp>

#include "daemon/permissions/permission_monitor/candidate_rules.hpp"

namespace ow::daemon::interrogatives {

namespace {

boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

// The kind label and the question text of an answerable event; nothing for other kinds.
struct EventSummary {
  std::string_view label;
  std::string question;
  std::optional<std::string> prompt_id;
  std::optional<std::string> subagent_handle;
};

std::optional<EventSummary> summary_of(const core::DaemonEvent& event) {
  if (const auto* i = event.get_if<core::DaemonEvent::Interrogative>())
    return EventSummary{interrogative_kind_label(i->interrogative_type), i->question, i->prompt_id.to_string(),
                        i->subagent_handle};
  if (const auto* q = event.get_if<core::DaemonEvent::AskUserQuestion>()) {
    std::string first = q->payload->questions.empty() ? std::string() : q->payload->questions.front().question;
    return EventSummary{kAskUserQuestionLabel, std::move(first), q->prompt_id.to_string(), q->subagent_handle};
  }
  return std::nullopt;
}

core::PendingInterrogativeKind pending_kind(core::InterrogativeType type) {
  using T = core::InterrogativeType;
  using K = core::PendingInterrogativeKind;
  switch (type) {
    case T::permission: return K::permission;
    case T::confirmation: return K::confirmation;
    case T::clarification: return K::clarification;
    case T::capability: return K::capability;
    case T::plan_handoff: return K::plan_handoff;
    case T::goal_proposal: return K::goal_proposal;
  }
  return K::permission;
}

core::PendingInterrogative pending_view(const core::DaemonEvent& event) {
  if (const auto* i = event.get_if<core::DaemonEvent::Interrogative>()) {
    core::PendingInterrogative::Interrogative view;
    view.kind = pending_kind(i->interrogative_type);
    view.clarification_options = i->clarification_options;
    view.has_plan_handoff = i->plan_handoff.has_value();
    view.has_goal_proposal = i->goal_proposal.has_value();
    if (i->permission_candidate_rule) view.keep_targets = (*i->permission_candidate_rule)->keep_targets;
    if (i->permission_tool_call) {
      const auto& call = **i->permission_tool_call;
      view.opaque_shell_command =
          permissions::opaque_shell_reason_for_tool_input(call.tool_name, call.input).has_value();
    }
    return core::PendingInterrogative{std::move(view)};
  }
  if (const auto* q = event.get_if<core::DaemonEvent::AskUserQuestion>())
    return core::PendingInterrogative{core::PendingInterrogative::AskUserQuestion{*q->payload}};
  return core::PendingInterrogative{core::PendingInterrogative::NotAnInterrogative{}};
}

}  // namespace

InterrogativeRegistry::InterrogativeRegistry()
    : responders(std::make_shared<ResponderMap>()), pending(std::make_shared<PendingMap>()) {}

PendingInterrogativeGuard::PendingInterrogativeGuard(InterrogativeRegistry registry, core::InterrogativeId id,
                                                     std::optional<InterrogativeHookContext> hooks)
    : registry_(std::move(registry)), id_(std::move(id)), hooks_(std::move(hooks)) {}

PendingInterrogativeGuard::~PendingInterrogativeGuard() {
  (void)remove_and_close_interrogative(registry_, id_, CloseOutcome::withdrawn, hooks_);
}

std::string_view as_str(CloseOutcome outcome) {
  switch (outcome) {
    case CloseOutcome::answered: return "answered";
    case CloseOutcome::withdrawn: return "withdrawn";
    case CloseOutcome::aborted: return "aborted";
  }
  return "withdrawn";
}

std::string_view interrogative_kind_label(core::InterrogativeType kind) {
  using T = core::InterrogativeType;
  switch (kind) {
    case T::permission: return "permission";
    case T::confirmation: return "confirmation";
    case T::clarification: return "clarification";
    case T::capability: return "capability";
    case T::plan_handoff: return "plan_handoff";
    case T::goal_proposal: return "goal_proposal";
  }
  return "permission";
}

std::string clip_summary(std::string_view text) {
  constexpr std::size_t kLimit = 200;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLimit) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

void register_and_announce_interrogative(const InterrogativeRegistry& registry, const core::InterrogativeId& id,
                                         Responder responder, core::DaemonEvent event,
                                         const std::optional<InterrogativeHookContext>& hooks) {
  std::optional<boost::json::object> input;
  if (hooks) {
    if (auto s = summary_of(event)) {
      input.emplace();
      (*input)["session_id"] = hooks->session_id;
      (*input)["prompt_id"] = optional_text(s->prompt_id);
      (*input)["interrogative_id"] = id.to_string();
      (*input)["kind"] = s->label;
      (*input)["question"] = clip_summary(s->question);
      if (s->subagent_handle) (*input)["subagent_handle"] = *s->subagent_handle;
    }
  }
  // The replaced entries are dropped after both locks are released.
  std::optional<Responder> old_responder;
  std::optional<core::DaemonEvent> old_event;
  registry.responders->with([&](auto& responders) {
    if (auto it = responders.find(id); it != responders.end()) {
      old_responder.emplace(std::move(it->second));
      responders.erase(it);
    }
    responders.emplace(id, std::move(responder));
    registry.pending->with([&](auto& pending) {
      if (auto it = pending.find(id); it != pending.end()) {
        old_event.emplace(std::move(it->second));
        pending.erase(it);
      }
      pending.emplace(id, std::move(event));
    });
  });
  if (input && hooks->dispatcher)
    hooks->dispatcher->dispatch_fire_and_forget("interrogative_wants_open", std::move(*input), hooks->env);
}

std::optional<Responder> remove_and_close_interrogative(const InterrogativeRegistry& registry,
                                                        const core::InterrogativeId& id, CloseOutcome outcome,
                                                        const std::optional<InterrogativeHookContext>& hooks) {
  std::optional<core::DaemonEvent> removed = registry.pending->with([&](auto& pending) {
    std::optional<core::DaemonEvent> out;
    if (auto it = pending.find(id); it != pending.end()) {
      out.emplace(std::move(it->second));
      pending.erase(it);
    }
    return out;
  });
  std::optional<Responder> responder = registry.responders->with([&](auto& responders) {
    std::optional<Responder> out;
    if (auto it = responders.find(id); it != responders.end()) {
      out.emplace(std::move(it->second));
      responders.erase(it);
    }
    return out;
  });
  if (hooks && hooks->dispatcher && removed) {
    if (auto s = summary_of(*removed)) {
      boost::json::object input;
      input["session_id"] = hooks->session_id;
      input["interrogative_id"] = id.to_string();
      input["kind"] = s->label;
      input["outcome"] = as_str(outcome);
      if (s->subagent_handle) input["subagent_handle"] = *s->subagent_handle;
      hooks->dispatcher->dispatch_fire_and_forget("interrogative_has_closed", std::move(input), hooks->env);
    }
  }
  return responder;
}

std::expected<void, core::InterrogativeRejection> validate_interrogative_response(
    const core::DaemonEvent& event, const core::InterrogativeResponse& response) {
  return core::check_interrogative_response(pending_view(event), response);
}

TakeResult take_validated_pending_interrogative(const InterrogativeRegistry& registry, const core::InterrogativeId& id,
                                                const core::InterrogativeResponse& response,
                                                const std::optional<InterrogativeHookContext>& hooks) {
  auto copy = registry.pending->with([&](const auto& pending) -> std::optional<core::DaemonEvent> {
    if (auto it = pending.find(id); it != pending.end()) return it->second;
    return std::nullopt;
  });
  if (!copy) return NotPending{};
  if (auto ok = validate_interrogative_response(*copy, response); !ok) return ok.error();
  const auto outcome = std::holds_alternative<core::InterrogativeResponse::Cancel>(response.v) ? CloseOutcome::withdrawn
                                                                                               : CloseOutcome::answered;
  return remove_and_close_interrogative(registry, id, outcome, hooks);
}

ReplayResult validate_pending_interrogative_replay(const PendingMap& pending, const core::InterrogativeId& id,
                                                   const core::InterrogativeResponse& response) {
  auto copy = pending.with([&](const auto& map) -> std::optional<core::DaemonEvent> {
    if (auto it = map.find(id); it != map.end()) return it->second;
    return std::nullopt;
  });
  if (!copy) return NotPending{};
  if (auto ok = validate_interrogative_response(*copy, response); !ok) return ok.error();
  return std::monostate{};
}

}  // namespace ow::daemon::interrogatives
