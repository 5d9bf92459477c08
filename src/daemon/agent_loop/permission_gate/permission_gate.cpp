#include "daemon/agent_loop/permission_gate/permission_gate.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/tool/shell_tool_names.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permission_gate/classifier_consultation.hpp"
#include "daemon/agent_loop/permission_gate/tool_paths.hpp"
#include "daemon/agent_loop/permissions/permission_wait.hpp"
#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/redirect_resolution.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_flow/review.hpp"
#include "daemon/write_authorization/permission_publication.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using Outcome = PermissionGateOutcome;
using permissions::MonitorResolution;
using WaitKind = PermissionWaitOutcome::Kind;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Everything one gate keeps across its passes; it dies with the gate.
struct Gate {
  std::shared_ptr<TurnRunner> runner;
  PermissionGateCall call;
  GateBatch batch;
  std::vector<PermissionNotice>* notices = nullptr;
  fs::path project_root;
  std::optional<allowed_paths::FilesystemAccessDecision> filesystem_decision;
  std::optional<rt::watch::Receiver<std::uint64_t>> monitor_watch;
  std::size_t notices_at_entry = 0;
  // Phase A.
  core::PermissionMonitor monitor;
  std::vector<permissions::EvaluatorPath> paths;
  Outcome::Proceed proceed;
  // The passes.
  ConsultationState consultation;
  std::set<std::string, std::less<>> approved_subjects;
  std::optional<permissions::ResolvedRedirectContext> redirects;
};

// What a step of the gate ended in: the gate's outcome, a restart of the protections and the
// passes under the current monitor, or nothing (go on).
struct Step {
  std::optional<Outcome> outcome;
  bool restart = false;
  static Step done(Outcome outcome) { return {std::move(outcome), false}; }
  static Step again() { return {std::nullopt, true}; }
  static Step go_on() { return {}; }
};

Outcome turn_ended(GateTurnEnd end) { return Outcome{Outcome::TurnEnded{std::move(end)}}; }

std::string_view monitor_name(const core::PermissionMonitor& monitor) {
  static constexpr std::string_view kNames[] = {"standard", "bypass", "bypass_plus", "autonomous"};
  return kNames[monitor.v.index()];
}

bool is_bypass(const core::PermissionMonitor& monitor) {
  return std::holds_alternative<core::PermissionMonitor::Bypass>(monitor.v) ||
         std::holds_alternative<core::PermissionMonitor::BypassPlus>(monitor.v);
}

std::string rule_source_name(const permissions::RuleSource& source) {
  static constexpr std::string_view kNames[] = {"Seed", "UserConfig", "SessionOverlay", "SessionPlanSeed"};
  return std::string(kNames[source.v.index()]);
}

std::string allow_source_name(const permissions::AllowSource& source) {
  using S = permissions::AllowSource;
  return std::visit(Overloaded{
                        [](const S::Bypass&) { return std::string("BypassReadFastPath"); },
                        [](const S::ReadFastPath&) { return std::string("ReadFastPath"); },
                        [](const S::ExplicitRule& r) { return "ExplicitRule { source: " + rule_source_name(r.source) + " }"; },
                        [](const S::Builtin&) { return std::string("Builtin"); },
                        [](const S::CachedClassifierAllow&) { return std::string("CachedClassifierAllow"); },
                        [](const S::PendingApproval&) { return std::string("PendingApproval"); },
                    },
                    source.v);
}

std::string deny_source_name(const permissions::DenyReason& reason) {
  using D = permissions::DenyReason;
  return std::visit(Overloaded{
                        [](const D::PermissionPolicy& d) {
                          return fmt::format("PermissionPolicy({})", permissions::debug_name(d.verdict));
                        },
                        [](const D::Classifier&) { return std::string("Classifier"); },
                        [](const D::ConsecutiveDenialCeiling&) { return std::string("ConsecutiveDenialCeiling"); },
                    },
                    reason.v);
}

std::optional<core::ClassifierOutcome> cached_outcome(const std::optional<permissions::CachedClassifierDecision>& cache) {
  if (!cache) return std::nullopt;
  if (const auto* decided = std::get_if<permissions::CachedClassifierDecision::Decided>(&cache->v)) return decided->outcome;
  return core::ClassifierOutcome::unsure;
}

std::optional<std::string> input_path(const boost::json::value& input) {
  const auto* object = input.if_object();
  const auto* path = object ? object->if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return std::string(path->get_string());
}

std::optional<rt::watch::Receiver<std::uint64_t>> gate_monitor_watch(const TurnRunner& runner) {
  if (runner.permissions.monitor_revision) {
    rt::watch::Receiver<std::uint64_t> watch = *runner.permissions.monitor_revision;
    watch.mark_unchanged();
    return watch;
  }
  if (runner.session.app) return runner.session.app->permission_state.permission_monitor_revision->subscribe();
  return std::nullopt;
}

// A monitor change restarts the gate: the notices it appended go, and the change is seen.
void prepare_restart(Gate* g) {
  if (g->notices->size() > g->notices_at_entry) g->notices->resize(g->notices_at_entry);
  if (g->monitor_watch) g->monitor_watch->mark_unchanged();
}

rt::Task<Step> answer(Gate* g, std::string text) {
  auto sent = co_await answer_call(g->runner, g->batch, g->call.call_id, std::move(text));
  if (!sent) co_return Step::done(Outcome{Outcome::EventError{std::move(sent.error())}});
  co_return Step::done(Outcome{Outcome::Handled{}});
}

// The developer's answer: Approved or Denied, else the step the other ways out lead to.
struct Asked {
  std::optional<PermissionWaitOutcome> answer;
  Step step;
};

rt::Task<Asked> ask_developer(Gate* g, std::string question, std::optional<core::PermissionCandidateRuleContext> candidate,
                              std::optional<core::PermissionClassifierUnsureReportV1> unsure, bool denial_ceiling) {
  PermissionWaitRequest request;
  request.question = std::move(question);
  if (g->batch.results) request.pending_tool_results = *g->batch.results;
  request.candidate_rule = std::move(candidate);
  request.tool_call = core::PermissionToolCallContext{g->call.call_id, g->call.tool_name, g->call.input};
  request.classifier_unsure_report = std::move(unsure);
  // The ceiling question stays private: never published, and a monitor change does not withdraw it.
  request.is_private = denial_ceiling;
  if (!denial_ceiling) request.monitor = g->monitor_watch;
  auto waited = co_await await_interrogative_approval_inner(g->runner, std::move(request));
  if (!waited) co_return Asked{std::nullopt, Step::done(Outcome{Outcome::EventError{std::move(waited.error())}})};
  // Whatever changed while the question was open was the wait's to handle.
  if (g->monitor_watch) g->monitor_watch->mark_unchanged();
  switch (waited->kind) {
    case WaitKind::Approved:
    case WaitKind::Denied:
      co_return Asked{*waited, Step::go_on()};
    case WaitKind::TurnCancelled: {
      GateTurnEnd end = co_await end_turn_cancelled(g->runner, g->batch);
      co_return Asked{std::nullopt, Step::done(turn_ended(std::move(end)))};
    }
    case WaitKind::DaemonShutdown:
      co_return Asked{std::nullopt, Step::done(turn_ended(GateTurnEnd{1, std::nullopt}))};
    case WaitKind::PermissionMonitorChanged:
      co_return Asked{std::nullopt, Step::again()};
  }
  co_return Asked{std::nullopt, Step::again()};
}

rt::Task<std::vector<permissions::EvaluatorPath>> evaluator_paths(Gate* g) {
  const fs::path cwd = current_working_directory(*g->runner);
  auto handle = rt::spawn_blocking(
      [tool = g->call.tool_name, input = g->call.input, project = g->project_root, cwd] {
        return evaluator_paths_with_resolved_targets(tool, input, project, cwd);
      },
      "evaluator-paths");
  auto joined = co_await handle.join();
  if (joined) co_return std::move(*joined);
  // The lexical spellings need no disk; the resolved targets only ever made a verdict stricter.
  OW_LOG_WARN(kGateTarget, "resolved tool target task failed; judging the lexical paths only",
              {"tool_name", g->call.tool_name});
  co_return evaluator_paths_for_tool(g->call.tool_name, g->call.input, g->project_root, cwd);
}

// Steps 4 to 7: the monitor, the paths, the built-in protections, the pass state, the redirects.
rt::Task<Step> prepare_passes(Gate* g) {
  TurnRunner& runner = *g->runner;
  g->proceed = Outcome::Proceed{};
  g->monitor = active_permission_monitor(runner);
  OW_LOG_DEBUG(kGateTarget, "permission gate: loaded active monitor for tool call", {"monitor", monitor_name(g->monitor)},
               {"tool_name", g->call.tool_name}, {"call_id", g->call.call_id});
  g->paths = co_await evaluator_paths(g);
  const auto policy = current_permission_policy(runner);

  if (!is_bypass(g->monitor)) {
    std::optional<config::PermissionSettingsConfig> settings;
    if (runner.session.app) {
      settings = runner.session.app->models.config.load()->config.permissions;
    } else if (runner.session.config) {
      settings = runner.session.config->config.permissions;
    }
    const std::string project = base::utf8_lossy(g->project_root.native());
    const std::string cwd = base::utf8_lossy(current_working_directory(runner).native());
    std::vector<std::string> targets;
    for (const auto& path : g->paths)
      if (path.resolved_target) targets.push_back(path.raw);
    // Globs, links and the trees a command reads are looked up on disk: off the runtime's workers.
    auto judge = [tool = g->call.tool_name, input = g->call.input, project, cwd, targets = std::move(targets), policy,
                  settings = std::move(settings)] {
      return protections::evaluate_protections(
          protections::ProtectionRequest{tool, input, project, policy->permission_evaluator, settings, cwd, targets});
    };
    auto judged = co_await rt::spawn_blocking(std::move(judge), "protections").join();
    protections::ProtectionDecision decision;
    if (judged) {
      decision = std::move(*judged);
    } else {
      OW_LOG_WARN(kGateTarget, "built-in protection task failed; asking about the call", {"tool_name", g->call.tool_name});
      decision = protections::ProtectionDecision::with_verdict(protections::kSensitiveFloor,
                                                               "the built-in protections could not judge the call");
    }
    g->proceed.grep_filter = decision.grep_filter;
    if (decision.level == protections::kSensitiveFloor) {
      if (policy->permission_evaluator.evaluate(g->call.tool_name, g->call.input) == permissions::PermissionVerdict::Deny) {
        OW_LOG_DEBUG(kGateTarget, "built-in medium protection deferred to stricter user-authored deny",
                     {"tool_name", g->call.tool_name}, {"call_id", g->call.call_id});
      } else {
        std::string reasons;
        for (std::size_t i = 0; i < decision.messages.size(); ++i) reasons += (i > 0 ? "\n" : "") + decision.messages[i];
        std::string question =
            fmt::format("Allow tool '{}' despite built-in sensitive-data protection?\n\n{}", g->call.tool_name, reasons);
        auto candidate = protection_permission_candidate_rule_context(g->call.tool_name, g->call.input);
        Asked asked = co_await ask_developer(g, std::move(question), std::move(candidate), std::nullopt, false);
        if (!asked.answer) co_return std::move(asked.step);
        if (asked.answer->kind == WaitKind::Denied) {
          std::string text = fmt::format("tool '{}' denied by user", g->call.tool_name);
          co_return co_await answer(g, std::move(text));
        }
      }
    } else if (decision.level > protections::kSensitiveFloor) {
      std::string text = protection_denial_text(g->call.tool_name, decision.messages);
      co_return co_await answer(g, std::move(text));
    }
  }

  g->consultation = ConsultationState{};
  g->approved_subjects.clear();
  g->redirects.reset();
  if (core::is_shell_tool_name(g->call.tool_name)) {
    std::vector<std::string> commands = permissions::shell_exec_commands(g->call.input);
    std::optional<std::string> cwd = base::utf8_lossy(current_working_directory(runner).native());
    auto handle = permissions::spawn_resolved_redirect_context(std::move(commands), std::move(cwd));
    auto joined = co_await handle.join();
    if (joined) {
      g->redirects.emplace(std::move(*joined));
    } else {
      const std::string join_error =
          joined.error().is_panic() ? "task panicked: " + joined.error().message : std::string("task was cancelled");
      OW_LOG_WARN(kGateTarget, "redirect resolution task failed; treating all redirects as unresolved",
                  {"join_error", join_error});
      g->redirects.emplace(std::vector<permissions::ResolvedRedirectContext::Entry>{});
    }
  }
  co_return Step::go_on();
}

void log_resolution(const Gate& g, const MonitorResolution& resolution) {
  MonitorEvaluatedLog line{g.call.tool_name, g.call.call_id, resolution.label(), std::nullopt, std::nullopt,
                           std::nullopt,     g.paths.size(),  cached_outcome(g.consultation.cache)};
  std::optional<std::string_view> opaque;
  std::visit(Overloaded{
                 [&](const MonitorResolution::Allow& a) { line.source = allow_source_name(a.source); },
                 [&](const MonitorResolution::Deny& d) { line.source = deny_source_name(d.reason); },
                 [&](const MonitorResolution::Interrogate& i) {
                   line.kind = payload_kind(i.reason);
                   opaque = interrogative_opaque_shell_reason(question_kind(i.reason));
                 },
                 [&](const MonitorResolution::ConsultClassifier&) {
                   if (auto reason = permissions::opaque_shell_reason_for_tool_input(g.call.tool_name, g.call.input))
                     opaque = permissions::description(*reason);
                 },
             },
             resolution.v);
  line.opaque_shell_reason = opaque;
  log_monitor_evaluated(*g.runner, line);
}

void append_notices(Gate* g, const std::vector<std::string>& messages) {
  for (const auto& message : messages) g->notices->push_back(PermissionNotice{g->call.tool_name, message});
}

// A classifier allow that the monitor then allowed becomes one session grant; failures only warn.
void grant_classifier_allow(Gate* g) {
  const auto& cache = g->consultation.cache;
  const auto* decided = cache ? std::get_if<permissions::CachedClassifierDecision::Decided>(&cache->v) : nullptr;
  if (decided == nullptr || decided->outcome != core::ClassifierOutcome::allow || !g->consultation.allowed_candidate)
    return;
  core::PermissionCandidateRuleContext candidate = std::move(*g->consultation.allowed_candidate);
  g->consultation.allowed_candidate.reset();
  const auto& app = g->runner->session.app;
  if (!app) return;
  auto rule = permissions::grant_rule_from_floor_context(candidate.floor_context);
  if (!rule) {
    OW_LOG_WARN(kGateTarget, "classifier permission candidate rule failed to compile; skipping session grant",
                {"err", rule.error().display()}, {"tool_name", g->call.tool_name});
    return;
  }
  const std::uint64_t anchor =
      app->session.session_history.messages->with([](const auto& m) { return m.size(); });
  const write_authorization::PermissionPublicationHandles handles(app->permission_state.slots);
  auto added = write_authorization::add_grant_and_publish(*app->permission_state.permission_store, handles,
                                                          std::move(*rule), permissions::GrantSource::Classifier,
                                                          std::nullopt, anchor);
  if (!added)
    OW_LOG_WARN(kGateTarget, "classifier permission overlay grant failed", {"err", added.error().display()},
                {"tool_name", g->call.tool_name});
}

// The subject an approval adds to the approved subjects; none: nothing further to resolve.
std::optional<std::string> approved_subject(const Gate& g, const permissions::InterrogationReason& reason,
                                            const std::optional<core::PermissionCandidateRuleContext>& offered) {
  if (offered && offered->floor_context.subject_kind == "path") return offered->floor_context.subject;
  const std::uint8_t kind = payload_kind(reason);
  if (core::is_shell_tool_name(g.call.tool_name)) {
    const auto* human = std::get_if<permissions::InterrogationReason::HumanOnly>(&reason.v);
    if (kind == 0 || (human && human->opaque_shell_reason)) return reason.subject();
    return std::nullopt;
  }
  if (kind <= 2) return reason.subject();
  return std::nullopt;
}

rt::Task<Step> on_interrogate(Gate* g, MonitorResolution::Interrogate verdict) {
  const PermissionQuestionKind kind = question_kind(verdict.reason);
  const std::uint8_t code = payload_kind(verdict.reason);

  std::optional<core::PermissionCandidateRuleContext> offered;
  if (verdict.candidate_rule && verdict.candidate_rule->floor_context.subject_kind == "path") {
    offered = verdict.candidate_rule;
  } else {
    offered = permission_candidate_rule_context_with_project_path(g->call.tool_name, kind, g->call.input, g->project_root);
    if (!offered) offered = verdict.candidate_rule;
  }

  const auto* human = std::get_if<permissions::InterrogationReason::HumanOnly>(&verdict.reason.v);
  const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&g->monitor.v);
  if (human && human->opaque_shell_reason != permissions::OpaqueShellReason::DynamicChdirTarget &&
      g->consultation.decisions == 0 && autonomous) {
    ConsultationRequest request{ConsultationForm::human_only, g->call.call_id,          g->call.tool_name,
                                g->call.input,                g->paths,                 autonomous->classifier_model,
                                offered,                      *autonomous};
    ConsultationOutcome consulted =
        co_await consult_permission_classifier(g->runner, std::move(request), &g->consultation, g->batch, &g->monitor_watch);
    using C = ConsultationOutcome;
    if (std::holds_alternative<C::BackToMonitor>(consulted.v)) co_return Step::go_on();
    if (auto* deny = std::get_if<C::DenyNow>(&consulted.v)) {
      std::string text =
          deny_verdict_text(g->call.tool_name, deny->reason, g->filesystem_decision,
                            g->runner->tools.tool_name_prefix.value_or(""), g->project_root, input_path(g->call.input));
      co_return co_await answer(g, std::move(text));
    }
    if (std::holds_alternative<C::RestartGate>(consulted.v)) co_return Step::again();
    if (auto* ended = std::get_if<C::TurnEnded>(&consulted.v)) co_return Step::done(turn_ended(std::move(ended->end)));
    if (auto* error = std::get_if<C::EventError>(&consulted.v))
      co_return Step::done(Outcome{Outcome::EventError{std::move(error->error)}});
    // AskDeveloper: the question below.
  }

  std::string question = interrogative_question(g->call.tool_name, kind);
  append_tool_flow_review_payload(question, g->call.tool_name, g->call.input, tool_flow_settings(*g->runner),
                                  tool_flow::review_payload);
  auto unsure = classifier_unsure_report_for_prompt(kind, g->call.tool_name, g->consultation.cache);
  const bool ceiling = code == 3;
  Asked asked = co_await ask_developer(g, std::move(question), offered, std::move(unsure), ceiling);
  if (!asked.answer) co_return std::move(asked.step);

  const std::optional<allowed_paths::AllowedPathGrantSet>* grants =
      verdict.filesystem_decision ? &verdict.filesystem_decision->grants : nullptr;
  if (asked.answer->kind == WaitKind::Denied) {
    const bool not_approved = asked.answer->source == PermissionWaitOutcome::DenialSource::NoUsableAnswer;
    std::optional<allowed_paths::AllowedPathGrantSet> paths;
    if (grants) paths = *grants;
    std::string text = developer_denial_text(g->call.tool_name, paths, not_approved, g->project_root);
    co_return co_await answer(g, std::move(text));
  }
  if (grants && *grants && code != 4) g->proceed.approved_grants = **grants;
  if (verdict.filesystem_decision) g->proceed.path_decision = verdict.filesystem_decision;
  auto subject = approved_subject(*g, verdict.reason, offered);
  if (!subject) co_return Step::done(Outcome{std::move(g->proceed)});
  g->approved_subjects.insert(std::move(*subject));
  co_return Step::go_on();
}

rt::Task<Step> on_consult(Gate* g, MonitorResolution::ConsultClassifier verdict) {
  core::PermissionMonitor::Autonomous settings;
  if (const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&g->monitor.v)) settings = *autonomous;
  settings.classifier_rules = verdict.classifier_rules;
  ConsultationRequest request{ConsultationForm::autonomous,    g->call.call_id, g->call.tool_name,
                              g->call.input,                   g->paths,        verdict.classifier_model,
                              std::move(verdict.candidate_rule), settings};
  ConsultationOutcome consulted =
      co_await consult_permission_classifier(g->runner, std::move(request), &g->consultation, g->batch, &g->monitor_watch);
  using C = ConsultationOutcome;
  if (std::holds_alternative<C::RestartGate>(consulted.v)) co_return Step::again();
  if (auto* ended = std::get_if<C::TurnEnded>(&consulted.v)) co_return Step::done(turn_ended(std::move(ended->end)));
  if (auto* error = std::get_if<C::EventError>(&consulted.v))
    co_return Step::done(Outcome{Outcome::EventError{std::move(error->error)}});
  co_return Step::go_on();
}

// Steps 8 to 14, until a pass allows or denies, or the gate must start again.
rt::Task<Step> resolution_passes(Gate* g) {
  for (;;) {
    MonitorCall call{g->call.call_id, g->call.tool_name, g->call.input, g->paths};
    MonitorResolution resolution =
        resolve_permission_monitor(*g->runner, g->monitor, call, g->consultation.cache, g->filesystem_decision,
                                   g->approved_subjects, g->redirects);
    log_resolution(*g, resolution);
    if (auto* allow = std::get_if<MonitorResolution::Allow>(&resolution.v)) {
      append_notices(g, allow->rule_messages);
      grant_classifier_allow(g);
      if (allow->filesystem_decision && allow->filesystem_decision->grants)
        g->proceed.approved_grants = allow->filesystem_decision->grants;
      g->proceed.path_decision = allow->filesystem_decision;
      co_return Step::done(Outcome{std::move(g->proceed)});
    }
    if (auto* deny = std::get_if<MonitorResolution::Deny>(&resolution.v)) {
      append_notices(g, deny->rule_messages);
      std::string text = deny_verdict_text(g->call.tool_name, deny->reason, g->filesystem_decision,
                                           g->runner->tools.tool_name_prefix.value_or(""), g->project_root);
      co_return co_await answer(g, std::move(text));
    }
    Step step = Step::go_on();
    if (auto* ask = std::get_if<MonitorResolution::Interrogate>(&resolution.v)) {
      step = co_await on_interrogate(g, std::move(*ask));
    } else {
      MonitorResolution::ConsultClassifier consult = std::get<MonitorResolution::ConsultClassifier>(std::move(resolution.v));
      step = co_await on_consult(g, std::move(consult));
    }
    if (step.outcome || step.restart) co_return step;
  }
}

}  // namespace

rt::Task<PermissionGateOutcome> resolve_permission_and_classifier(std::shared_ptr<TurnRunner> runner,
                                                                  PermissionGateCall call,
                                                                  std::vector<core::ContentBlock::ToolUse> tool_uses,
                                                                  std::vector<core::ToolResult>* results,
                                                                  std::vector<PermissionNotice>* notices) {
  Gate g;
  g.runner = runner;
  g.call = std::move(call);
  g.batch = GateBatch{std::move(tool_uses), results};
  g.notices = notices;
  g.project_root = project_directory(*runner);

  FilesystemDecisionOutcome decided = co_await filesystem_decision_for_tool(runner, g.call.tool_name, g.call.input);
  if (auto* refused = std::get_if<FilesystemDecisionOutcome::Refused>(&decided.v)) {
    std::string text = refused->error.display();
    Step step = co_await answer(&g, std::move(text));
    co_return std::move(*step.outcome);
  }
  if (auto* known = std::get_if<FilesystemDecisionOutcome::Decided>(&decided.v))
    g.filesystem_decision = allowed_paths::FilesystemAccessDecision{std::move(known->grants)};

  g.monitor_watch = gate_monitor_watch(*runner);
  g.notices_at_entry = notices->size();
  // The question tool is how the model asks the developer: nothing guards it.
  if (g.call.tool_name == "ask_user_question") co_return Outcome{Outcome::Proceed{}};

  for (;;) {
    Step prepared = co_await prepare_passes(&g);
    if (prepared.outcome) co_return std::move(*prepared.outcome);
    if (prepared.restart) {
      prepare_restart(&g);
      continue;
    }
    Step passed = co_await resolution_passes(&g);
    if (passed.outcome) co_return std::move(*passed.outcome);
    prepare_restart(&g);
  }
}

}  // namespace ow::daemon::agent_loop::permission_gate
