#include "daemon/subagent_jobs/subagent_tool.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/subagent_jobs/subagent_results.hpp"
#include "daemon/subagent_jobs/subagent_tool_steps.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/subagent_launch/subagent_input.hpp"
#include "daemon/tool_registry/subagent_tool_factory.hpp"

namespace ow::daemon::subagent {

using namespace tool_detail;

namespace {

constexpr std::string_view kCooldownCancelled = "subagent spawn cancelled while waiting for the provider cooldown";

rt::Task<core::ToolOutput> launch_failed_task(std::string message) {
  co_return subagent_signal_output(core::SubagentResultKind::failure, std::move(message));
}

}  // namespace

rt::Task<core::ToolDefinition> SubagentTool::definition() const { co_return subagent_tool_definition(); }

rt::Task<core::ToolOutput> SubagentTool::execute(boost::json::value input, const core::ToolContext& ctx) const {
  const std::string& prefix = ctx.tool_name_prefix;
  // 1 and 2. The input.
  auto parsed = parse_subagent_input(input);
  if (!parsed) co_return subagent_invalid_input_result(prefix, parsed.error());
  auto name = validate_subagent_name(parsed->input.name);
  if (!name) co_return subagent_invalid_input_result(prefix, name.error());
  parsed->input.name = *name;
  const std::uint8_t count = parsed->count;
  const SharedState app = context_->app;

  // 3 and 4. The snapshot, then every member prepared before anything is reserved.
  const LaunchSnapshot snapshot = launch_snapshot(*app);
  std::vector<PreparedSubagentLaunch> prepared;
  prepared.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    auto member = co_await prepare_subagent_launch_at_ordinal_in_batch(parsed->input, index, count, snapshot.tools,
                                                                       snapshot.eligible_scratch, app);
    if (!member) {
      if (member.error().execution_failure) co_return subagent_failure_result(member.error().message);
      co_return subagent_invalid_input_result(prefix, member.error().message);
    }
    prepared.push_back(std::move(*member));
  }

  // Members whose every group candidate is cooling wait for the earliest expiry, then are
  // prepared again so that the model choice sees the cooldowns as they are now.
  for (std::size_t index = 0; index < prepared.size(); ++index) {
    const std::optional<core::SelectionRoutingSnapshotV1>& route = prepared[index].selection.initial_route;
    if (!route) continue;
    const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
    auto earliest =
        model_routing::all_route_candidates_cooling(*app->provider_runtime.provider_cooldowns, config->config, route->route);
    if (!earliest) continue;
    const rt::Duration remaining =
        std::chrono::seconds(earliest->second.seconds) + std::chrono::nanoseconds(earliest->second.nanoseconds);
    OW_LOG_INFO(kTarget, "every group candidate is cooling; spawn waits for the earliest expiry",
                {"event", "provider.cooldown.spawn_wait"}, {"provider", earliest->first},
                {"remaining_ms", whole_millis(remaining)});
    if (ctx.cancel_signal) {
      const bool waited = co_await wait_out_cooldown(ctx, app, earliest->first, remaining, parent_);
      if (!waited) co_return core::ToolOutput::error(std::string(kCooldownCancelled));
    }
    auto again = co_await prepare_subagent_launch_at_ordinal_in_batch(parsed->input, index, count, snapshot.tools,
                                                                      snapshot.eligible_scratch, app);
    if (!again) {
      if (again.error().execution_failure) co_return subagent_failure_result(again.error().message);
      co_return subagent_invalid_input_result(prefix, again.error().message);
    }
    prepared[index] = std::move(*again);
  }

  // Admission. The reservation requests, one shared completion step.
  const std::shared_ptr<jobs::JobRegistry> registry = app->services.job_registry;
  const std::shared_ptr<jobs::SubagentFinalizer> finalizer = make_finalizer(app);
  std::vector<jobs::SubagentJobRequest> requests;
  // Each member's progress ledger: its progress tool writes it, its job entry reads it.
  std::vector<tools::SharedProgressLedger> ledgers;
  // Each member's cancellation: its job entry holds the sender, its run the receiver.
  std::vector<rt::watch::Receiver<bool>> cancels;
  // Each member's message inbox: its job entry takes the parent's messages, its run drains them.
  std::vector<std::shared_ptr<rt::Locked<std::deque<std::string>>>> inboxes;
  for (const PreparedSubagentLaunch& member : prepared) {
    inboxes.push_back(std::make_shared<rt::Locked<std::deque<std::string>>>());
    ledgers.push_back(tools::shared_progress_ledger());
    auto [cancel_tx, cancel_rx] = rt::watch::channel<bool>(false);
    cancels.push_back(std::move(cancel_rx));
    jobs::SubagentJobRequest request;
    request.handle_prefix = member.definition.name;
    request.requested_name = parsed->input.name;
    request.subagent.subagent_type = member.definition.name;
    request.subagent.model = member.selection.model.name;
    if (member.selection.model.reasoning_effort)
      request.subagent.reasoning_effort = std::string(member.selection.model.reasoning_effort->as_str());
    request.subagent.finalizer = finalizer;
    request.parent = parent_;
    request.progress_ledger = tools::progress_ledger_reader(ledgers.back());
    request.cancel_signal = std::make_shared<rt::watch::Sender<bool>>(std::move(cancel_tx));
    request.subagent_inbox = inboxes.back();
    requests.push_back(std::move(request));
  }
  auto reserved = registry->try_reserve_subagent_batch(std::move(requests));
  if (!reserved) co_return subagent_failure_result(reserved.error().display());
  const std::vector<std::string> handles = reserved->handles();

  // Persisted in one append, in ordinal order, before anything is published.
  const base::Timestamp started_at = base::now_utc();
  std::vector<core::Message> records;
  for (std::size_t i = 0; i < prepared.size(); ++i) records.push_back(spawn_record(*app, prepared[i], handles[i], started_at));
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(records));
  if (!appended)
    co_return subagent_failure_result("failed to persist subagent admission: " + appended.error().display());

  auto published = std::move(*reserved).publish();
  if (!published) co_return subagent_failure_result(published.error().display());
  std::vector<jobs::JobReservation>& reservations = *published;
  if (std::vector<jobs::AdmissionRecord> queued = registry->take_pending_admission_records(); !queued.empty()) {
    const std::optional<std::size_t> limit = registry->subagent_concurrency_limit();
    OW_LOG_INFO(kTarget, "subagent batch queued behind the concurrency limit", {"event", "subagent.admission.queued"},
                {"queued", static_cast<std::uint64_t>(queued.size())},
                {"queue_depth", static_cast<std::uint64_t>(queued.back().queue_depth_after)},
                {"limit", limit ? std::to_string(*limit) : std::string("none")});
    jobs::send_admission_pokes(registry->events_tx_clone(), std::move(queued));
  }

  // Launched in order; a failure ends every member not yet running as failed.
  std::vector<std::string> queued_handles;
  for (const jobs::JobReservation& r : reservations)
    if (r.is_queued()) queued_handles.push_back(r.handle());
  const std::optional<std::string> batch_id = ctx.prompt_id ? ctx.prompt_id : core::PromptId::new_v7().to_string();
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto launched = co_await launch_prepared_subagent_with_spawn_inner(std::move(prepared[i]), handles[i], batch_id,
                                                                       &reservations[i], app, context_, ctx.prompt_id,
                                                                       started_at, ledgers[i], std::move(cancels[i]), inboxes[i]);
    if (launched) continue;
    const std::string error = launched.error();
    // Every member not running ends as failed through the completion step: its job holds a
    // task that answers with the launch failure at once.
    for (std::size_t j = i; j < prepared.size(); ++j) {
      auto failed = rt::spawn(launch_failed_task("launch failed: " + error), "subagent launch failed");
      if (!reservations[j].attach(std::move(failed)))
        OW_LOG_WARN(kTarget, "failed to record the launch failure of a subagent", {"subagent_handle", handles[j]});
    }
    std::string text = fmt::format("failed to launch subagent {}: {}", i + 1, error);
    if (i > 0) {
      std::vector<std::string> running(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(i));
      text += fmt::format("; already running: {}", fmt::join(running, ", "));
    }
    co_return subagent_failure_result(text);
  }
  co_return subagent_success_result(count, handles, queued_handles);
}

std::shared_ptr<core::Tool> make_subagent_tool(const std::shared_ptr<state::AppState>& state) {
  if (!state || !state->services.job_registry) return nullptr;
  return std::make_shared<SubagentTool>(turn_runner::SubagentRuntimeContext::from_app_state(state));
}

void install_subagent_tool() { tool_registry::set_subagent_tool_factory(&make_subagent_tool); }

}  // namespace ow::daemon::subagent
