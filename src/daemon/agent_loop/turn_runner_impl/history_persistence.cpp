#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"

#include <re2/re2.h>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "core/message/tool_batches.hpp"
#include "core/state/durable_state.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

constexpr std::string_view kHistoryPersistenceTarget = "ostrawind_daemon::agent_loop::turn_runner_impl::history_persistence";
constexpr std::string_view kUnknownToolName = "flush_tool_results";

// A runner without a log keeps its conversation in memory only: the append cannot fail.
void append_in_memory(const TurnRunner& runner, std::vector<core::Message> messages,
                      const std::optional<PreparedAppendUsage>& prepared) {
  runner.emitter.conversation->with([&](daemon::history::HistoryLog& conversation) {
    conversation.append(std::move(messages));
    if (prepared && prepared->usage) runner.attempt.last_usage->set(prepared->usage);
  });
}

// The estimate is published only when the conversation did not change between the copy and
// the store, so a concurrent append never has its estimate replaced by an older one.
void refresh_published_usage_estimate(const TurnRunner& runner) {
  if (!runner.session.app) return;
  // Estimated under the conversation's lock (the estimate cache makes it cheap): a copy and
  // comparison of the whole conversation on every append grows with the session.
  runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    auto estimate = estimate_stable_usage_for_history(runner, conversation);
    if (estimate) runner.session.app->session.published_stable_usage.set(std::move(estimate));
  });
}

const RE2& git_diff_or_status_pattern() {
  static const RE2 pattern(R"((^|\s|[;&|]+)git\s+(diff|status)(\s|$))");
  return pattern;
}

}  // namespace

std::optional<history::HistoryTx> history_tx(const TurnRunner& runner) {
  std::optional<history::HistoryTx> tx;
  if (runner.emitter.subagent_log_path) {
    history::SessionHistorySlots slots;
    slots.write_lock = runner.emitter.subagent_write_lock;
    tx.emplace(history::HistoryTarget{history::HistoryTarget::Path{*runner.emitter.subagent_log_path}}, slots);
    tx->estimate_cache = nullptr;
    tx->mutation_counter = nullptr;
    // A sub-agent's log is screened as the session's is.
    if (runner.session.app) tx->screen = runner.session.app->append_screen();
  } else if (runner.session.app) {
    tx.emplace(history::HistoryTx::for_state(runner.session.app));
  } else {
    return std::nullopt;
  }
  tx->messages = runner.emitter.conversation;
  tx->usage = runner.attempt.last_usage;
  return tx;
}

namespace {

// Without `guard` the transaction takes the write lock itself.
rt::Task<history::Result<void>> append_with_usage(std::shared_ptr<TurnRunner> runner, std::vector<core::Message> messages,
                                                  bool skip_sync_publication,
                                                  std::optional<history::HistoryWriteGuard> guard) {
  if (messages.empty()) co_return history::Result<void>{};
  const std::optional<PreparedAppendUsage> prepared = prepare_append_usage(*runner, messages);
  std::optional<history::HistoryTx> tx = history_tx(*runner);
  if (!tx) {
    append_in_memory(*runner, std::move(messages), prepared);
    co_return history::Result<void>{};
  }
  tx->suppress_append_publication = skip_sync_publication;
  std::optional<usage::UsageSnapshot> usage_after;
  if (prepared) usage_after = prepared->usage;
  history::Result<void> appended;
  if (guard) {
    appended = co_await tx->append_durable_locked(std::move(messages), std::move(usage_after), std::move(*guard));
  } else {
    auto gated = co_await tx->append_gated(std::move(messages), std::move(usage_after));
    if (!gated) appended = std::unexpected(std::move(gated.error()));
  }
  std::optional<usage::UsageSnapshot> previous;
  if (prepared) previous = prepared->previous;
  finalize_append_result(*runner, !appended.has_value(), previous);
  co_return appended;
}

}  // namespace

rt::Task<history::Result<void>> append_messages(std::shared_ptr<TurnRunner> runner, std::vector<core::Message> messages,
                                                bool skip_sync_publication) {
  return append_with_usage(std::move(runner), std::move(messages), skip_sync_publication, std::nullopt);
}

rt::Task<history::Result<void>> append_messages_locked(std::shared_ptr<TurnRunner> runner,
                                                       std::vector<core::Message> messages,
                                                       history::HistoryWriteGuard guard) {
  std::optional<history::HistoryWriteGuard> held(std::move(guard));
  return append_with_usage(std::move(runner), std::move(messages), false, std::move(held));
}

rt::Task<history::Result<void>> append_message(std::shared_ptr<TurnRunner> runner, core::Message message) {
  std::vector<core::Message> one;
  one.push_back(std::move(message));
  auto appended = co_await append_messages(runner, std::move(one));
  if (appended) refresh_published_usage_estimate(*runner);
  co_return appended;
}

rt::Task<history::Result<void>> append_message_with_events(std::shared_ptr<TurnRunner> runner, core::Message message,
                                                           std::vector<core::Message>* emitted_later) {
  core::Message copy = message;
  auto appended = co_await append_message(runner, std::move(message));
  if (appended) emitted_later->push_back(std::move(copy));
  co_return appended;
}

rt::Task<std::expected<void, TurnError>> flush_tool_results(std::shared_ptr<TurnRunner> runner,
                                                            std::vector<core::ToolResult> pending) {
  if (pending.empty()) co_return std::expected<void, TurnError>{};
  runner->bump_last_activity();
  runner->note_substantive_progress();
  for (core::ToolResult& result : pending) {
    std::string tool = tool_name_for_call_id(*runner, result.tool_use_id).value_or(std::string(kUnknownToolName));
    result.content = co_await helpers::cap_durable_tool_result_content(
        std::move(tool), result.tool_use_id, std::move(result.content), runner->identity.sessions_root,
        runner->identity.session_id);
  }
  core::Message message{core::Message::ToolResult{std::move(pending), runner->identity.prompt_id, base::now_utc()}};
  std::vector<core::Message> one;
  one.push_back(std::move(message));
  auto appended = co_await append_messages(runner, std::move(one), true);
  if (!appended) {
    OW_LOG_WARN(kHistoryPersistenceTarget, "failed to persist history after tool results; rolling back",
                {"err", appended.error().display()});
    co_return std::unexpected(reminder_persist_error("tool results", appended.error()));
  }
  if (runner->is_main_session()) publish_stable_usage(*runner);
  co_return std::expected<void, TurnError>{};
}

rt::Task<TurnError> announce_turn_stop(std::shared_ptr<TurnRunner> runner, TurnError error) {
  if (const core::ProviderError* provider = error.provider_error()) {
    core::DaemonEvent event(
        core::DaemonEvent::ModelError{runner->identity.prompt_id, *provider, runner->identity.subagent_handle});
    (void)co_await send_event(runner, std::move(event));
  }
  co_return error;
}

rt::Task<history::Result<void>> persist_partial_assistant_with_cancelled_results(
    std::shared_ptr<TurnRunner> runner, std::vector<core::ContentBlock> content) {
  if (content.empty()) co_return history::Result<void>{};
  std::vector<core::ToolResult> cancelled;
  for (const core::ContentBlock& block : content) {
    const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
    if (use == nullptr) continue;
    core::ToolResult result;
    result.tool_use_id = use->id;
    result.content = core::ToolResultContent::text(std::string(core::kCancelledToolResultText));
    result.is_error = true;
    cancelled.push_back(std::move(result));
  }
  const base::Timestamp now = base::now_utc();
  std::vector<core::Message> messages;
  messages.push_back(
      core::Message{core::Message::Assistant{std::move(content), runner->identity.prompt_id, now, std::nullopt, false}});
  if (!cancelled.empty())
    messages.push_back(core::Message{core::Message::ToolResult{std::move(cancelled), runner->identity.prompt_id, now}});
  auto appended = co_await append_messages(runner, std::move(messages));
  if (appended) publish_stable_usage(*runner);
  co_return appended;
}

rt::Task<void> persist_cancelled_partial_assistant(std::shared_ptr<TurnRunner> runner,
                                                   std::vector<core::ContentBlock> content) {
  auto persisted = co_await persist_partial_assistant_with_cancelled_results(runner, std::move(content));
  if (!persisted)
    OW_LOG_WARN(kHistoryPersistenceTarget, "failed to persist cancelled partial assistant; rolling back in-memory history",
                {"err", persisted.error().display()});
}

namespace {

// Its own task: once the append started, the delta follows it even if the caller goes away.
rt::Task<history::Result<void>> append_latch(std::shared_ptr<TurnRunner> runner, std::vector<core::Message> messages,
                                             core::StateDelta delta, base::Timestamp at) {
  std::optional<history::HistoryTx> tx = history_tx(*runner);
  if (tx) {
    OW_CO_TRY(std::ignore, co_await tx->append_gated(std::move(messages)));
  } else {
    append_in_memory(*runner, std::move(messages), std::nullopt);
  }
  if (runner->session.app)
    runner->session.app->session.session_state.with(
        [&](core::DurableSessionState& state) { core::apply_delta(state, delta, at); });
  co_return history::Result<void>{};
}

}  // namespace

rt::Task<std::expected<void, std::string>> persist_latch_with_reminder(std::shared_ptr<TurnRunner> runner,
                                                                       std::string latch_key, core::Message reminder) {
  const auto* system = std::get_if<core::Message::SystemReminder>(&reminder.value);
  const base::Timestamp at = system != nullptr ? system->reminder.emitted_at : base::now_utc();
  std::optional<core::DaemonEvent> event;
  if (system != nullptr) {
    const core::SystemReminder& r = system->reminder;
    event.emplace(core::DaemonEvent::SystemReminder{r.slug, r.display_name, r.body, r.reason, r.emitted_at, std::nullopt});
  }
  core::StateDelta delta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::move(latch_key), true}};
  std::vector<core::Message> messages;
  messages.push_back(core::Message{core::Message::StateUpdate{delta, at}});
  messages.push_back(std::move(reminder));
  auto task = rt::spawn(append_latch(runner, std::move(messages), std::move(delta), at), "goal-latch-append");
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected("latch persistence task failed: " + joined.error().message);
  if (!*joined) co_return std::unexpected(joined->error().display());
  if (event) {
    auto sent = co_await send_event(runner, std::move(*event));
    if (!sent) co_return std::unexpected(sent.error().display());
  }
  co_return std::expected<void, std::string>{};
}

TurnError reminder_persist_error(std::string_view what, const history::HistoryError& error) {
  core::ProviderError::Transport transport;
  transport.message = "failed to persist " + std::string(what) + ": " + error.display();
  return TurnError::provider(core::ProviderError{std::move(transport)});
}

bool last_assistant_has_git_diff_or_status(const TurnRunner& runner) {
  const RE2& pattern = git_diff_or_status_pattern();
  if (!pattern.ok()) return false;
  return runner.emitter.conversation->with([&](const auto& conversation_log) {
    const std::vector<core::Message>& conversation = conversation_log.messages();
    for (auto m = conversation.rbegin(); m != conversation.rend(); ++m) {
      if (std::holds_alternative<core::Message::User>(m->value)) return false;
      const auto* assistant = std::get_if<core::Message::Assistant>(&m->value);
      if (assistant == nullptr) continue;
      for (const core::ContentBlock& block : assistant->blocks) {
        const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
        if (use == nullptr || use->name != "shell_exec" || !use->input.is_object()) continue;
        const auto* command = use->input.as_object().if_contains("command");
        if (command == nullptr || !command->is_string()) continue;
        const auto& text = command->get_string();
        if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern)) return true;
      }
      return false;
    }
    return false;
  });
}

bool title_inference_due(const TurnRunner& runner, std::uint32_t completed_iterations) {
  return completed_iterations >= kTitleInferenceThreshold && runner.session.app && runner.is_main_session();
}

TitleInferenceDecision maybe_spawn_title_inference(const TurnRunner& runner, std::uint32_t completed_iterations,
                                                   TitleInferenceBreaker& breaker) {
  if (!title_inference_due(runner, completed_iterations)) return {};
  const rt::Clock& clock = runner.entry.clock ? *runner.entry.clock : rt::current_clock();
  const TitleInferenceDecision decision = breaker.retry_decision(base::Timestamp::from_system(clock.utc_now()));
  switch (decision.kind) {
    case TitleInferenceDecision::Kind::proceed:
      OW_LOG_INFO(kHistoryPersistenceTarget, "title inference threshold reached; spawning one-shot inference task",
                  {"completed_iterations", completed_iterations});
      breaker.start_episode();
      break;
    case TitleInferenceDecision::Kind::back_off:
      OW_LOG_DEBUG(kHistoryPersistenceTarget, "title inference in backoff window; skipping", {"remaining_secs", decision.remaining_secs});
      break;
    case TitleInferenceDecision::Kind::circuit_open:
      OW_LOG_DEBUG(kHistoryPersistenceTarget, "title inference circuit open; skipping");
      break;
    case TitleInferenceDecision::Kind::nothing_to_do:
      break;
  }
  return decision;
}

}  // namespace ow::daemon::agent_loop::turn_runner_impl
