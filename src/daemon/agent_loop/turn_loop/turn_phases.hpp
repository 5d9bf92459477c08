// The loop-top checks of an iteration (the sub-agent budget stop, cancellation, daemon shutdown,
// the iteration budget) and the steps between the loop top and request assembly that keep the
// durable context up to date. Steps whose subsystem has not landed keep the contract they have
// when there is nothing for them to do.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agent_loop/stream_consumer/route_activation.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/agent_loop/turn_result.hpp"
#include "daemon/templating/template_context.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop {

// A watch as the loop top sees it, asked without waiting and without marking anything seen.
enum class WatchState { unchanged, changed, closed };
// An unseen change wins over a gone sender: a value sent just before the sender went still counts.
template <class T>
WatchState probe_watch(const rt::watch::Receiver<T>& receiver) {
  auto changed = receiver.has_changed();
  if (changed) return *changed ? WatchState::changed : WatchState::unchanged;
  rt::watch::Receiver<T> probe = receiver;
  auto pending = typename rt::watch::Receiver<T>::Branch{&probe}.poll();
  return pending && pending->has_value() ? WatchState::changed : WatchState::closed;
}

// Step 2: a structured sub-agent at the end of its forced wrap-up publishes harness_error and
// ends with "harness exhausted: ended without exit_tool after iteration budget {n} — fallback
// text attached" (or the publication's error). Nothing otherwise.
rt::Task<std::optional<TurnResult>> check_subagent_budget_stop(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame* frame);

// Step 4, first match wins: cancellation (a gone cancellation sender does not count), daemon
// shutdown (a gone shutdown sender does), then the iteration budget. Nothing: go on.
rt::Task<std::optional<TurnResult>> check_turn_continuation(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            TurnLoopFrame* frame);

// The parent and notification inboxes of a sub-agent runner; runners without them skip.
rt::Task<void> inject_subagent_message(std::shared_ptr<turn_runner::TurnRunner> runner);
rt::Task<void> inject_subagent_notification(std::shared_ptr<turn_runner::TurnRunner> runner);

// The first iteration of a main-session turn locks the session's edit format.
rt::Task<std::expected<void, TurnError>> maybe_lock_edit_format_on_first_iteration(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);

// Sets the iteration's exit and progress tool names and the force-progress flag.
void prepare_iteration_tool_names(const turn_runner::TurnRunner& runner, TurnLoopFrame& frame);
// The progress_update rule: no report yet and at least 4 iterations, or 12 since the last one.
bool progress_report_due(std::uint64_t iteration, std::optional<std::uint64_t> last_progress_report);

// A compaction the agent asked for runs here, between two provider requests: the facet switch
// it asked for, the compaction with its directive as the continuation, then its skill
// reminders and skill scratch. The request is consumed whatever happens; only a failure to
// record a declined switch ends the turn.
rt::Task<std::expected<void, TurnError>> drain_pending_agent_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                        TurnLoopFrame* frame);
// The same with the compaction run by `run_compaction` (the held-slot summary compaction with
// the note as its continuation); an error is the reason it did not run.
using AgentCompactionRun = rt::Task<std::expected<void, std::string>> (*)(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                          std::string note);
rt::Task<std::expected<void, TurnError>> drain_pending_agent_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                        TurnLoopFrame* frame,
                                                                        AgentCompactionRun run_compaction);

// Whether the session's chain latch holds exactly `fingerprint` (as a JSON string).
bool chain_latch_matches(const turn_runner::TurnRunner& runner, std::string_view fingerprint);
// Each chain file's body through load_always, in chain order; vanished files are left out.
rt::Task<std::vector<core::AgentsMdEntry>> load_agents_md_chain_files(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                      std::vector<std::filesystem::path> chain,
                                                                      templating::TemplateContext context);
// The AGENTS.md chain of the working directory, once per distinct chain; yields its paths.
rt::Task<std::expected<std::set<std::string>, TurnError>> inject_agents_md_chain(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);
// The AGENTS.md paths the newest native compaction boundary of the current window still carries.
std::set<std::string> native_boundary_carried_agents_md_paths(std::span<const core::Message> history,
                                                               const provider_history::NativeContextRecords& native);
// The AGENTS.md bodies the last compaction left for re-injection, once each (latched per path).
rt::Task<std::expected<void, TurnError>> deliver_agents_md_post_boundary(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                         std::set<std::string> chain_paths);

// Whether an occupancy lies in the band that warns of context pressure: below the compaction
// threshold (0.85 unless configured) and at least 0.8 times it, against the context window
// (200000 tokens when unknown). Both fractions compare in double precision, the threshold as
// its stored single-precision value.
bool in_context_pressure_band(std::uint64_t occupancy_tokens, std::optional<std::uint32_t> context_window,
                              std::optional<float> compaction_threshold);

// The context-pressure reminder (once while its latch is set, durable before its event) and
// the pre-request threshold compaction, skipped while the iteration forces the exit_tool
// wrap-up or a progress report.
rt::Task<std::expected<void, TurnError>> prepare_pre_request_context(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                     TurnLoopFrame* frame);

}  // namespace ow::daemon::agent_loop
