#include "daemon/write_authorization/coordinator.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/write_authorization/grant_path.hpp"
#include "daemon/write_authorization/write_classifier.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::write_authorization {

namespace {

using Outcome = core::WriteAuthorizationOutcome;
using Result = std::expected<Outcome, core::ToolError>;
using permissions::PermissionVerdict;

core::ToolError unavailable(std::string reason) { return core::ToolError{core::ToolError::Unavailable{std::move(reason)}}; }
core::ToolError timed_out() { return core::ToolError{core::ToolError::Timeout{}}; }

constexpr std::string_view kCancelled = "turn was cancelled before write approval";
constexpr std::string_view kShuttingDown = "daemon is shutting down";

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<core::PermissionCandidateRuleContext> candidate_context(const std::vector<std::string>& to_ask,
                                                                      const config::Environment& env) {
  auto ctx = permissions::permission_candidate_rule_context_for_tool(
      "filesystem_write", std::optional<std::string_view>(to_ask.front()), env);
  if (!ctx) ctx = permissions::permission_candidate_rule_context_for_tool("filesystem_write", std::nullopt, env);
  return ctx;
}

std::string question_text(const std::string& identity, const std::vector<std::string>& paths) {
  std::string out = "Allow '" + identity + "' to modify the following path(s)?\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += '\n';
    out += "  - ";
    out += paths[i];
  }
  return out;
}

// Withdraws the open question on every way out but the ones that close it themselves: a
// cancelled or aborted task unwinds through here. Never awaits; the close hook is fired
// without waiting.
class QuestionGuard {
 public:
  QuestionGuard(const WriteAuthorizationCoordinator* coordinator, core::InterrogativeId id)
      : coordinator_(coordinator), id_(id) {}
  QuestionGuard(const QuestionGuard&) = delete;
  QuestionGuard& operator=(const QuestionGuard&) = delete;
  ~QuestionGuard() {
    if (coordinator_) coordinator_->withdraw(id_);
  }
  void disarm() { coordinator_ = nullptr; }

 private:
  const WriteAuthorizationCoordinator* coordinator_;
  core::InterrogativeId id_;
};

enum class Asked { approved, denied, restart };
using AskResult = std::expected<Asked, core::ToolError>;

enum class Consulted { approve, escalate };
using ConsultResult = std::expected<Consulted, core::ToolError>;

}  // namespace

std::optional<std::monostate> TurnWriteAuthorizationAdapter::CancelBranch::poll() const {
  if (receiver->borrow() > baseline) return std::monostate{};
  return std::nullopt;
}

std::optional<std::monostate> TurnWriteAuthorizationAdapter::ShutdownBranch::poll() const {
  if (receiver->borrow()) return std::monostate{};
  return std::nullopt;
}

std::expected<void, core::ToolError> WriteAuthorizationCoordinator::record_session_grants(
    const std::vector<std::string>& paths, bool from_classifier) const {
  const std::uint64_t position = parts_.session_history->with([](const auto& messages) { return messages.size(); });
  const PermissionPublicationHandles handles(parts_.slots);
  const auto source = from_classifier ? permissions::GrantSource::Classifier : permissions::GrantSource::Human;
  for (const auto& path : paths) {
    auto rule = config::FilesystemRule::make(config::FilesystemCapability::write, sensitive_path_globs(path, *parts_.env));
    auto added = add_grant_and_publish(*parts_.permission_store, handles, std::move(rule), source, std::nullopt, position);
    if (!added) {
      const std::string error = added.error().display();
      OW_LOG_WARN(kTarget, "write authorization overlay grant failed", {"error", error});
      return std::unexpected(
          core::ToolError{core::ToolError::InternalError{"write authorization grant recording failed: " + error}});
    }
  }
  return {};
}

void WriteAuthorizationCoordinator::abort(const core::InterrogativeId& id) const {
  (void)interrogatives::remove_and_close_interrogative(parts_.interrogatives, id, interrogatives::CloseOutcome::aborted,
                                                       parts_.hooks);
}

void WriteAuthorizationCoordinator::withdraw(const core::InterrogativeId& id) const {
  (void)interrogatives::remove_and_close_interrogative(parts_.interrogatives, id,
                                                       interrogatives::CloseOutcome::withdrawn, parts_.hooks);
}

core::WriteAuthorizationOutcome WriteAuthorizationCoordinator::outcome(
    const std::vector<permissions::WritePathResolution>& resolved, const std::vector<std::string>& asked,
    std::uint64_t revision, DecisionPolicy policy) {
  Outcome out;
  out.monitor_revision = revision;
  for (const auto& r : resolved) {
    core::WritePathDecision d{r.resolved, std::nullopt, true};
    const bool rule_denied = r.verdict == PermissionVerdict::Deny;
    switch (policy) {
      case DecisionPolicy::allow_all: break;
      case DecisionPolicy::deny_rule_matches:
        if (r.denied_by_rule) d = {r.resolved, std::string(kDeniedByRule), false};
        break;
      case DecisionPolicy::denied_list_only:
        if (rule_denied) d = {r.resolved, std::string(kDeniedByRule), false};
        break;
      case DecisionPolicy::approved:
        if (rule_denied)
          d = {r.resolved, std::string(kDeniedByRule), false};
        else if (contains(asked, r.resolved))
          d = {r.resolved, std::string(kApprovedByOperator), true};
        break;
      case DecisionPolicy::denied:
        if (rule_denied)
          d = {r.resolved, std::string(kDeniedByRule), false};
        else if (contains(asked, r.resolved))
          d = {r.resolved, std::string(kDeniedByOperator), false};
        break;
    }
    out.decisions.push_back(std::move(d));
  }
  return out;
}

TurnWriteAuthorizationAdapter::TurnWriteAuthorizationAdapter(std::shared_ptr<WriteAuthorizationCoordinator> coordinator,
                                                             dispatch::ScopedEventSender events, TurnIdentity turn,
                                                             rt::Instant deadline,
                                                             rt::watch::Receiver<std::uint64_t> cancel_counter,
                                                             rt::watch::Receiver<bool> shutdown)
    : coordinator_(std::move(coordinator)),
      events_(std::move(events)),
      turn_(std::move(turn)),
      deadline_(deadline),
      cancel_(std::move(cancel_counter)),
      shutdown_(std::move(shutdown)),
      revision_(coordinator_->parts().monitor_revision->subscribe()) {
  cancel_baseline_ = cancel_.borrow();
}

rt::Task<Result> TurnWriteAuthorizationAdapter::authorize_writes(
    std::shared_ptr<const core::WriteAuthorizationRequest> request) {
  return run(shared_from_this(), std::move(request));
}

namespace {

// The classifier's answer, raced against the deadline, the turn's cancellation and shutdown; a
// consultation that loses is aborted with its task.
rt::Task<std::expected<std::optional<WriteClassifierDecision>, core::ToolError>> consult_raced(
    std::shared_ptr<WriteAuthorizationClassifier> classifier, WriteClassifierRequest request, rt::Instant deadline,
    TurnWriteAuthorizationAdapter::CancelBranch cancel, TurnWriteAuthorizationAdapter::ShutdownBranch shutdown) {
  auto consult = classifier->consult(std::move(request));
  auto handle = rt::spawn(std::move(consult), "write-classifier-consult");
  rt::AbortOnDrop abort_on_drop(handle.abort_handle());
  auto deadline_branch = rt::on_deadline(deadline);
  auto join_branch = handle.on_join();
  auto won = co_await rt::select_biased(deadline_branch, cancel, shutdown, join_branch);
  switch (won.index()) {
    case 0: co_return std::unexpected(timed_out());
    case 1: co_return std::unexpected(unavailable(std::string(kCancelled)));
    case 2: co_return std::unexpected(unavailable(std::string(kShuttingDown)));
    default: break;
  }
  abort_on_drop.release();
  auto joined = std::get<3>(std::move(won));
  if (!joined) co_return std::optional<WriteClassifierDecision>();
  co_return std::move(*joined);
}

}  // namespace

rt::Task<Result> TurnWriteAuthorizationAdapter::run(std::shared_ptr<TurnWriteAuthorizationAdapter> self,
                                                    std::shared_ptr<const core::WriteAuthorizationRequest> request) {
  const WriteAuthorizationCoordinator& co = *self->coordinator_;
  const CoordinatorParts& parts = co.parts();
  if (request->paths.empty()) co_return Outcome{{}, co.monitor_revision()};

  // Per-call copies: each wait watches through its own receivers.
  rt::watch::Receiver<std::uint64_t> cancel = self->cancel_;
  rt::watch::Receiver<bool> shutdown = self->shutdown_;
  rt::watch::Receiver<std::uint64_t> revision = self->revision_;
  const CancelBranch cancel_branch{&cancel, self->cancel_baseline_};
  const ShutdownBranch shutdown_branch{&shutdown};

  for (;;) {
    if (rt::current_clock().now() >= self->deadline_) co_return std::unexpected(timed_out());
    const std::uint64_t pass_revision = co.monitor_revision();
    const auto policy = parts.slots.policy->load();
    const auto monitor = parts.monitor->load();
    const auto resolved =
        permissions::resolve_filesystem_write_paths(policy->filesystem_evaluator, request->paths, parts.project_dir);

    std::vector<std::string> to_ask;
    for (const auto& r : resolved)
      if (r.verdict == PermissionVerdict::Ask || r.verdict == PermissionVerdict::AskUnlessAllowed)
        to_ask.push_back(r.resolved);
    if (!to_ask.empty()) {
      parts.permission_store->with([&](const permissions::PermissionStoreSnapshot& store) {
        std::erase_if(to_ask, [&](const std::string& p) { return store.overlay_grants_write(p, parts.project_dir); });
      });
    }

    if (std::holds_alternative<core::PermissionMonitor::Bypass>(monitor->v))
      co_return WriteAuthorizationCoordinator::outcome(resolved, {}, pass_revision, DecisionPolicy::allow_all);
    if (std::holds_alternative<core::PermissionMonitor::BypassPlus>(monitor->v))
      co_return WriteAuthorizationCoordinator::outcome(resolved, {}, pass_revision, DecisionPolicy::deny_rule_matches);

    const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&monitor->v);
    auto classifier = co.classifier();
    if (autonomous && !to_ask.empty() && classifier) {
      WriteClassifierRequest consult_request{request->identity,       "lsp",
                                             to_ask,                  candidate_context(to_ask, *parts.env),
                                             autonomous->classifier_rules, self->turn_.subagent_handle,
                                             autonomous->classifier_model};
      bool approve = false;
      for (int round = 0; round < 2; ++round) {
        WriteClassifierRequest this_round = consult_request;
        OW_CO_TRY(auto answer, co_await consult_raced(classifier, std::move(this_round), self->deadline_, cancel_branch,
                                             shutdown_branch));
        if (!answer) break;
        if (answer->verdict == core::ClassifierOutcome::allow) approve = true;
        if (answer->verdict != core::ClassifierOutcome::unsure) break;
      }
      if (approve) {
        OW_CO_TRY(std::ignore, co.record_session_grants(to_ask, true));
        to_ask.clear();
      }
    }
    if (to_ask.empty())
      co_return WriteAuthorizationCoordinator::outcome(resolved, {}, pass_revision, DecisionPolicy::denied_list_only);

    // Ask the developer.
    const auto id = core::InterrogativeId::new_v7();
    auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();
    core::DaemonEvent::Interrogative question;
    question.prompt_id = self->turn_.prompt_id;
    question.interrogative_id = id;
    question.question = question_text(request->identity, to_ask);
    question.interrogative_type = core::InterrogativeType::permission;
    if (auto ctx = candidate_context(to_ask, *parts.env))
      question.permission_candidate_rule = rl::Box<core::PermissionCandidateRuleContext>(std::move(*ctx));
    question.subagent_handle = self->turn_.subagent_handle;
    core::DaemonEvent event(rl::Box<core::DaemonEvent::Interrogative>(std::move(question)));
    self->events_.stamp(event);
    interrogatives::register_and_announce_interrogative(parts.interrogatives, id, std::move(responder), event,
                                                        parts.hooks);
    QuestionGuard guard(&co, id);
    auto sent = co_await self->events_.send(std::move(event));
    if (!sent) {
      guard.disarm();
      co.withdraw(id);
      co_return std::unexpected(unavailable("write authorization ask dispatch failed: event channel closed"));
    }

    auto deadline_branch = rt::on_deadline(self->deadline_);
    auto revision_branch = revision.on_changed();
    auto answer_branch = answer_rx.on_recv();
    auto won = co_await rt::select_biased(deadline_branch, cancel_branch, shutdown_branch, revision_branch, answer_branch);
    guard.disarm();
    switch (won.index()) {
      case 0:
        co.withdraw(id);
        co_return std::unexpected(timed_out());
      case 1:
        co.abort(id);
        co_return std::unexpected(unavailable(std::string(kCancelled)));
      case 2:
        co.abort(id);
        co_return std::unexpected(unavailable(std::string(kShuttingDown)));
      case 3: {
        if (!std::get<3>(won)) {
          co.withdraw(id);
          co_return std::unexpected(unavailable("permission monitor revision channel closed"));
        }
        auto was_pending = interrogatives::remove_and_close_interrogative(
            parts.interrogatives, id, interrogatives::CloseOutcome::withdrawn, parts.hooks);
        if (was_pending) {
          core::DaemonEvent::InterrogativeWithdrawn withdrawn;
          withdrawn.interrogative_id = id;
          withdrawn.reason = core::InterrogativeWithdrawalReasonKnown::permission_monitor_changed;
          withdrawn.subagent_handle = self->turn_.subagent_handle;
          core::DaemonEvent withdrawn_event(std::move(withdrawn));
          (void)co_await self->events_.send(std::move(withdrawn_event));
        }
        continue;
      }
      default: break;
    }
    auto answer = std::get<4>(std::move(won));
    bool granted = false;
    if (answer) {
      if (const auto* p = std::get_if<core::InterrogativeResponse::PermissionAnswer>(&answer->v)) granted = p->granted;
    } else {
      co.withdraw(id);
    }
    if (!granted)
      co_return WriteAuthorizationCoordinator::outcome(resolved, to_ask, pass_revision, DecisionPolicy::denied);
    OW_CO_TRY(std::ignore, co.record_session_grants(to_ask, false));
    co_return WriteAuthorizationCoordinator::outcome(resolved, to_ask, co.monitor_revision(), DecisionPolicy::approved);
  }
}

std::shared_ptr<core::WriteAuthorizationSink> adapter_for_call(
    std::shared_ptr<WriteAuthorizationCoordinator> coordinator, dispatch::ScopedEventSender events, TurnIdentity turn,
    rt::Instant deadline, rt::watch::Receiver<std::uint64_t> cancel_counter, rt::watch::Receiver<bool> shutdown) {
  return std::make_shared<TurnWriteAuthorizationAdapter>(std::move(coordinator), std::move(events), std::move(turn),
                                                         deadline, std::move(cancel_counter), std::move(shutdown));
}

}  // namespace ow::daemon::write_authorization
