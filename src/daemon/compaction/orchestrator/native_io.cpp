#include "daemon/compaction/orchestrator/native_io.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/reassemble.hpp"
#include "config/model.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/compaction/native/records.hpp"
#include "daemon/compaction/native/source.hpp"
#include "daemon/compaction/orchestrator/reattach.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/history/legacy_load.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/goal_carriers.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"
#include "rt/blocking.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kNativeTarget = "ostrawind_daemon::compaction::orchestrator::native_io";
constexpr std::uint64_t kMaxEstimate = std::numeric_limits<std::uint64_t>::max();

using Outcome = NativeAttemptOutcome;
using R = core::FailureReason;

// Filled in place: gcc 12 -O2 misreads a moved-in reason as maybe uninitialised.
Outcome not_installed(R reason) {
  Outcome out{Outcome::NotInstalled{}};
  std::get<Outcome::NotInstalled>(out.v).reason = std::move(reason);
  return out;
}
R internal(std::string_view text) { return R{R::InternalError{std::string(text)}}; }
R provider_failure(std::string_view text) { return R{R::ProviderError{std::string(text)}}; }

// The failure table's rows that log: a warning naming the compaction and the error, the detail
// the log message itself.
Outcome logged_failure(const core::CompactionId& id, std::string_view message, std::string_view error, R reason) {
  OW_LOG_WARN(kNativeTarget, message, {"compaction_id", id.to_string()}, {"error", error});
  return not_installed(std::move(reason));
}

core::Message reminder_message(std::string slug, std::string display_name, std::string body, core::KnownSystemReminderReason reason) {
  core::SystemReminder reminder;
  reminder.slug = std::move(slug);
  reminder.display_name = std::move(display_name);
  reminder.body = std::move(body);
  reminder.reason = std::move(reason);
  reminder.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

std::string_view todo_status_text(core::TodoStatus status) {
  switch (status) {
    case core::TodoStatus::pending: return "Pending";
    case core::TodoStatus::in_progress: return "InProgress";
    case core::TodoStatus::done: return "Done";
    case core::TodoStatus::blocked: return "Blocked";
  }
  return "Pending";
}

std::uint64_t next_ordinal(const std::vector<native::OrdinalMessage>& carriers) {
  std::uint64_t largest = 0;
  for (const auto& [ordinal, message] : carriers) largest = std::max(largest, ordinal);
  if (carriers.empty()) return 1;
  return largest == kMaxEstimate ? largest : largest + 1;
}

using NativeCallResult = std::expected<providers::NativeCompactionResult, core::ProviderError>;

rt::Task<NativeCallResult> call_native_compact(std::shared_ptr<providers::Provider> provider,
                                               providers::NativeCompactionRequest request) {
  co_return co_await provider->native_compact(std::move(request));
}

struct Provenance {
  std::optional<history::DurableHistory> history;
  std::string error;
};

}  // namespace

providers::NativeCompactionRequest native_request(providers::TurnRequest request,
                                                  const core::NativeCompatibilityV1& compatibility) {
  request.native_compaction_context = rl::to_value(compatibility);
  providers::NativeCompactionRequest out = providers::NativeCompactionRequest::responses_trigger_v1(std::move(request));
  out.native_compaction_context = rl::to_value(compatibility);
  return out;
}

std::expected<std::vector<std::pair<std::string, rl::Json>>, std::string> native_staged_carriers(
    const CompactionSubject& subject, const core::CompactionId& compaction_id, core::CompactionReason reason,
    const std::optional<std::string>& continuation_note, const std::vector<core::TodoSnapshot>& todos,
    const std::vector<core::IncludedFileEntry>& included_files) {
  using K = core::KnownSystemReminderReason;
  std::vector<std::pair<std::string, core::Message>> staged;
  const std::optional<std::string> prefix = subject.model_snapshot().model.tool_name_prefix;

  std::vector<std::string> skills = subject.activated_skills();
  if (!skills.empty())
    staged.emplace_back("skill_reinjection", skill_reinjection_index_message(std::move(skills), base::now_utc(), prefix));

  if (!todos.empty()) {
    const core::FilteredTodos filtered = core::filter_todos_for_reattachment(todos);
    std::string body;
    for (const core::TodoSnapshot& todo : filtered.shown)
      body += "- [" + std::string(todo_status_text(todo.status)) + "] " + todo.title + " (id=" + std::to_string(todo.id) + ")\n";
    if (filtered.omitted > 0)
      body += "- " + std::to_string(filtered.omitted) + " completed task(s) omitted. Use the " +
              core::tool_display_name(prefix.value_or(""), "todo_list") + " tool to retrieve done items.\n";
    staged.emplace_back("todos", reminder_message("compaction-todo-reattachment", "Compacted todo reattachment",
                                                  std::move(body), K{K::TodoStatusNudge{}}));
  }

  for (const core::IncludedFileEntry& file : included_files) {
    core::IncludedFileEntry truncated = compaction_core::truncate_included_file(file);
    std::string body = truncated.path.string() + "\n\n" + truncated.content;
    K why{K::FileReference{truncated.path.string(), "compaction_reattachment", std::nullopt}};
    staged.emplace_back("included_file", reminder_message("compaction-file-reattachment", "Compacted file reattachment",
                                                          std::move(body), std::move(why)));
  }

  if (std::optional<core::Message> continuation =
          compaction_continuation_message(compaction_id, reason, continuation_note, subject.config()->config))
    staged.emplace_back("compaction_continuation", std::move(*continuation));

  std::vector<std::pair<std::string, rl::Json>> out;
  out.reserve(staged.size());
  for (auto& [kind, message] : staged) {
    try {
      out.emplace_back(std::move(kind), rl::to_value(message));
    } catch (const rl::WriteError& error) {
      return std::unexpected(std::string(error.what()));
    }
  }
  return out;
}

rt::Task<NativeAttemptOutcome> try_native_compaction(NativeAttemptInputs inputs,
                                                     std::shared_ptr<const CompactionSubject> subject,
                                                     CancelWatch* user_cancel, rt::watch::Receiver<bool>* shutdown,
                                                     rt::Clock* clock) {
  const core::CompactionId id = inputs.compaction_id;
  const std::string id_text = id.to_string();
  rt::Clock& time = clock ? *clock : rt::current_clock();

  // The durable records with their ordinals, read strictly.
  auto load = [path = subject->durable_log_path()] { return history::load_history_with_provenance(path, false); };
  auto loading = rt::spawn_blocking(std::move(load), "native-provenance");
  auto loaded = co_await loading.join();
  if (!loaded)
    co_return logged_failure(id, "native source provenance task failed", loaded.error().message,
                             internal("native source provenance task failed"));
  if (!*loaded)
    co_return logged_failure(id, "native source provenance unavailable", loaded->error().display(),
                             internal("native source provenance unavailable"));
  const history::DurableHistory records = std::move(**loaded);

  std::uint64_t latest_boundary = 0, latest_clear = 0;
  bool any_boundary = false;
  for (const history::DurableHistoryEntry& entry : records.entries) {
    if (!entry.message) continue;
    if (std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(entry.message->value)) {
      any_boundary = true;
      latest_boundary = std::max(latest_boundary, entry.ordinal);
    } else if (std::holds_alternative<core::Message::ContextCleared>(entry.message->value)) {
      latest_clear = std::max(latest_clear, entry.ordinal);
    }
  }
  if (any_boundary && latest_boundary > latest_clear) {
    OW_LOG_INFO(kNativeTarget, "native compaction declined: existing native window has no measured occupancy",
                {"compaction_id", id_text});
    co_return not_installed(internal("existing native context window is unmeasured"));
  }

  auto logical = native::reconstruct_logical_source(records.entries);
  if (!logical)
    co_return logged_failure(id, "native logical source reconstruction failed", logical.error().display(),
                             internal("native logical source reconstruction failed"));
  auto span = native::source_span(logical->messages, logical->clear_barrier_ordinal.value_or(0));
  if (!span)
    co_return logged_failure(id, "native source span construction failed", span.error(),
                             internal("native source span construction failed"));

  // The request: the portable source as the provider sees a history, the summary prompt with
  // the native instruction.
  std::vector<core::Message> source_messages;
  source_messages.reserve(logical->messages.size());
  for (const auto& [ordinal, message] : logical->messages) source_messages.push_back(message);
  agent_loop::provider_history::ProviderHistory filtered =
      agent_loop::provider_history::filter_history_for_provider(source_messages, base::now_utc());
  const ModelSnapshot& model = inputs.model;
  providers::TurnRequest turn =
      providers::TurnRequest::make(std::move(filtered.messages), model.model, inputs.catalog_model_name);
  turn.set_resolved_selection(config::resolve_selection_for_model(model.model, model.reasoning_effort, {}));
  providers::ProviderTurnIdentity identity = subject->turn_identity(turn.messages);
  identity.one_shot = providers::EphemeralId::generate();
  turn.set_turn_identity(std::move(identity));
  turn.send_session_header = inputs.send_session_header;
  const std::string system_prompt =
      policy::compaction_system_prompt(inputs.prompt_augmentation, inputs.compaction_hint, inputs.guidance_section) +
      std::string(kNativeSystemPromptSuffix);
  turn.instructions = system_prompt;
  providers::NativeCompactionRequest request = native_request(std::move(turn), inputs.eligibility);

  auto fingerprint = native::native_request_fingerprint(request.request, inputs.eligibility, *span);
  if (!fingerprint)
    co_return logged_failure(id, "native request fingerprint failed", fingerprint.error(),
                             internal("native request fingerprint failed"));

  // Preflight against 95 % of the window, trimming the newest text tool outputs first.
  if (const std::optional<std::uint32_t> limit = compaction_core::native_input_limit(model.model.context_window)) {
    auto estimate_job = [prompt = system_prompt, messages = request.request.messages, variant = model.model.variant] {
      auto estimate = compaction_core::estimate_native_request_tokens(prompt, messages, variant);
      return estimate ? *estimate : kMaxEstimate;
    };
    auto estimating = rt::spawn_blocking(std::move(estimate_job), "native-estimate");
    auto estimated = co_await estimating.join();
    const std::uint64_t estimate = estimated ? *estimated : kMaxEstimate;
    if (estimate > *limit) {
      compaction_core::NativeTrim trim = compaction_core::trim_native_tool_results_to_target(
          system_prompt, std::move(request.request.messages), model.model.variant, estimate, *limit);
      request.request.messages = std::move(trim.entries);
      if (trim.trimmed > 0)
        OW_LOG_INFO(kNativeTarget, "native compaction preflight trimmed trailing text tool outputs",
                    {"compaction_id", id_text}, {"estimate", estimate}, {"native_limit", static_cast<std::uint64_t>(*limit)},
                    {"trimmed_estimate", trim.estimate}, {"trimmed_outputs", trim.trimmed});
      const std::uint64_t full_window = model.model.context_window.value_or(0);
      if (trim.estimate > full_window) {
        OW_LOG_INFO(kNativeTarget, "native compaction preflight remains over the full context window; selecting text strategy",
                    {"compaction_id", id_text}, {"estimate", trim.estimate}, {"full_window", full_window},
                    {"trimmed_outputs", trim.trimmed});
        co_return not_installed(
            provider_failure("native input exceeds full context window after best-effort tool-output trimming"));
      }
    }
  }

  // Carriers: the portable source, the plan and goal carriers after it, the staged ones.
  std::vector<native::OrdinalMessage> carriers = logical->messages;
  if (inputs.active_plan) {
    if (std::optional<core::Message> plan =
            system_reminders::build_active_plan_updated_message(inputs.active_plan->path, inputs.active_plan->text)) {
      const std::uint64_t ordinal = next_ordinal(carriers);
      carriers.emplace_back(ordinal, std::move(*plan));
    }
  }
  {
    std::vector<core::Message> loaded_messages;
    loaded_messages.reserve(records.entries.size());
    for (const history::DurableHistoryEntry& entry : records.entries)
      if (entry.message) loaded_messages.push_back(*entry.message);
    if (system_reminders::goal_state_carrier_needed(loaded_messages, inputs.goal)) {
      const std::uint64_t ordinal = next_ordinal(carriers);
      carriers.emplace_back(ordinal, system_reminders::build_goal_state_message(inputs.goal));
    }
  }
  auto staged = native_staged_carriers(*subject, id, inputs.reason, inputs.continuation_note, inputs.todos,
                                       inputs.included_files);
  if (!staged)
    co_return logged_failure(id, "native staged carrier construction failed", staged.error(),
                             internal("native staged carrier construction failed"));
  auto manifest = native::carrier_manifest_with_snapshots(id, carriers, *staged);
  if (!manifest)
    co_return logged_failure(id, "native carrier manifest construction failed", std::string(core::display(manifest.error())),
                             internal("native carrier manifest construction failed"));

  // Attempts, all within one deadline; cancellation is checked before each and raced against it.
  const rt::Instant deadline = rt::saturating_deadline(time.now(), kNativeAttemptsDeadline);
  R last = provider_failure("native compaction failed");
  const std::uint32_t attempts = inputs.max_retries == std::numeric_limits<std::uint32_t>::max() ? inputs.max_retries
                                                                                                  : inputs.max_retries + 1;
  std::optional<providers::NativeCompactionResult> result;
  for (std::uint32_t attempt = 1; attempt <= attempts && !result; ++attempt) {
    co_await rt::yield_now();
    if (shutdown->has_changed().value_or(true)) co_return Outcome{Outcome::Cancelled{core::CancellationReason::shutdown}};
    if (user_cancel->has_changed() == CancelWatch::State::changed)
      co_return Outcome{Outcome::Cancelled{core::CancellationReason::user_cancelled}};
    if (time.now() >= deadline) co_return not_installed(std::move(last));
    rt::JoinHandle<NativeCallResult> calling =
        rt::spawn(call_native_compact(inputs.provider, request), "native-compact-attempt");
    rt::AbortOnDrop stop_calling(calling.abort_handle());
    ShutdownBranch on_shutdown{shutdown};
    CancelWatch::Branch on_cancel = user_cancel->on_changed();
    rt::JoinHandle<NativeCallResult>::Branch on_call = calling.on_join();
    rt::Deadline on_time = rt::on_deadline(time, deadline);
    auto won = co_await rt::select_biased(on_shutdown, on_cancel, on_call, on_time);
    if (won.index() == 0) co_return Outcome{Outcome::Cancelled{core::CancellationReason::shutdown}};
    if (won.index() == 1) co_return Outcome{Outcome::Cancelled{core::CancellationReason::user_cancelled}};
    if (won.index() == 3) co_return not_installed(provider_failure("native compaction deadline exceeded"));
    rt::JoinResult<NativeCallResult> joined = std::move(std::get<2>(won));
    if (!joined && joined.error().is_panic()) std::rethrow_exception(joined.error().payload);
    const NativeCallResult called =
        joined ? std::move(*joined) : NativeCallResult(std::unexpect, core::ProviderError{core::ProviderError::Canceled{}});
    if (called) {
      result = std::move(*called);
      break;
    }
    last = policy::provider_error_to_failure(called.error());
    const bool too_large = std::holds_alternative<core::ProviderError::ContextTooLarge>(called.error().v);
    if (too_large || attempt >= attempts || !core::is_retryable(called.error())) co_return not_installed(std::move(last));
  }
  if (!result) co_return not_installed(std::move(last));

  // Install: the boundary, the post-boundary payload and the ledger reminder in one transaction.
  auto boundary = native::build_boundary(id, *result, inputs.eligibility, *span, *manifest, std::move(*fingerprint));
  if (!boundary)
    co_return logged_failure(id, "native boundary validation failed", std::string(core::display(boundary.error())),
                             provider_failure("native boundary validation failed"));
  std::vector<core::Message> appended;
  appended.push_back(std::move(*boundary));
  for (const core::StateDelta& delta : inputs.post_boundary_payload)
    appended.push_back(core::Message{core::Message::StateUpdate{delta, base::now_utc()}});
  if (std::optional<core::Message> ledger = subject->ledger_reminder(id)) appended.push_back(std::move(*ledger));
  history::Result<void> written = co_await CompactionSubject::append(subject, std::move(appended));
  if (!written)
    co_return logged_failure(id, "native boundary append failed", written.error().display(),
                             internal("native boundary append failed"));
  subject->apply_to_session_state(inputs.post_boundary_payload);
  co_return Outcome{Outcome::Installed{inputs.included_files.size(), inputs.todos.size(), result->usage}};
}

}  // namespace ow::daemon::compaction
