#include "daemon/tools/handoff_plan/coordinator.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/event/daemon_event.hpp"
#include "core/state/state_values.hpp"
#include "core/tool/ref_scanner.hpp"
#include "core/tool/tool_input.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/plan_handoff.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/prompt/skill_resolver.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/handoff_plan/handoff_completion.hpp"
#include "daemon/tools/handoff_plan/handoff_text.hpp"
#include "daemon/tools/handoff_plan/plan_seal.hpp"
#include "daemon/write_authorization/coordinator.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;
using Outcome = core::PlanHandoffOutcome;
using Guarded = std::expected<PlanSnapshot, core::ToolOutput>;
using CancelBranch = write_authorization::TurnWriteAuthorizationAdapter::CancelBranch;
using ShutdownBranch = write_authorization::TurnWriteAuthorizationAdapter::ShutdownBranch;

constexpr std::string_view kLogTarget = "plan_handoff";

Outcome unavailable_outcome(std::string reason) {
  return Outcome{std::expected<core::ToolOutput, core::ToolError>(
      std::unexpect, core::ToolError{core::ToolError::Unavailable{std::move(reason)}})};
}
Outcome failed(core::ToolError error) {
  return Outcome{std::expected<core::ToolOutput, core::ToolError>(std::unexpect, std::move(error))};
}
Outcome answered(core::ToolOutput output) { return Outcome{std::move(output)}; }

std::expected<std::string, std::string> read_active_plan_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return bytes.str();
}

std::string display_path_of(const state::AppState& app, const fs::path& plan) {
  const fs::path& project = app.identity.session_context.project_dir;
  if (!project.empty()) {
    const fs::path relative = plan.lexically_relative(project);
    if (!relative.empty() && *relative.begin() != "..") return relative.string();
  }
  return plan.string();
}

bool context_clear_disabled(const state::AppState& app) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  return config->config.daemon && config->config.daemon->disable_context_clear;
}

// The continuation prompt for `facet`, checked before anything is sealed: the turn's context
// clear resolves it again and cannot take back a seal or a facet switch once it fails there.
std::expected<std::string, core::ToolError> build_plan_handoff_continuation(const state::AppState& app,
                                                                            std::string_view facet,
                                                                            std::string_view display_path,
                                                                            std::string_view plan_text) {
  const std::shared_ptr<const services::FacetRegistry> facets = app.services.facet_registry.load();
  if (!facets || !facets->get(facet))
    return std::unexpected(unavailable_error(fmt::format("target facet '{}' is not registered", facet)));
  std::string continuation = format_approved_plan_prompt(display_path, plan_text);
  if (!core::scan_skill_refs(continuation).empty() || !prompt::scan_unresolved_skill_shorthand(continuation).empty())
    return std::unexpected(unavailable_error(
        "plan handoff continuation skill reference failed: skill registry unavailable for plan handoff references"));
  return continuation;
}

// The current hand-off's state carried through the approval chain.
struct Approval {
  std::shared_ptr<state::AppState> app;
  std::string prefix;
  fs::path plan;
  std::string fingerprint;
  PlanSnapshot guard_snapshot;
  std::string facet;
};

// verify → seal → completion; nothing on success, else the call's result.
rt::Task<std::optional<Outcome>> run_approval_chain(Approval a) {
  auto fresh = co_await verify_plan_scan(a.app, a.prefix, a.guard_snapshot, a.plan, a.fingerprint);
  if (!fresh) co_return answered(std::move(fresh.error()));
  auto sealed = co_await seal_plan_epoch(a.app, a.plan, std::move(*fresh));
  if (!sealed) co_return failed(std::move(sealed.error()));
  auto completed = co_await unflag_stale_plans_and_goals(a.app, a.plan, a.facet);
  if (!completed) co_return failed(std::move(completed.error()));
  co_return std::nullopt;
}

}  // namespace

std::expected<GuardDirectoryState, std::string> load_guard_state_blocking(const fs::path& dir) {
  auto history = history::load_history(dir);
  if (!history) return std::unexpected(history.error().display());
  const session_resume::PlanEpochProvenance provenance = session_resume::replay_plan_epoch_provenance(*history);
  GuardDirectoryState out;
  out.known.known_names = provenance.sealed_plan_names;
  if (!provenance.tracked_plans.empty()) out.known.sealed_snapshot = provenance.tracked_plans;
  auto scan = scan_plan_dir_fingerprints(dir);
  if (!scan) return std::unexpected(std::move(scan.error()));
  out.scan = std::move(*scan);
  return out;
}

rt::Task<Guarded> guard_plan(std::shared_ptr<state::AppState> app, std::string prefix, fs::path active,
                             std::string fingerprint, std::optional<std::string> confirm_plan_path) {
  // Held to the end of the guard: no seal or plan record lands between the load and the scan.
  history::HistoryWriteGuard gate = co_await app->session.session_history.write_lock.lock();
  const fs::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto handle = rt::spawn_blocking([dir] { return load_guard_state_blocking(dir); }, "plan-handoff-guard");
  auto joined = co_await handle.join();
  if (!joined) co_return Guarded(std::unexpect, guard_verification_refusal(prefix, joined.error().message));
  if (!*joined) {
    OW_LOG_WARN(kPlanHandoffTarget, "plan handoff guard could not verify durable state or plan directory",
                {"error", joined->error()});
    co_return Guarded(std::unexpect, guard_verification_refusal(prefix, joined->error()));
  }
  const GuardDirectoryState& loaded = **joined;
  std::optional<core::ToolOutput> refused =
      judge_guard_scan(prefix, loaded.scan, active, fingerprint, loaded.known, confirm_plan_path);
  if (refused) co_return Guarded(std::unexpect, std::move(*refused));
  co_return Guarded(loaded.scan);
}

rt::Task<Guarded> verify_plan_scan(std::shared_ptr<state::AppState> app, std::string prefix, PlanSnapshot guard_snapshot,
                                   fs::path active, std::string fingerprint) {
  const std::string handoff = core::tool_display_name(prefix, kHandoffPlan);
  const fs::path dir = history::resolve_session_dir(app->sessions_dir(), app->session_id());
  auto handle = rt::spawn_blocking([dir] { return scan_plan_dir_fingerprints(dir); }, "plan-handoff-verify");
  auto joined = co_await handle.join();
  if (!joined)
    co_return Guarded(std::unexpect,
                      core::ToolOutput::error(fmt::format(
                          "plan handoff could not verify the plan directory before sealing; call {} again ({})", handoff,
                          joined.error().message)));
  if (!*joined) {
    OW_LOG_WARN(kPlanHandoffTarget, "plan handoff pre-seal plan scan failed", {"error", joined->error()});
    co_return Guarded(std::unexpect, core::ToolOutput::error(fmt::format(
                                         "plan handoff could not verify the plan directory before sealing; call {} again",
                                         handoff)));
  }
  if (auto refused = judge_pre_seal_scan(prefix, guard_snapshot, **joined, active, fingerprint))
    co_return Guarded(std::unexpect, std::move(*refused));
  co_return Guarded(std::move(**joined));
}

PlanHandoffCoordinatorImpl::PlanHandoffCoordinatorImpl(PlanHandoffParts parts)
    : parts_(std::move(parts)), cancel_baseline_(parts_.cancel_counter ? parts_.cancel_counter->borrow() : 0) {}

rt::Task<Outcome> PlanHandoffCoordinatorImpl::handoff_plan(std::shared_ptr<const core::PlanHandoffRequest> request) {
  return run(shared_from_this(), std::move(request));
}

rt::Task<Outcome> PlanHandoffCoordinatorImpl::run(std::shared_ptr<const PlanHandoffCoordinatorImpl> self,
                                                  std::shared_ptr<const core::PlanHandoffRequest> request) {
  const PlanHandoffParts& parts = self->parts_;
  const std::shared_ptr<state::AppState> app = parts.app;
  const std::string& prefix = parts.tool_name_prefix;
  const auto started = std::chrono::steady_clock::now();

  // 1. The active plan.
  const core::PlanEpoch epoch = app->session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty())
    co_return unavailable_outcome(
        fmt::format("no active plan has been written; call {} first", core::tool_display_name(prefix, kWritePlan)));
  const fs::path plan(epoch.path);

  // 2-3. Its text and fingerprint.
  auto reading = rt::spawn_blocking([plan] { return read_active_plan_bytes(plan); }, "plan-handoff-read");
  auto read = co_await reading.join();
  if (!read || !*read || !base::is_valid_utf8(**read)) co_return failed(core::ToolError{core::ToolError::EditFailed{}});
  const std::string plan_text = std::move(**read);
  const std::string fingerprint = core::plan_fingerprint(plan_text);
  if (base::trim_unicode_whitespace(plan_text).empty())
    co_return answered(
        core::invalid_tool_input(prefix, kHandoffPlan, "active plan file is empty; write a plan before handing it off"));

  // 4. The guard.
  auto guarded = co_await guard_plan(app, prefix, plan, fingerprint, request->confirm_plan_path);
  if (!guarded) co_return answered(std::move(guarded.error()));
  const std::string display_path = display_path_of(*app, plan);
  Approval approval{app, prefix, plan, fingerprint, std::move(*guarded), request->facet};
  const bool clear_disabled = context_clear_disabled(*app);

  auto leave_clear = [&](std::string continuation) {
    if (!parts.terminal_action) return;
    parts.terminal_action->set(core::ToolTerminalAction{
        core::ToolTerminalAction::ContextClearingHandoff{request->facet, plan, std::move(continuation)}});
  };

  // 5. Adventurous mode approves without asking.
  if (*app->session.adventurous_handoff.load()) {
    std::optional<std::string> continuation;
    if (!clear_disabled) {
      auto built = build_plan_handoff_continuation(*app, request->facet, display_path, plan_text);
      if (!built) co_return failed(std::move(built.error()));
      continuation = std::move(*built);
    }
    if (auto ended = co_await run_approval_chain(approval)) co_return std::move(*ended);
    if (clear_disabled)
      co_return answered(core::ToolOutput::success(
          fmt::format("Plan auto-approved (adventurous mode). Context clearing is disabled by configuration; switching to "
                      "facet {} within the current context.",
                      request->facet)));
    if (!continuation) co_return unavailable_outcome("validated continuation prompt was unexpectedly absent");
    leave_clear(std::move(*continuation));
    co_return answered(core::ToolOutput::success(fmt::format(
        "Plan auto-approved (adventurous mode). Clearing context and handing off to facet {}.", request->facet)));
  }

  // 6. Ask the operator.
  const core::InterrogativeId id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();
  core::DaemonEvent::Interrogative question;
  question.prompt_id = parts.prompt_id;
  question.interrogative_id = id;
  question.question = std::string(kApprovePlanTitle);
  question.interrogative_type = core::InterrogativeType::plan_handoff;
  question.plan_handoff = rl::Box<core::PlanHandoffContext>(core::PlanHandoffContext{
      plan_path_text(plan), display_path, plan_text, request->facet, std::string(kApprovePlanTitle),
      core::PlanHandoffActionLabels{"Implement plan with a new context", "Implement plan within current context",
                                    "Refuse (Tab to add feedback)",
                                    "Feedback (Shift+Enter/Alt+Enter newline, Ctrl+Up to exit):"}});
  core::DaemonEvent event(std::move(question));
  core::DaemonEvent registered = event;
  parts.events.stamp(registered);
  const interrogatives::InterrogativeRegistry& registry = app->permission_state.interrogatives;
  const std::optional<interrogatives::InterrogativeHookContext> hooks =
      session_hooks::app_state_interrogative_hook_context(*app);
  interrogatives::register_and_announce_interrogative(registry, id, std::move(responder), std::move(registered), hooks);
  // Withdraws the question on every way out, a dropped call (a cancelled turn) included.
  std::optional<interrogatives::PendingInterrogativeGuard> guard;
  guard.emplace(registry, id, hooks);
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeRegistered{
      id.to_string(), std::string(interrogatives::interrogative_kind_label(core::InterrogativeType::plan_handoff)),
      std::nullopt}};
  (void)co_await app->publish_sync_record_best_effort(std::move(record));

  auto sent = co_await parts.events.send(std::move(event));
  if (!sent) {
    interrogatives::remove_and_close_interrogative(registry, id, interrogatives::CloseOutcome::withdrawn, hooks);
    guard.reset();
    OW_LOG_WARN(kLogTarget, "plan handoff interrogative dispatch failed", {"err", std::string("event channel closed")});
    co_return unavailable_outcome("plan handoff response channel closed");
  }
  OW_LOG_DEBUG(kLogTarget, "plan-handoff interrogative emitted", {"interrogative_id", id.to_string()},
               {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - started)
                                                             .count())});

  rt::watch::Receiver<bool> shutdown = parts.shutdown;
  const ShutdownBranch shutdown_branch{&shutdown};
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel = parts.cancel_counter;
  auto answer_branch = answer_rx.on_recv();
  std::optional<core::InterrogativeResponse> answer;
  if (cancel) {
    const CancelBranch cancel_branch{&*cancel, self->cancel_baseline_};
    auto won = co_await rt::select_biased(shutdown_branch, cancel_branch, answer_branch);
    if (won.index() == 0) {
      interrogatives::remove_and_close_interrogative(registry, id, interrogatives::CloseOutcome::aborted, hooks);
      co_return unavailable_outcome("daemon is shutting down");
    }
    if (won.index() == 1) co_return unavailable_outcome("turn was cancelled");
    auto got = std::get<2>(std::move(won));
    if (!got) co_return unavailable_outcome("plan handoff response channel closed");
    answer = std::move(*got);
  } else {
    auto won = co_await rt::select_biased(shutdown_branch, answer_branch);
    if (won.index() == 0) {
      interrogatives::remove_and_close_interrogative(registry, id, interrogatives::CloseOutcome::aborted, hooks);
      co_return unavailable_outcome("daemon is shutting down");
    }
    auto got = std::get<1>(std::move(won));
    if (!got) co_return unavailable_outcome("plan handoff response channel closed");
    answer = std::move(*got);
  }
  guard.reset();

  // 7. The answer.
  const auto* decision = std::get_if<core::InterrogativeResponse::PlanHandoffAnswer>(&answer->v);
  const bool cancelled = std::holds_alternative<core::InterrogativeResponse::Cancel>(answer->v) ||
                         (decision && std::holds_alternative<core::PlanHandoffDecision::Cancel>(decision->decision.v));
  if (cancelled) {
    if (parts.terminal_action) parts.terminal_action->set(std::nullopt);
    co_return answered(core::ToolOutput::error("Plan handoff cancelled."));
  }
  if (!decision) co_return failed(core::ToolError{core::ToolError::InvalidInput{}});
  if (const auto* refuse = std::get_if<core::PlanHandoffDecision::Refuse>(&decision->decision.v))
    co_return answered(core::ToolOutput::success("Plan refused with feedback: " + refuse->feedback));
  if (std::holds_alternative<core::PlanHandoffDecision::ImplementCurrentContext>(decision->decision.v)) {
    if (auto ended = co_await run_approval_chain(approval)) co_return std::move(*ended);
    co_return answered(core::ToolOutput::success(
        fmt::format("Plan approved. Switched to facet {}; start implementing now.", request->facet)));
  }
  // implement_new_context
  if (clear_disabled)
    co_return unavailable_outcome("context clearing is disabled by configuration; use ImplementCurrentContext instead");
  auto continuation = build_plan_handoff_continuation(*app, request->facet, display_path, plan_text);
  if (!continuation) co_return failed(std::move(continuation.error()));
  if (auto ended = co_await run_approval_chain(approval)) co_return std::move(*ended);
  leave_clear(std::move(*continuation));
  co_return answered(core::ToolOutput::success(
      fmt::format("Plan approved. Clearing context and handing off to facet {}.", request->facet)));
}

std::shared_ptr<core::PlanHandoffCoordinator> plan_handoff_coordinator_for_call(PlanHandoffParts parts) {
  return std::make_shared<PlanHandoffCoordinatorImpl>(std::move(parts));
}

}  // namespace ow::daemon::handoff_plan
