#include "daemon/agent_loop/permissions/permission_wait.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/agent_loop/turn_lifecycle/turn_outcome.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kPermissionWaitTarget = "ostrawind_daemon::agent_loop::run::permission_wait";
constexpr std::size_t kPreviewChars = 512;

using turn_runner::TurnRunner;
using Outcome = PermissionWaitOutcome;
using interrogatives::CloseOutcome;

std::string persistence_choice(core::PersistenceTarget target) {
  switch (target) {
    case core::PersistenceTarget::session: return "session";
    case core::PersistenceTarget::project_local: return "project_local";
    case core::PersistenceTarget::project: return "project";
    case core::PersistenceTarget::user_local: return "user_local";
    case core::PersistenceTarget::user: return "user";
  }
  return "session";
}

interrogatives::InterrogativeRegistry registry_of(const TurnRunner& runner) {
  if (const auto app = turn_runner::session_app_state(runner)) return app->permission_state.interrogatives;
  // A runner outside the daemon has no answer route: nothing can answer, withdrawals still work.
  return interrogatives::InterrogativeRegistry{};
}

std::optional<interrogatives::InterrogativeHookContext> hook_context_of(const TurnRunner& runner) {
  const auto app = turn_runner::session_app_state(runner);
  if (!app) return std::nullopt;
  return session_hooks::app_state_interrogative_hook_context(*app);
}

// The registration's reply: the committed record, or the error the wait reports.
rt::Task<std::optional<std::string>> publish_registration(sync::PermissionWithdrawalPermit* permit,
                                                          core::SyncRecordKindV1::InterrogativeRegistered registration) {
  auto reply = permit->enqueue_registration(std::move(registration));
  if (!reply) co_return reply.error().display();
  auto answered = co_await reply->recv();
  if (!answered) co_return std::string(sync::kSyncAuthorityDroppedReply);
  if (!*answered) co_return answered->error().display();
  co_return std::nullopt;
}

rt::Task<std::expected<Outcome, TurnError>> finish_on_shutdown(std::shared_ptr<TurnRunner> runner,
                                                                std::vector<core::ToolResult> pending) {
  (void)co_await turn_runner_impl::flush_tool_results(runner, std::move(pending));
  core::ProviderError error{core::ProviderError::Transport{"daemon shutting down", core::TransportKind::other, std::nullopt}};
  core::DaemonEvent event(core::DaemonEvent::ModelError{runner->identity.prompt_id, std::move(error), std::nullopt});
  (void)co_await turn_runner_impl::send_event(runner, std::move(event));
  OW_CO_TRY(std::ignore, co_await finish_turn_with_outcome(runner));
  co_return Outcome::of(Outcome::Kind::DaemonShutdown);
}

}  // namespace

PermissionInterrogativeCleanup::PermissionInterrogativeCleanup(
    interrogatives::InterrogativeRegistry registry, core::InterrogativeId id,
    std::optional<interrogatives::InterrogativeHookContext> hooks, bool publish,
    std::optional<sync::PermissionWithdrawalPermit> permit, std::optional<dispatch::ScopedEventSender> events)
    : registry_(std::move(registry)),
      id_(std::move(id)),
      hooks_(std::move(hooks)),
      publish_(publish),
      permit_(std::move(permit)),
      events_(std::move(events)) {}

PermissionInterrogativeCleanup::~PermissionInterrogativeCleanup() {
  (void)remove(CloseOutcome::withdrawn);
  permit_.reset();   // sends the sync withdrawal when the registration went out
}

bool PermissionInterrogativeCleanup::remove(CloseOutcome outcome) {
  if (!armed_) return false;
  armed_ = false;
  return interrogatives::remove_and_close_interrogative(registry_, id_, outcome, hooks_).has_value();
}

void PermissionInterrogativeCleanup::disarm() {
  armed_ = false;
  if (permit_) permit_->disarm();
  permit_.reset();
}

rt::Task<bool> publish_permission_withdrawal_event(std::shared_ptr<TurnRunner> runner,
                                                   PermissionInterrogativeCleanup* guard, std::string reason,
                                                   core::InterrogativeId id, CloseOutcome outcome) {
  if (guard == nullptr)
    co_return interrogatives::remove_and_close_interrogative(registry_of(*runner), id, outcome, std::nullopt).has_value();
  const bool removed = guard->remove(outcome);
  if (!removed || !guard->publish()) co_return removed;
  if (auto& permit = guard->permit()) {
    permit->publish();
    permit.reset();
  }
  if (const auto& events = guard->events()) {
    core::DaemonEvent withdrawn(core::DaemonEvent::InterrogativeWithdrawn{
        id, core::from_wire(core::InterrogativeWithdrawalReasonWire{std::move(reason)}), runner->identity.subagent_handle});
    auto sent = co_await events->send(std::move(withdrawn));
    if (!sent)
      OW_LOG_DEBUG(kPermissionWaitTarget, "failed to send permission interrogative withdrawal event",
                   {"error", std::string("event channel closed")}, {"prompt_id", runner->identity.prompt_id.to_string()});
  }
  co_return true;
}

std::optional<core::PublicInterrogativePreviewV1> public_permission_preview(
    const core::DaemonEvent::Interrogative& record, bool is_private) {
  if (is_private || record.interrogative_type != core::InterrogativeType::permission) return std::nullopt;
  core::PublicInterrogativePreviewV1 preview;
  preview.kind = "permission";
  preview.display = core::shorten_chars(record.question, kPreviewChars);
  preview.allowed_responses = {"permission_answer"};
  if (record.permission_candidate_rule)
    for (const auto target : (*record.permission_candidate_rule)->keep_targets)
      preview.persistence_choices.push_back(persistence_choice(target));
  return preview;
}

PermissionWaitOutcome permission_response_outcome(const core::InterrogativeResponse& answer) {
  using R = core::InterrogativeResponse;
  const auto refused = Outcome::denied(Outcome::DenialSource::AnswerRefused);
  if (const auto* a = std::get_if<R::PermissionAnswer>(&answer.v)) return a->granted ? Outcome::approved() : refused;
  if (const auto* a = std::get_if<R::ConfirmationAnswer>(&answer.v)) return a->confirmed ? Outcome::approved() : refused;
  if (const auto* a = std::get_if<R::CapabilityAnswer>(&answer.v)) return a->granted ? Outcome::approved() : refused;
  return Outcome::denied(Outcome::DenialSource::NoUsableAnswer);
}

rt::Task<std::expected<PermissionWaitOutcome, TurnError>> await_interrogative_approval_inner(
    std::shared_ptr<TurnRunner> runner, PermissionWaitRequest request) {
  const bool publish = !request.is_private;
  const core::InterrogativeId id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();

  core::DaemonEvent::Interrogative record;
  record.prompt_id = runner->identity.prompt_id;
  record.interrogative_id = id;
  record.question = std::move(request.question);
  record.interrogative_type = core::InterrogativeType::permission;
  if (request.candidate_rule) record.permission_candidate_rule.emplace(std::move(*request.candidate_rule));
  record.permission_tool_call.emplace(std::move(request.tool_call));
  if (request.classifier_unsure_report)
    record.permission_classifier_unsure_report.emplace(std::move(*request.classifier_unsure_report));
  record.subagent_handle = runner->identity.subagent_handle;
  const std::optional<core::PublicInterrogativePreviewV1> preview = public_permission_preview(record, !publish);
  core::DaemonEvent event(std::move(record));
  core::DaemonEvent stamped = event;
  if (runner->emitter.event_sender) runner->emitter.event_sender->stamp(stamped);
  const interrogatives::InterrogativeRegistry registry = registry_of(*runner);
  std::optional<interrogatives::InterrogativeHookContext> hooks = hook_context_of(*runner);
  const std::shared_ptr<sync::SyncAuthority> authority = runner->emitter.sync_authority;

  std::optional<sync::PermissionWithdrawalPermit> permit;
  if (publish && preview && authority) {
    core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal{id.to_string()};
    auto reserved = co_await authority->reserve_permission_withdrawal(std::move(withdrawal));
    if (!reserved) {
      OW_LOG_ERROR(kPermissionWaitTarget, "failed to reserve permission interrogative withdrawal", {"error", reserved.error().display()},
                   {"interrogative_id", id.to_string()});
      co_return std::unexpected(TurnError::event_dispatch_failed());
    }
    permit.emplace(std::move(*reserved));
  }

  interrogatives::register_and_announce_interrogative(registry, id, std::move(responder), std::move(stamped), hooks);
  PermissionInterrogativeCleanup guard(registry, id, std::move(hooks), publish, std::move(permit),
                                       runner->emitter.event_sender);

  if (guard.permit()) {
    core::SyncRecordKindV1::InterrogativeRegistered registration{id.to_string(), "permission", preview};
    auto failed = co_await publish_registration(&*guard.permit(), std::move(registration));
    if (failed) {
      (void)guard.remove(CloseOutcome::withdrawn);
      OW_LOG_ERROR(kPermissionWaitTarget, "failed to publish permission interrogative registration", {"error", *failed},
                   {"interrogative_id", id.to_string()});
      co_return std::unexpected(TurnError::event_dispatch_failed());
    }
  }

  auto sent = co_await turn_runner_impl::send_event(runner, std::move(event));
  if (!sent) {
    (void)co_await publish_permission_withdrawal_event(runner, &guard, "permission_event_send_failed", id,
                                                       CloseOutcome::withdrawn);
    co_return std::unexpected(std::move(sent.error()));
  }

  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = runner->signals.turn_cancel;
  std::optional<rt::watch::Receiver<bool>> shutdown = runner->signals.shutdown;
  std::optional<rt::watch::Receiver<std::uint64_t>> monitor;
  if (publish) monitor = std::move(request.monitor);
  WatchChange<std::uint64_t> on_cancel{cancel ? &*cancel : nullptr, true};
  WatchChange<bool> on_shutdown{shutdown ? &*shutdown : nullptr, true};

  enum class Won : std::uint8_t { cancel, shutdown, monitor_changed, monitor_gone, answer, answer_closed };
  std::optional<core::InterrogativeResponse> answer;
  for (;;) {
    Won won = Won::answer_closed;
    auto on_answer = answer_rx.on_recv();
    if (monitor) {
      auto on_monitor = monitor->on_changed();
      auto got = co_await rt::select_biased(on_cancel, on_shutdown, on_monitor, on_answer);
      if (got.index() == 0) won = Won::cancel;
      if (got.index() == 1) won = Won::shutdown;
      if (got.index() == 2) won = std::get<2>(got).has_value() ? Won::monitor_changed : Won::monitor_gone;
      if (got.index() == 3 && std::get<3>(got).has_value()) {
        answer = std::move(*std::get<3>(got));
        won = Won::answer;
      }
    } else {
      auto got = co_await rt::select_biased(on_cancel, on_shutdown, on_answer);
      if (got.index() == 0) won = Won::cancel;
      if (got.index() == 1) won = Won::shutdown;
      if (got.index() == 2 && std::get<2>(got).has_value()) {
        answer = std::move(*std::get<2>(got));
        won = Won::answer;
      }
    }

    switch (won) {
      case Won::cancel:
        (void)co_await publish_permission_withdrawal_event(runner, &guard, "turn_cancelled", id, CloseOutcome::aborted);
        co_return Outcome::of(Outcome::Kind::TurnCancelled);
      case Won::shutdown: {
        (void)co_await publish_permission_withdrawal_event(runner, &guard, "daemon_shutdown", id, CloseOutcome::aborted);
        co_return co_await finish_on_shutdown(runner, std::move(request.pending_tool_results));
      }
      case Won::monitor_changed: {
        const bool removed = co_await publish_permission_withdrawal_event(runner, &guard, "permission_monitor_changed",
                                                                          id, CloseOutcome::withdrawn);
        if (removed) co_return Outcome::of(Outcome::Kind::PermissionMonitorChanged);
        // The answer route took the question first: wait for its answer, for good without
        // the monitor.
        monitor.reset();
        continue;
      }
      case Won::monitor_gone:
        monitor.reset();
        continue;
      case Won::answer:
        guard.disarm();
        co_return permission_response_outcome(*answer);
      case Won::answer_closed:
        (void)co_await publish_permission_withdrawal_event(runner, &guard, "permission_response_channel_closed", id,
                                                           CloseOutcome::withdrawn);
        co_return Outcome::denied(Outcome::DenialSource::NoUsableAnswer);
    }
  }
}

}  // namespace ow::daemon::agent_loop
