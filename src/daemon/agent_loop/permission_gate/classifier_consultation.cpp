#include "daemon/agent_loop/permission_gate/classifier_consultation.hpp"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permissions/permission_prompts.hpp"
#include "daemon/agent_loop/turn_lifecycle/watch_change.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/permissions/classifier/autopsy_writer.hpp"
#include "daemon/permissions/classifier/route.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/permission_monitor/evaluation.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "rt/select.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace classifier = permissions::classifier;
using Outcome = ConsultationOutcome;
using permissions::CachedClassifierDecision;
using permissions::ClassifierFallbackCause;

constexpr std::string_view kFallbackAction = "Falling back to human approval";
constexpr std::string_view kProviderUnavailableText =
    "classifier provider '{}' is not constructed; defense-in-depth \u2014 startup must materialize every configured "
    "provider";

class MapClassifierProviders final : public classifier::ClassifierProviders {
 public:
  explicit MapClassifierProviders(ClassifierProviderMap providers) : providers_(std::move(providers)) {}
  providers::ProviderHandle find(std::string_view key) const override {
    auto it = providers_.find(key);
    return it == providers_.end() ? nullptr : it->second;
  }

 private:
  ClassifierProviderMap providers_;
};

// One flag for every classification of the process: once a provider refused the forced
// decision tool, later runs start relaxed.
std::shared_ptr<std::atomic<bool>> forced_choice_rejected() {
  static const auto flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

std::shared_ptr<const config::EffectiveConfig> gate_config(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app->models.config.load();
  if (runner.session.config) return runner.session.config;
  static const auto empty = std::make_shared<const config::EffectiveConfig>();
  return empty;
}

std::shared_ptr<const model_routing::ModelRoutingCatalog> gate_catalog(const TurnRunner& runner) {
  if (runner.session.app) return model_routing::ModelRoutingCatalog::of(runner.session.app->models.routing_catalog.load());
  return model_routing::ModelRoutingCatalog::of(nullptr);
}

std::shared_ptr<rt::Locked<provider_health::ClassifierBreaker>> gate_breaker(const TurnRunner& runner) {
  if (runner.health.classifier_breaker) return runner.health.classifier_breaker;
  if (runner.session.app) return runner.session.app->provider_runtime.classifier_breaker;
  return nullptr;
}

ClassifierFallbackCause fallback_cause(classifier::ClassifierError::Kind kind) {
  using K = classifier::ClassifierError::Kind;
  switch (kind) {
    case K::ModelUnavailable: return ClassifierFallbackCause::ModelUnavailable;
    case K::ProviderUnavailable: return ClassifierFallbackCause::ProviderUnavailable;
    case K::ProviderFailed: return ClassifierFallbackCause::ProviderFailed;
    default: return ClassifierFallbackCause::MalformedOutput;
  }
}

CachedClassifierDecision fallback(ClassifierFallbackCause cause) {
  return CachedClassifierDecision{CachedClassifierDecision::Fallback{cause}};
}

void record_denial(const TurnRunner& runner, std::string reason) {
  runner.permissions.classifier_denials->with([&](permissions::ClassifierDenialState& state) {
    ClassifierDenialState tracker{std::move(state.recent_reasons), state.current_denials};
    record_classifier_denial(tracker, std::move(reason));
    state.recent_reasons = std::move(tracker.recent_reasons);
    state.current_denials = tracker.consecutive;
  });
}

// The call under review with everything the prompt shows around it.
classifier::ClassifierSession review_session(const TurnRunner& runner, const ConsultationRequest& request,
                                             const config::ModelConfig& candidate) {
  classifier::ClassifierSession session;
  session.classifier_model = candidate.name;
  auto& in = session.input;
  in.history = runner.emitter.conversation->with(
      [](const auto& messages) { return permissions::filter_history_for_classifier(messages.messages()); });
  in.tool_call_id = request.call_id;
  in.tool_name = request.tool_name;
  in.tool_input = request.input;
  in.working_directory = base::utf8_lossy(current_working_directory(runner).native());
  in.candidate_rule = request.candidate_rule;
  if (!in.candidate_rule && request.form == ConsultationForm::human_only)
    in.candidate_rule = permissions::permission_candidate_rule_context_for_tool(request.tool_name, std::nullopt);
  in.classifier_rules = request.settings.classifier_rules;
  in.subagent = runner.identity.subagent_handle;
  if (const auto& app = runner.session.app) {
    in.active_facet = app->session.active_facet.get();
    if (!runner.identity.subagent_handle)
      in.goal_text = app->session.session_state.with(
          [](const core::DurableSessionState& s) { return permissions::active_goal_text_for_classifier(s.goal); });
    const auto published = app->permission_state.slots.effective_config->load();
    in.allow_rules = published->allow;
    in.ask_rules = published->ask;
    in.ask_unless_allowed_rules = published->ask_unless_allowed;
    in.deny_rules = published->deny;
    in.filesystem_allow_rules = published->filesystem.allow;
    in.filesystem_ask_rules = published->filesystem.ask;
    in.filesystem_ask_unless_allowed_rules = published->filesystem.ask_unless_allowed;
    in.filesystem_deny_rules = published->filesystem.deny;
  }
  return session;
}

// A watch branch that yields whether the value changed (true) or the sender went (false);
// never ready without a receiver.
struct MonitorChange {
  using Output = bool;
  rt::watch::Receiver<std::uint64_t>* receiver = nullptr;
  std::optional<Output> poll() {
    if (receiver == nullptr) return std::nullopt;
    auto changed = rt::watch::Receiver<std::uint64_t>::Branch{receiver}.poll();
    if (!changed) return std::nullopt;
    return changed->has_value();
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (receiver != nullptr) rt::watch::Receiver<std::uint64_t>::Branch{receiver}.arm(w);
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
    if (receiver != nullptr) rt::watch::Receiver<std::uint64_t>::Branch{receiver}.disarm(w);
  }
};

std::string skip_text(const provider_health::ClassifierSkip& skip) {
  if (skip.kind == provider_health::ClassifierSkip::Kind::disabled) return "disabled";
  return fmt::format("skip(remaining_secs={})", skip.remaining_secs);
}

}  // namespace

std::uint64_t classifier_breaker_now(const TurnRunner& runner) { return epoch_seconds_now(runner); }

std::shared_ptr<classifier::PermissionClassifier> gate_classifier(
    const TurnRunner& runner, const ClassifierProviderMap& providers,
    const std::optional<core::ClassifierModelSelection>& selection) {
  if (runner.permissions.classifier) return runner.permissions.classifier;
  classifier::ClassifierRunContext context;
  context.config = gate_config(runner);
  context.providers = std::make_shared<MapClassifierProviders>(providers);
  context.catalog = gate_catalog(runner);
  context.classifier_model = selection;
  context.forced_choice_rejected = forced_choice_rejected();
  context.session_id = runner.identity.session_id.as_str();
  context.send_session_header = context.config->config.send_session_header();
  classifier::enable_autopsies(context, *context.config, runner.identity.sessions_root,
                               std::string(runner.identity.session_id.as_str()));
  return std::make_shared<classifier::ProductionPermissionClassifier>([context] { return context; });
}

rt::Task<ConsultationOutcome> consult_permission_classifier(std::shared_ptr<TurnRunner> runner,
                                                            ConsultationRequest request, ConsultationState* state,
                                                            GateBatch batch,
                                                            std::optional<rt::watch::Receiver<std::uint64_t>>* monitor_watch) {
  const bool autonomous = request.form == ConsultationForm::autonomous;
  const bool tool_flow = request.tool_name == "tool_flow";

  // Route.
  const auto config = gate_config(*runner);
  const auto catalog = gate_catalog(*runner);
  auto route = classifier::ClassifierRoute::resolve(request.model_selection, config->config, *catalog);
  if (!route) {
    if (tool_flow) {
      OW_LOG_DEBUG(kGateTarget, "tool_flow classifier setup failed; falling back to human approval",
                   {"error", route.error().display()});
      state->cache = fallback(ClassifierFallbackCause::ModelUnavailable);
      co_return Outcome{Outcome::BackToMonitor{}};
    }
    core::ProviderError error{core::ProviderError::Other{"classifier_resolution_failed", route.error().display()}};
    GateTurnEnd end = co_await end_turn_with_model_error(runner, batch, std::move(error), true);
    co_return Outcome{Outcome::TurnEnded{std::move(end)}};
  }
  const config::ModelConfig candidate = route->current();

  // Provider.
  const ClassifierProviderMap providers = classifier_provider_snapshot(*runner);
  if (autonomous && !providers.contains(candidate.provider)) {
    if (tool_flow) {
      OW_LOG_DEBUG(kGateTarget, "tool_flow classifier provider unavailable; falling back to human approval",
                   {"provider", candidate.provider});
      state->cache = fallback(ClassifierFallbackCause::ProviderUnavailable);
      co_return Outcome{Outcome::BackToMonitor{}};
    }
    core::ProviderError error{core::ProviderError::Other{
        "classifier_provider_unavailable", fmt::format(fmt::runtime(kProviderUnavailableText), candidate.provider)}};
    GateTurnEnd end = co_await end_turn_with_model_error(runner, batch, std::move(error), true);
    co_return Outcome{Outcome::TurnEnded{std::move(end)}};
  }

  // Context.
  classifier::ClassifierSession session = review_session(*runner, request, candidate);
  ClassifierModelDescription described = describe_classifier_model(candidate);
  session.input.autonomous_instructions = co_await classifier_context(runner, std::move(described));

  // Circuit breaker.
  const auto breaker = gate_breaker(*runner);
  if (breaker) {
    const std::uint64_t now = classifier_breaker_now(*runner);
    const provider_health::ClassifierSkip skip =
        breaker->with([&](const provider_health::ClassifierBreaker& b) { return b.should_skip(now); });
    if (skip.kind != provider_health::ClassifierSkip::Kind::proceed) {
      std::vector<base::log::Field> fields = identity_fields(*runner, request.tool_name, request.call_id);
      fields.emplace_back("event", "permission_classifier.circuit_breaker_skipped");
      fields.emplace_back("decision", skip_text(skip));
      base::log::emit(base::log::Level::info, kGateTarget,
                      "permission classifier skipped by circuit breaker; falling back to human approval", fields);
      if (!autonomous) co_return Outcome{Outcome::AskDeveloper{}};
      state->cache = fallback(skip.kind == provider_health::ClassifierSkip::Kind::disabled
                                  ? ClassifierFallbackCause::BreakerCircuitOpen
                                  : ClassifierFallbackCause::BreakerBackoff);
      co_return Outcome{Outcome::BackToMonitor{}};
    }
  }

  // The classification raced against cancellation, shutdown and a monitor change; the losing
  // classification is dropped with its task.
  auto judge = gate_classifier(*runner, providers, request.model_selection);
  auto handle = rt::spawn(judge->classify(std::move(session)), "permission-classifier");
  rt::AbortOnDrop abort_on_drop(handle.abort_handle());
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = runner->signals.turn_cancel;
  std::optional<rt::watch::Receiver<bool>> shutdown = runner->signals.shutdown;
  std::optional<classifier::ClassifierResult> result;
  for (;;) {
    WatchChange<std::uint64_t> on_cancel{cancel ? &*cancel : nullptr, true};
    WatchChange<bool> on_shutdown{shutdown ? &*shutdown : nullptr, true};
    MonitorChange on_monitor{monitor_watch && *monitor_watch ? &**monitor_watch : nullptr};
    auto won = co_await rt::select_random(on_cancel, on_shutdown, on_monitor, handle.on_join());
    if (won.index() == 0) {
      GateTurnEnd end = co_await end_turn_cancelled(runner, batch);
      co_return Outcome{Outcome::TurnEnded{std::move(end)}};
    }
    if (won.index() == 1) {
      GateTurnEnd end = co_await end_turn_on_shutdown(runner, batch);
      co_return Outcome{Outcome::TurnEnded{std::move(end)}};
    }
    if (won.index() == 2) {
      if (std::get<2>(won)) co_return Outcome{Outcome::RestartGate{}};
      monitor_watch->reset();   // its sender is gone: nothing can change the monitor any more
      continue;
    }
    auto joined = std::get<3>(std::move(won));
    abort_on_drop.release();
    if (!joined) {
      if (joined.error().payload) std::rethrow_exception(joined.error().payload);
      rt::throw_cancelled();
    }
    result.emplace(std::move(*joined));
    break;
  }

  if (!*result) {
    const classifier::ClassifierError& error = result->error();
    const std::uint64_t failed_at = classifier_breaker_now(*runner);
    if (breaker) breaker->with([&](provider_health::ClassifierBreaker& b) { b.record_failure(failed_at); });
    std::vector<base::log::Field> fields = identity_fields(*runner, request.tool_name, request.call_id);
    fields.emplace_back("error", error.display());
    base::log::emit(base::log::Level::warn, kGateTarget,
                    autonomous ? "permission classifier call failed; falling back to human approval"
                               : "human-only permission classifier call failed; falling back to human approval",
                    fields);
    if (!autonomous) co_return Outcome{Outcome::AskDeveloper{}};
    core::DaemonEvent failed(core::DaemonEvent::PermissionClassifierFailed{
        runner->identity.prompt_id, request.call_id, request.tool_name, std::string(error.kind_code()),
        classifier::sanitize_error_message(error.display()), std::string(kFallbackAction),
        runner->identity.subagent_handle});
    auto sent = co_await turn_runner_impl::send_event(runner, std::move(failed));
    if (!sent) co_return Outcome{Outcome::EventError{std::move(sent.error())}};
    state->cache = fallback(fallback_cause(error.kind));
    co_return Outcome{Outcome::BackToMonitor{}};
  }

  const classifier::ClassifierAssessment assessment = std::move(**result);
  if (breaker) breaker->with([](provider_health::ClassifierBreaker& b) { b.record_success(); });
  if (state->decisions != std::numeric_limits<std::uint8_t>::max()) ++state->decisions;
  {
    std::vector<base::log::Field> fields = identity_fields(*runner, request.tool_name, request.call_id);
    fields.emplace_back("event", "permission_classifier.completed");
    fields.emplace_back("outcome", outcome_name(assessment.outcome));
    fields.emplace_back("risk_level", risk_name(assessment.risk_level));
    fields.emplace_back("user_permissiveness_level", permissiveness_name(assessment.user_permissiveness));
    fields.emplace_back("explanation_len", static_cast<std::uint64_t>(assessment.explanation.as_str().size()));
    base::log::emit(base::log::Level::info, kGateTarget,
                    autonomous ? "permission classifier completed" : "human-only permission classifier completed",
                    fields);
  }

  // Persisted before it is announced.
  const std::optional<std::string> command = extract_shell_command(request.tool_name, request.input);
  core::Message::ClassifierDecisionV1 record{runner->identity.prompt_id,
                                             request.call_id,
                                             request.tool_name,
                                             command,
                                             assessment.outcome,
                                             assessment.risk_level,
                                             assessment.user_permissiveness,
                                             assessment.explanation,
                                             base::Timestamp::from_system(
                                                 runner->entry.clock ? runner->entry.clock->utc_now()
                                                                     : rt::current_clock().utc_now()),
                                             runner->identity.subagent_handle};
  std::vector<core::Message> messages;
  messages.push_back(core::Message{std::move(record)});
  auto persisted = co_await turn_runner_impl::append_messages(runner, std::move(messages));
  if (!persisted) {
    core::ProviderError error{core::ProviderError::Transport{
        fmt::format("failed to persist classifier decision: {}", persisted.error().display()),
        core::TransportKind::other, std::nullopt}};
    GateTurnEnd end = co_await end_turn_with_model_error(runner, batch, std::move(error), false);
    co_return Outcome{Outcome::TurnEnded{std::move(end)}};
  }
  core::DaemonEvent announced(core::DaemonEvent::ClassifierDecision{
      runner->identity.prompt_id, request.call_id, request.tool_name, command, assessment.outcome,
      assessment.risk_level, assessment.user_permissiveness, assessment.explanation.as_str(),
      runner->identity.subagent_handle});
  auto sent = co_await turn_runner_impl::send_event(runner, std::move(announced));
  if (!sent) co_return Outcome{Outcome::EventError{std::move(sent.error())}};

  CachedClassifierDecision decided = permissions::decided_classifier_decision(
      assessment.explanation.as_str(), assessment.outcome, assessment.risk_level, assessment.user_permissiveness);
  const bool read_only = permissions::is_readonly_filesystem_tool(request.tool_name, request.input);
  if (autonomous) {
    if (assessment.outcome == core::ClassifierOutcome::deny && !read_only)
      record_denial(*runner, assessment.explanation.as_str());
    if (assessment.outcome == core::ClassifierOutcome::allow) state->allowed_candidate = request.candidate_rule;
    if (assessment.outcome == core::ClassifierOutcome::unsure &&
        turn_runner::classifier_unsure_should_recheck(request.tool_name, state->decisions)) {
      state->cache.reset();
    } else {
      state->cache = std::move(decided);
    }
    co_return Outcome{Outcome::BackToMonitor{}};
  }

  if (assessment.outcome == core::ClassifierOutcome::deny && !read_only) {
    const auto policy = current_permission_policy(*runner);
    const std::string root = base::utf8_lossy(project_directory(*runner).native());
    const permissions::MonitorToolCall call{request.call_id, request.tool_name, request.input, request.paths};
    if (!permissions::has_explicit_tool_allow(call, policy->permission_evaluator, root)) {
      record_denial(*runner, assessment.explanation.as_str());
      permissions::DenyReason reason{
          permissions::DenyReason::Classifier{core::ClassifierOutcome::deny, assessment.explanation.as_str()}};
      log_monitor_evaluated(*runner, MonitorEvaluatedLog{request.tool_name, request.call_id, "deny",
                                                         std::string("Classifier"), std::nullopt, std::nullopt,
                                                         request.paths.size(), assessment.outcome});
      co_return Outcome{Outcome::DenyNow{std::move(reason)}};
    }
  }
  if (assessment.outcome == core::ClassifierOutcome::allow) state->allowed_candidate = request.candidate_rule;
  state->cache = std::move(decided);
  co_return Outcome{Outcome::BackToMonitor{}};
}

}  // namespace ow::daemon::agent_loop::permission_gate
