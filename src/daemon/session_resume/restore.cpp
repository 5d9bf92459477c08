#include "daemon/session_resume/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/message/tool_batches.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/usage_sibling.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/rewind_marker.hpp"
#include "daemon/session_resume/session_resume.hpp"
#include "daemon/startup/logging.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestoreTarget = "ostrawind_daemon::session_resume";

using Messages = std::vector<core::Message>;

// Runs f under the history lock over the messages a resume reads: the decoded ones, in order.
// They hold every state entry, switch, boundary, spawn and completion, image reference, the
// reminders after the last boundary and the last message (history_log.hpp).
template <class F>
decltype(auto) with_history(RestoreState& state, F&& f) {
  return state.history_slots().messages->with(
      [&](const history::HistoryLog& h) -> decltype(auto) { return f(h.decoded_messages()); });
}

std::uint64_t history_size(RestoreState& state) {
  return state.history_slots().messages->with([](const history::HistoryLog& h) { return h.size(); });
}

rt::Task<history::Result<void>> append_one_tx(std::shared_ptr<RestoreState> state, Messages messages) {
  history::HistoryTx tx = history::HistoryTx::for_state(state);
  co_return co_await tx.append(std::move(messages));
}

// A failed append logged at warning level with `err`.
rt::Task<void> append_reminder(std::shared_ptr<RestoreState> state, core::Message message, std::string_view failure) {
  Messages batch;
  batch.push_back(std::move(message));
  auto r = co_await append_one_tx(std::move(state), std::move(batch));
  if (!r) OW_LOG_WARN(kRestoreTarget, failure, {"err", r.error().display()});
}

struct SeedRead {
  std::string bytes;
  bool capped = false;
};

std::optional<SeedRead> read_seed_log(const fs::path& log) {
  struct stat st{};
  if (::stat(log.c_str(), &st) != 0) {
    OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: could not stat log.jsonl",
                {"err", base::FileError{"stat", log, errno}.display()});
    return std::nullopt;
  }
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: open log.jsonl failed",
                {"err", base::FileError{"open", log, errno}.display()});
    return std::nullopt;
  }
  base::UniqueFd file(fd);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  SeedRead out;
  out.capped = size > kResumeSeedCap;
  if (out.capped && ::lseek(fd, static_cast<off_t>(size - kResumeSeedCap), SEEK_SET) < 0) {
    OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: seek log.jsonl failed",
                {"err", base::FileError{"lseek", log, errno}.display()});
    return std::nullopt;
  }
  out.bytes.reserve(out.capped ? kResumeSeedCap : size);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: read log.jsonl failed",
                  {"err", base::FileError{"read", log, errno}.display()});
      return std::nullopt;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.capped) out.bytes = trim_partial_first_line_from_capped_log(std::move(out.bytes));
  return out;
}

}  // namespace

std::uint64_t estimate_tail_tokens(const Messages& messages) {
  auto boundary = std::find_if(messages.rbegin(), messages.rend(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::CompactionFencepost>(m.value) ||
           std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value);
  });
  auto first = boundary == messages.rend() ? messages.begin() : std::prev(boundary.base());
  std::uint64_t bytes = 0;
  std::string scratch;
  for (auto it = first; it != messages.end(); ++it) {
    scratch.clear();
    rl::append_json(scratch, *it);
    bytes += scratch.size();
  }
  return (bytes + 3) / 4;   // about four bytes of JSON per token
}

std::optional<SeedFromMemory> resume_seed_from_memory(const history::HistoryLog& h, std::uint64_t log_size,
                                                      std::uint64_t cap) {
  if (!h.lazy()) return std::nullopt;
  // The capped read drops the line cut at its start: the lines that start after the cut remain.
  const std::size_t window = log_size > cap ? h.first_loaded_after(log_size - cap) : 0;
  std::size_t first = window;
  for (std::size_t i = h.size(); i-- > window;) {
    const std::size_t kind = h.kind_at(i);
    if (kind == history::kMessageKind<core::Message::CompactionFencepost> ||
        kind == history::kMessageKind<core::Message::NativeCompactionBoundaryV1>) {
      first = i;
      break;
    }
  }
  return SeedFromMemory{h.size(), h.json_bytes_from(first)};
}

rt::Task<void> run_resume_usage_seed(std::shared_ptr<RestoreState> state) {
  const fs::path dir = history::session_dir(state->sessions_dir(), state->session_id());
  const fs::path log = history::log_path(dir);
  auto turn_history = state->snapshot_turn_usage_ring();
  auto usage_slot = state->history_slots().usage;
  auto messages = state->history_slots().messages;
  auto job = [dir, log, turn_history, usage_slot, messages]() -> history::Result<void> {
    std::uint64_t estimate = 0;
    std::uint64_t count = 0;
    bool capped = false;
    struct stat st{};
    // The loaded history already holds what the log says; the log is read again only once the
    // history has been decoded in full.
    std::optional<SeedFromMemory> remembered;
    if (::stat(log.c_str(), &st) == 0)
      remembered = messages->with([&](const history::HistoryLog& h) {
        return resume_seed_from_memory(h, static_cast<std::uint64_t>(st.st_size));
      });
    if (remembered) {
      capped = static_cast<std::uint64_t>(st.st_size) > kResumeSeedCap;
      count = remembered->count;
      estimate = (remembered->json_bytes + 3) / 4;   // about four bytes of JSON per token
    } else {
      auto read = read_seed_log(log);
      if (!read) return {};
      const std::string text = base::utf8_lossy(read->bytes);
      read->bytes = std::string();
      SeedLines lines = parse_seed_lines(text, history::SessionLogFormat::detect(dir).is_v1());
      if (lines.skipped > 0) OW_LOG_WARN(kRestoreTarget, resume_seed_skip_diagnostic(lines));
      estimate = estimate_tail_tokens(lines.messages);
      count = lines.messages.size();
      capped = read->capped;
    }
    usage::UsageSnapshot snapshot;
    snapshot.input_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(estimate, std::numeric_limits<std::uint32_t>::max()));
    snapshot.source = core::UsageSource::estimated;
    usage_slot->set(snapshot);
    if (capped) {
      OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: log.jsonl input was capped at 50 MiB", {"estimate", estimate});
      OW_LOG_DEBUG(kRestoreTarget, "pre-layer4 resume-seed: skipping sibling write (log was capped)");
      return {};
    }
    if (auto w = history::write_usage_sibling(dir, count, snapshot, turn_history); !w) {
      const bool serialize = w.error().as<history::HistoryError::Serialize>() != nullptr;
      OW_LOG_WARN(kRestoreTarget,
                  serialize ? "pre-layer4 resume-seed: serialize failed" : "pre-layer4 resume-seed: sibling persist failed",
                  {"err", w.error().display()});
    }
    return {};
  };
  // Named arguments: gcc 12 destroys temporaries of a co_await expression twice.
  fs::path leased = log;
  auto r = co_await history::run_leased_blocking(std::move(leased), std::move(job));
  if (!r) OW_LOG_WARN(kRestoreTarget, "pre-layer4 resume-seed: open log.jsonl failed", {"err", r.error().display()});
}

rt::Task<void> append_restart_cancelled_completions(std::shared_ptr<RestoreState> state) {
  const base::Timestamp now = history::utc_now();
  Messages completions = with_history(
      *state, [&](const Messages& h) { return synthesize_cancelled_completions_for_orphaned_spawns(h, now); });
  const fs::path dir = history::session_dir(state->sessions_dir(), state->session_id());
  for (const core::Message& m : completions) {
    const auto& c = std::get<core::Message::SubagentComplete>(m.value);
    QueuedNotification queued;
    queued.notification.id = core::NotificationId::new_v7();
    queued.notification.notification_type.v = core::NotificationType::SubagentComplete{c.handle, c.outcome};
    queued.notification.source = "subagent";
    queued.notification.summary = fmt::format("sub-agent {} was cancelled by a daemon restart", c.handle);
    queued.notification.timestamp = history::utc_now();
    if (!c.result_summary.empty()) {
      boost::json::object meta;
      meta["message"] = c.result_summary;
      meta["restart_recovery"] = true;
      queued.metadata = boost::json::value(std::move(meta));
    }
    auto job = rt::spawn_blocking([dir, &queue = state->notification_queue(), queued = std::move(queued)]() mutable {
      return enqueue_and_persist_sync(dir, queue, std::move(queued));
    });
    auto joined = co_await job.join();
    if (!joined) {
      OW_LOG_WARN(kRestoreTarget, "failed to persist orphaned subagent notification", {"err", "background task failed"});
    } else if (!*joined) {
      OW_LOG_WARN(kRestoreTarget, "failed to persist orphaned subagent notification", {"err", joined->error().display()});
    }
  }
  if (completions.empty()) co_return;
  // The transaction puts them into the installed history; nothing else adds them.
  auto appended = co_await append_one_tx(state, std::move(completions));
  if (!appended)
    OW_LOG_WARN(kRestoreTarget, "failed to persist orphaned subagent completions", {"err", appended.error().display()});
}

rt::Task<void> restore_active_plan_carriage_after_resume(std::shared_ptr<RestoreState> state,
                                                         std::shared_ptr<StartupServices> startup,
                                                         std::shared_ptr<ReminderBuilders> reminders) {
  const std::optional<fs::path> plan = startup->active_plan_path();
  if (!plan) co_return;
  auto job = rt::spawn_blocking([path = *plan]() { return base::read_file_nofollow(path); });
  auto joined = co_await job.join();
  if (!joined || !*joined) {
    const std::string err = !joined ? std::string("background task failed") : joined->error().display();
    OW_LOG_WARN(kRestoreTarget, "active plan could not be read; resume carriage skipped", {"err", err},
                {"path", plan->string()});
    co_return;
  }
  const std::string text = std::move(**joined);
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    OW_LOG_WARN(kRestoreTarget, "active plan is empty; resume carriage skipped", {"path", plan->string()});
    co_return;
  }
  const bool carried = with_history(
      *state, [&](const Messages& h) { return reminders->active_plan_carrier_present_in_provider_epoch(h, *plan); });
  if (carried) co_return;
  auto message = reminders->build_active_plan_updated_message(*plan, text, history::utc_now());
  if (!message) co_return;
  Messages batch;
  batch.push_back(std::move(*message));
  auto r = co_await append_one_tx(state, std::move(batch));
  if (!r)
    OW_LOG_ERROR(kRestoreTarget, "failed to persist active plan resume carriage", {"err", r.error().display()},
                 {"path", plan->string()});
}

namespace {

using RestoreResult = std::expected<std::optional<ResumeSeedHandle>, StartupError>;

// One placeholder per configured MCP server, in the enabled state history left it in.
McpHandles restore_mcp_placeholders(RestoreState& state, McpPlaceholders& mcp) {
  McpHandles handles;
  const auto [seq_floor, latest] = with_history(state, [](const Messages& h) {
    return std::pair{mcp_intent_seq_floor(h), replay_mcp_switch_seqs(h)};
  });
  mcp.seed_mcp_choices(seq_floor, latest);
  const std::vector<std::string> servers = mcp.configured_mcp_servers();
  if (servers.empty()) return handles;
  const auto switches = with_history(state, [](const Messages& h) { return replay_mcp_server_switches(h); });
  auto shutdown = mcp.spawn_shutdown_bool_bridge();
  for (const std::string& server : servers) {
    const auto it = switches.find(server);
    const bool enabled = it == switches.end() ? mcp.enabled_by_default(server) : it->second;
    handles[server] = mcp.mcp_placeholder_for_session_with_enabled(server, enabled, shutdown);
  }
  mcp.publish_mcp_handles(handles);
  return handles;
}

void rebuild_tool_registry(RestoreState& state, ToolRegistryServices& tools, const core::ResolvedSelectionV1& selection,
                           const std::string& facet, const McpHandles& mcp) {
  const core::DurableSessionState session = state.session_state();
  const std::string model = tools.effective_registry_model(selection, session);
  ToolRegistryBuild built = tools.build_tool_registry_with_extensions_report(model, facet, session, mcp);
  tools.remove_disabled_tools(built.registry);
  tools.publish_plugin_registries_direction_aware(built.registry);
  std::vector<std::string> mcp_names;
  for (const auto& entry : built.registry) {
    if (core::parse_synth_tool_name(entry.first)) mcp_names.push_back(entry.first);
  }
  tools.set_mcp_tool_names(std::move(mcp_names));
  tools.warn_unresolved_facet_tools(built.registry);
}

// Applies a committed state update to the restored session state.
class RestoredStateApplier final : public history_callers::SessionStateApplier {
 public:
  explicit RestoredStateApplier(std::shared_ptr<RestoreState> state) : state_(std::move(state)) {}
  void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp now) override {
    core::DurableSessionState session = state_->session_state();
    core::apply_delta(session, delta, now);
    state_->replace_session_state(std::move(session));
  }

 private:
  std::shared_ptr<RestoreState> state_;
};

rt::Task<void> record_model_group_degradation(std::shared_ptr<RestoreState> state, ModelGroupRouting& routing) {
  const std::vector<DegradedModelGroup> groups = routing.degraded_model_groups();
  warn_model_group_degradation(groups);
  std::optional<rl::Json> previous;
  {
    const core::DurableSessionState session = state->session_state();
    if (auto it = session.session_scratch.find(std::string(kModelGroupsDegradedKey)); it != session.session_scratch.end())
      previous = it->second;
  }
  auto plan = routing.plan_model_group_degradation_transition(groups, previous);
  if (!plan) co_return;
  auto applier = std::make_shared<RestoredStateApplier>(state);
  co_await history_callers::persist_model_group_degradation(history::HistoryTx::for_state(state), std::move(applier),
                                                            std::move(plan),
                                                            "failed to persist model-group degradation transition");
}

void rebuild_permission_evaluator(PermissionRebuild& permissions, const std::string& facet) {
  auto rebuilt = permissions.published_state();
  if (!rebuilt) {
    OW_LOG_WARN(kRestoreTarget, fmt::format("startup permission evaluator rebuild failed; keeping base evaluator: {}",
                                     rebuilt.error()),
                {"facet", facet});
    return;
  }
  permissions.publish_permission_state(std::move(*rebuilt));
}

// The second phase: which facet and model the session continues with.
rt::Task<RestoreResult> restore_facet_and_model(std::shared_ptr<RestoreState> state, RestoreServices services,
                                                RestoreInputs inputs, ResumeSeedGuard seed) {
  const auto started = rt::current_clock().now();
  FacetModelServices& facets = *services.facets;
  StartupServices& startup = *services.startup;

  // Facet.
  const auto history_facet = with_history(*state, [](const Messages& h) { return latest_history_facet(h); });
  const auto initial = facets.registered_initial_facet();
  const std::string configured_default = facets.default_facet();
  const FacetResolution facet = resolve_registered_facet(
      [&facets](std::string_view name) { return facets.facet_exists(name); }, history_facet, initial,
      configured_default.empty() ? std::nullopt : std::optional(configured_default));
  warn_dropped_facets("facet replay", facet.dropped);
  facets.store_active_facet(facet.facet);
  if (inputs.is_resume || !initial)
    OW_LOG_INFO(kRestoreTarget, "startup facet selected", {"facet", facet.facet}, {"source", facet.source});

  // Model seed: the facet pin, then the launch seed model of session.json.
  core::ResolvedSelectionV1 selection = inputs.startup_selection;
  std::optional<core::ReasoningEffort> pin_effort;
  std::optional<core::ReasoningEffort> launch_effort;
  bool used_pin = false;
  bool used_launch = false;
  if (inputs.is_resume) {
    if (auto pin = facets.facet_model_pin(facet.facet)) {
      if (auto resolved = facets.resolve_pin(*pin)) {
        selection = *resolved;
        pin_effort = resolved->reasoning_effort;
        used_pin = true;
      } else {
        OW_LOG_WARN(kRestoreTarget, "could not resolve default facet model pin; falling back to config.default_model",
                    {"pin", *pin}, {"facet", facet.facet});
      }
    }
    const auto metadata = services.metadata->read_session_metadata();
    if (metadata && metadata->launch_seed_model) {
      if (auto configured = facets.configured_model(*metadata->launch_seed_model)) {
        selection = *configured;
        launch_effort = metadata->launch_seed_effort;
        used_launch = true;
      } else {
        OW_LOG_WARN(kRestoreTarget,
                    "resume: session.json launch seed model is not in current config; falling back to facet "
                    "pin/config default",
                    {"to_model", *metadata->launch_seed_model});
      }
    }
  }

  // Active model: the last model switch of history, when the table still holds its model.
  // Without a recorded change the seed stands as it is.
  const bool model_changed = with_history(*state, [](const Messages& h) {
    return history_changes_model(h) || std::ranges::any_of(h, [](const core::Message& m) {
             return std::holds_alternative<core::Message::PortableContextTransitionV1>(m.value);
           });
  });
  if (model_changed) {
    const core::ResolvedSelectionV1 seed_selection = selection;
    selection = with_history(*state, [&](const Messages& h) {
      return replay_active_model(h, seed_selection,
                                 [&facets](std::string_view name) { return facets.configured_model(name); });
    });
  }
  const std::optional<core::ReasoningEffort> switch_effort =
      with_history(*state, [](const Messages& h) { return replay_active_model_switch_effort(h); });

  // Capability downgrade.
  if (auto report = services.capabilities->apply_capability_downgrade(selection))
    services.capabilities->arm_exposure_discontinuity(*report);

  // Admission: a refusal ends the start-up here.
  if (auto admitted = startup.admit_replayed_selection(selection); !admitted)
    co_return std::unexpected(StartupError{admitted.error()});
  startup.store_model_selection(selection);

  // Reasoning effort: the first that exists.
  std::optional<core::ReasoningEffort> effort = switch_effort;
  if (!effort && used_launch) effort = launch_effort;
  if (!effort && used_pin && !used_launch) effort = pin_effort;
  if (!effort && !inputs.is_resume) effort = inputs.held_effort;
  if (!effort) effort = facets.tier_effort_for_model(selection.model);
  std::optional<core::ReasoningEffort> stored;
  if (effort) {
    if (auto normalised = facets.resolve_reasoning_effort_for_model(selection.model, *effort)) stored = *normalised;
  }
  startup.store_reasoning_effort(stored);

  // The route slot is taken outside the history lock.
  startup.replay_and_publish_repaired_route_state(with_history(*state, [](const Messages& h) { return h; }));
  const McpHandles mcp = restore_mcp_placeholders(*state, *services.mcp);
  rebuild_tool_registry(*state, *services.tools, selection, facet.facet, mcp);
  co_await record_model_group_degradation(state, *services.model_groups);
  rebuild_permission_evaluator(*services.permissions, facet.facet);
  with_history(*state, [&](const Messages& h) {
    startup.seed_plan_epoch_from_history(h);
    startup.seed_root_conversation_id_from_history(h);
    return 0;
  });
  co_await restore_active_plan_carriage_after_resume(state, services.startup, services.reminders);

  log_phase_elapsed("facet_model_restoration", started);
  co_return RestoreResult(seed.handoff());
}

// The turn in flight when the earlier daemon ended without recording its outcome: the first
// human prompt after the last recorded outcome. Gets "errored", as a turn a shutdown ends does.
bool record_unfinished_turn_outcome(history::HistoryLog& history) {
  constexpr std::size_t kOutcome = history::kMessageKind<core::Message::TurnOutcomeV1>;
  constexpr std::size_t kUser = history::kMessageKind<core::Message::User>;
  std::size_t after = 0;
  bool user_after = false;
  for (std::size_t i = history.size(); i-- > 0;) {
    const std::size_t kind = history.kind_at(i);
    if (kind == kOutcome) {
      after = i + 1;
      break;
    }
    user_after = user_after || kind == kUser;
  }
  if (!user_after) return false;
  std::optional<core::PromptId> unfinished;
  const std::vector<core::Message>& messages = history.messages();
  for (std::size_t i = after; i < messages.size() && !unfinished; ++i)
    if (const auto* user = std::get_if<core::Message::User>(&messages[i].value); user && user->kind == core::MessageUserKind::human)
      unfinished = user->prompt_id;
  if (!unfinished) return false;
  history.push_back(core::Message{core::Message::TurnOutcomeV1{
      *unfinished, core::make_turn_outcome(core::TurnOutcomeKnown::errored), history::utc_now(), std::nullopt}});
  return true;
}

}  // namespace

rt::Task<RestoreResult> load_history_and_restore(std::shared_ptr<RestoreState> state, RestoreServices services,
                                                 RestoreInputs inputs) {
  const auto started = rt::current_clock().now();
  const std::string& sid = inputs.session_id.as_str();
  const fs::path dir = history::session_dir(inputs.sessions_dir, inputs.session_id);

  // A rewind cut off between its domain commits is completed before anything is read.
  {
    auto job = rt::spawn_blocking([dir, capture = state->session_capture()] { return complete_interrupted_rewind(dir, capture); });
    (void)co_await job.join();
  }
  // Tools an earlier daemon of the session was killed while running end now, before the
  // session records their outcome as unknown (a shutdown ends them itself).
  {
    auto job = rt::spawn_blocking(
        [dir] { return shell_process::end_recorded_process_groups(shell_process::session_running_groups_dir(dir)); },
        "end-leftover-process-groups");
    auto ended = co_await job.join();
    if (ended && *ended > 0)
      OW_LOG_WARN(kRestoreTarget, "ended process groups an earlier daemon left running", {"session_id", sid},
                  {"count", static_cast<std::uint64_t>(*ended)});
  }

  // 1. Load; a history that exists but cannot be read stops the start-up.
  auto loaded = load_session_history(inputs.sessions_dir, inputs.session_id);
  if (!loaded) {
    if (const auto* native = loaded.error().as<history::HistoryError::NativeCorruption>()) {
      const auto& c = native->corruption;
      co_return std::unexpected(StartupError{fmt::format(
          "cannot resume session {}: native history corruption in {} at ordinal {} (line {}): {}; durable source "
          "retained \u2014 repair or rewind the session log before resuming",
          sid, c.path.string(), c.ordinal, c.line, c.reason)});
    }
    std::string text = fmt::format("cannot start session {}: history load failed: {}", sid, loaded.error().display());
    // The strict reader refused a line: the session can still be resumed from what precedes it.
    if (const auto* blocking = loaded.error().as<history::HistoryError::Blocking>();
        blocking && blocking->text.starts_with(history::kCorruptV1HistoryText)) {
      text += fmt::format(
          "; to resume it, run `ostrawind sessions repair {0}`, which keeps the records before the damaged line and "
          "moves the damaged log aside as a backup, then `ostrawind continue {0}`",
          sid);
    }
    co_return std::unexpected(StartupError{std::move(text)});
  }
  history::HistoryLog history = std::move(*loaded);
  const bool has_history = !history.empty();

  // 2. Lineage of the last record; a failed read is ignored.
  if (history::SessionLogFormat::detect(dir).is_v1()) {
    if (auto line = history::last_complete_line(history::log_path(dir))) {
      if (auto record = session_history::from_line(*line)) state->set_session_lineage(record->lineage);
    }
  }

  // 3. Empty resume guard.
  if (inputs.is_resume && !has_history) {
    const fs::path log = history::log_path(dir);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(log, ec)))
      co_return std::unexpected(StartupError{fmt::format(
          "cannot resume session {}: history file exists but could not be loaded (file may be corrupt: {})", sid,
          log.string())});
  }

  // 4. A brand-new session gains its `created` marker.
  co_await ensure_created_lifecycle_message(history, inputs.sessions_dir, inputs.session_id, inputs.launched_at,
                                            state->session_capture());

  // 5. Dangling tool uses and a turn left without its outcome (the earlier daemon was killed,
  // or could not write them), under the history write lock across the rewrite.
  {
    history::HistoryTx tx = history::HistoryTx::for_state(state);
    auto guard = co_await tx.write_lock.lock();
    // Asked of the summaries first: a repair needs every message decoded.
    std::size_t inserted = history.has_dangling_tool_uses()
                               ? core::repair_all_dangling_tool_uses(history.messages(), history::utc_now(),
                                                                     core::kUnknownToolOutcomeText)
                               : 0;
    if (inserted > 0) {
      OW_LOG_WARN(kRestoreTarget, "recorded unknown outcomes for tool calls the earlier daemon left unanswered",
                  {"session_id", sid}, {"count", inserted});
    }
    if (record_unfinished_turn_outcome(history)) {
      OW_LOG_WARN(kRestoreTarget, "recorded the outcome of a turn the earlier daemon left unfinished", {"session_id", sid});
      ++inserted;
    }
    if (inserted > 0) {
      std::vector<core::Message> repaired = history.messages();
      auto rewritten = co_await tx.rewrite(std::move(repaired));
      if (rewritten) {
        OW_LOG_WARN(kRestoreTarget, "repaired dangling tool_use IDs in loaded history during session resume",
                    {"session_id", sid}, {"count", inserted});
      } else {
        OW_LOG_ERROR(kRestoreTarget,
                     "failed to persist dangling tool_use repair to disk; in-memory history is repaired but log.jsonl "
                     "may retain corruption",
                     {"err", rewritten.error().display()}, {"session_id", sid});
      }
    }
  }

  bool usage_installed = false;
  if (should_replay_history(history)) {
    // 7. Notification queue.
    auto queue = load_notification_queue_sibling(dir);
    if (should_restore_notification_queue(queue)) {
      const std::size_t count = queue.size();
      state->notification_queue().replace(std::move(queue));
      OW_LOG_INFO(kRestoreTarget, "restored notification queue from sibling file", {"session_id", sid}, {"count", count});
    }

    // 8. Session state, then the history becomes the daemon's.
    core::DurableSessionState restored = replay_state(history.decoded_messages(), inputs.project_root);
    const bool turn_activity = unused_session_cleanup::history_shows_turn_activity(history);
    state->install_restored_history(std::move(history));

    // 9. Usage marker.
    if (auto metadata = services.metadata->read_session_metadata()) {
      if (metadata->usage_tracking && turn_activity) {
        if (metadata->first_user_activity_at) {
          state->mark_session_used();
        } else if (auto marked = co_await services.metadata->persist_usage_marker(); marked) {
          state->mark_session_used();
        } else {
          OW_LOG_WARN(kRestoreTarget, "failed to backfill session usage marker", {"error", marked.error()},
                      {"session_id", sid});
        }
      } else if (metadata->first_user_activity_at) {
        state->mark_session_used();
      }
    }

    // 10. Pasted-image labels, then the rebuilt session state.
    state->seed_next_pasted_image_label_from_history();
    state->replace_session_state(std::move(restored));

    // 11. Model request options.
    with_history(*state, [&](const Messages& h) {
      services.startup->restore_model_request_options(h);
      return 0;
    });

    // 12. Permission-monitor selection.
    if (auto monitor = with_history(*state, [](const Messages& h) { return replay_permission_mode(h); })) {
      const std::string shown = rl::to_json(*monitor);
      if (services.startup->persisted_monitor_resolvable(*monitor)) {
        services.startup->publish_permission_monitor(*monitor);
        OW_LOG_INFO(kRestoreTarget, "resume: restored last permission-mode selection from the durable switch record",
                    {"monitor", shown});
      } else {
        OW_LOG_WARN(kRestoreTarget,
                    "resume: persisted permission-mode selection references a model that is no longer configured; "
                    "keeping the config default",
                    {"monitor", shown});
      }
    }

    // 13. Sub-agents the previous daemon left running.
    co_await append_restart_cancelled_completions(state);

    // 14. Usage counters.
    const std::uint64_t count = history_size(*state);
    if (auto sibling = history::load_usage_sibling_with_history(dir, count)) {
      state->history_slots().usage->set(sibling->usage);
      state->install_usage_window(std::move(sibling->turn_history));
      usage_installed = true;
    } else {
      state->clear_usage_window();
    }

    // 15. A drain cut off before the queue was cleared.
    with_history(*state, [](const Messages& h) {
      scan_for_orphaned_notification(h);
      return 0;
    });
  } else {
    state->install_restored_history(std::move(history));
  }

  // 16. Resume usage seed.
  ResumeSeedGuard seed;
  std::error_code ec;
  if (has_history && !usage_installed && fs::exists(history::log_path(dir), ec))
    seed.set(ResumeSeedHandle{rt::spawn(run_resume_usage_seed(state), "resume-usage-seed")});

  // 17. Resume reminders.
  if (inputs.is_resume && has_history) {
    if (auto m = services.reminders->build_session_resumed_message(history::utc_now()))
      co_await append_reminder(state, std::move(*m), "failed to persist session-resumed reminder");
    if (auto outside = services.reminders->resume_cwd_outside_root(inputs.project_root, inputs.resume_cwd)) {
      if (auto m = services.reminders->build_resumed_from_different_directory_message(inputs.project_root, *outside,
                                                                                      history::utc_now()))
        co_await append_reminder(state, std::move(*m), "failed to persist resumed-directory reminder");
    }
    std::optional<core::CurrentGoal> goal = state->session_state().goal;
    if (goal && goal->lifecycle == core::GoalLifecycle(core::GoalLifecycleKnown::active)) {
      auto paused = apply_lifecycle_transition(*goal, core::GoalLifecycleKnown::paused, history::utc_now());
      auto committed = co_await services.goals->commit_paused(std::move(paused));
      if (!committed) {
        OW_LOG_WARN(kRestoreTarget, "failed to auto-pause goal on resume", {"err", committed.error()});
      } else if (!*committed) {
        OW_LOG_WARN(kRestoreTarget, "goal auto-pause committed no goal");
      } else if (auto m = services.reminders->build_goal_paused_on_resume_message(**committed, history::utc_now())) {
        co_await append_reminder(state, std::move(*m), "failed to persist goal-paused reminder");
      }
    }
  }

  // 18.
  const std::uint64_t loaded_count = history_size(*state);
  OW_LOG_DEBUG(kRestoreTarget, "startup phase finished", {"phase", "session_history_load"},
               {"elapsed_ms", elapsed_ms(rt::current_clock().now() - started)}, {"messages_loaded", loaded_count},
               {"is_resume", inputs.is_resume});

  co_return co_await restore_facet_and_model(state, services, inputs, std::move(seed));
}

}  // namespace ow::daemon::session_resume
