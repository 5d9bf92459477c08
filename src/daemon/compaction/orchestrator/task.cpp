#include "daemon/compaction/orchestrator/task.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "compaction_core/canonical.hpp"
#include "compaction_core/image_reattach.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/reassemble.hpp"
#include "compaction_core/tail.hpp"
#include "core/message/text_util.hpp"
#include "compaction_core/prune.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/compaction/compaction_hooks.hpp"
#include "daemon/compaction/orchestrator/summary_attempts.hpp"
#include "daemon/compaction/policy/policy.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::compaction {
namespace {

constexpr std::string_view kTaskTarget = "ostrawind_daemon::compaction::orchestrator";
constexpr std::uint32_t kDefaultMaxRetries = 2;

using R = core::FailureReason;
using E = core::DaemonEvent;
using Subject = std::shared_ptr<const CompactionSubject>;

R internal(std::string text) { return R{R::InternalError{std::move(text)}}; }

bool no_text(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// How the summary request went, for `compaction_failed`: absent before the request ran.
struct FailureMethod {
  bool text = false;
  bool fallback_exhausted = false;
};

// The failure protocol: the event, the suppression window, the claim released, the failure.
rt::Task<CompactionOutcome> fail(Subject subject, core::CompactionId id, R reason, FailureMethod method) {
  E::CompactionFailed failed;
  failed.compaction_id = id;
  failed.reason = reason;
  failed.subagent_handle = subject->subagent_handle();
  if (method.text) {
    failed.method = core::CompactionMethod(core::CompactionMethodKnown::text);
    failed.fallback_exhausted = method.fallback_exhausted;
  }
  core::DaemonEvent event(rl::Box<E::CompactionFailed>(std::move(failed)));
  co_await CompactionSubject::emit(subject, std::move(event));
  subject->arm_suppression(policy::suppression_duration_for(reason));
  subject->finish();
  co_return CompactionOutcome(std::unexpect, std::move(reason));
}

// A cancellation arms nothing.
rt::Task<CompactionOutcome> cancel(Subject subject, core::CompactionId id, core::CancellationReason reason, std::string text) {
  core::DaemonEvent event(E::CompactionCancelled{id, reason, subject->subagent_handle()});
  co_await CompactionSubject::emit(subject, std::move(event));
  subject->finish();
  co_return CompactionOutcome(std::unexpect, internal(std::move(text)));
}

rt::Task<void> emit_hook_fired(Subject subject, std::string event_type, std::string hook, core::HookOutcome outcome,
                               std::optional<std::string> context) {
  E::HookFired fired;
  fired.event_type = std::move(event_type);
  fired.hook_name = std::move(hook);
  fired.outcome = outcome;
  fired.additional_context = std::move(context);
  fired.subagent_handle = subject->subagent_handle();
  core::DaemonEvent event(rl::Box<E::HookFired>(std::move(fired)));
  co_await CompactionSubject::emit(subject, std::move(event));
}

struct PreHooksEnd {
  std::optional<CompactionOutcome> ended;
  std::optional<std::string> prompt_augmentation;
};

// Every result is reported before any is acted on; the first that ends the compaction wins.
rt::Task<PreHooksEnd> run_pre_compaction_hooks(Subject subject, CompactionTaskInputs inputs) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = subject->hook_dispatcher();
  boost::json::value input = compaction_hook_input(inputs.compaction_id, inputs.reason);
  hooks::DispatchEnv env = subject->dispatch_env();
  std::string event_name(kPreCompactionEvent);
  std::vector<hooks::HookResult> results = co_await dispatcher->dispatch(event_name, std::move(input), std::move(env));
  std::vector<PreCompactionOutput> outputs;
  for (const hooks::HookResult& result : results) {
    PreCompactionOutput output = read_pre_compaction_output(result);
    std::optional<std::string> context = additional_context(output);
    co_await emit_hook_fired(subject, event_name, result.handler, hook_outcome(output), std::move(context));
    outputs.push_back(std::move(output));
  }
  PreHooksEnd end;
  std::optional<std::string> first_hook;
  using K = PreCompactionOutput::Kind;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const PreCompactionOutput& output = outputs[i];
    const std::string& hook = results[i].handler;
    switch (output.kind) {
      case K::allow: {
        if (no_text(output.text)) break;
        if (!end.prompt_augmentation) {
          end.prompt_augmentation = output.text;
          first_hook = hook;
        } else {
          OW_LOG_WARN(kTaskTarget,
                      "pre_compaction hook prepend_to_prompt ignored because an earlier hook already supplied prompt "
                      "augmentation",
                      {"event", kPreCompactionEvent}, {"hook", hook}, {"first_hook", *first_hook});
        }
        break;
      }
      case K::cancel: {
        std::string text = "pre_compaction hook blocked compaction";
        end.ended = co_await cancel(subject, inputs.compaction_id, core::CancellationReason::hook_blocked, std::move(text));
        co_return end;
      }
      case K::suppress: {
        std::string message = "pre_compaction hook returned suppress output";
        if (output.text) message += ": " + *output.text;
        R reason = internal(std::move(message));
        const FailureMethod none;
        CompactionOutcome failed = co_await fail(subject, inputs.compaction_id, std::move(reason), none);
        (void)failed;
        end.ended = CompactionOutcome(std::unexpect, internal("pre_compaction hook suppressed compaction"));
        co_return end;
      }
      case K::error: {
        R reason = internal("pre_compaction hook error: " + output.text.value_or(""));
        const FailureMethod none;
        end.ended = co_await fail(subject, inputs.compaction_id, std::move(reason), none);
        co_return end;
      }
    }
  }
  co_return end;
}

// Hooks may append to the stored summary; none can stop the compaction here.
rt::Task<std::optional<std::string>> run_post_compaction_hooks(Subject subject, CompactionTaskInputs inputs) {
  std::shared_ptr<hooks::HookDispatcher> dispatcher = subject->hook_dispatcher();
  boost::json::value input = compaction_hook_input(inputs.compaction_id, inputs.reason);
  hooks::DispatchEnv env = subject->dispatch_env();
  std::string event_name(kPostCompactionEvent);
  std::vector<hooks::HookResult> results = co_await dispatcher->dispatch(event_name, std::move(input), std::move(env));
  std::vector<PostCompactionOutput> outputs;
  for (const hooks::HookResult& result : results) {
    PostCompactionOutput output = read_post_compaction_output(result);
    const core::HookOutcome outcome =
        output.kind == PostCompactionOutput::Kind::allow ? core::HookOutcome::allowed : core::HookOutcome::error;
    const std::optional<std::string> no_context;
    co_await emit_hook_fired(subject, event_name, result.handler, outcome, no_context);
    outputs.push_back(std::move(output));
  }
  std::optional<std::string> augmentation;
  std::optional<std::string> first_hook;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const PostCompactionOutput& output = outputs[i];
    const std::string& hook = results[i].handler;
    if (output.kind == PostCompactionOutput::Kind::error) {
      OW_LOG_WARN(kTaskTarget, "post_compaction hook error ignored; earlier augmentation (if any) still applies",
                  {"event", kPostCompactionEvent}, {"hook", hook}, {"message", output.text.value_or("")});
      continue;
    }
    if (no_text(output.text)) continue;
    if (!augmentation) {
      augmentation = output.text;
      first_hook = hook;
    } else {
      OW_LOG_WARN(kTaskTarget,
                  "post_compaction hook append_to_output ignored because an earlier hook already supplied output "
                  "augmentation",
                  {"event", kPostCompactionEvent}, {"hook", hook}, {"first_hook", *first_hook});
    }
  }
  co_return augmentation;
}

// Bounds of the tool output a summary request carries: head and tail bytes.
constexpr std::uint64_t kPruneHead = 512;
constexpr std::uint64_t kPruneTail = 3072;

// The provider-visible window of the history with long tool output cut down and the boundary
// that opens it dropped (the request prefix carries what it stood for). The level search
// prepares it further for each request.
std::vector<core::Message> pruned_request_history(std::span<const core::Message> history) {
  const std::size_t start = agent_loop::provider_history::provider_visibility_start(history);
  std::vector<core::Message> window(history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
  return compaction_core::prune(std::move(window), kPruneHead, kPruneTail);
}

// Gathered on the blocking pool: the request's history and what the compaction carries past
// its summary point.
struct CarriedContext {
  std::vector<core::Message> messages;
  compaction_core::ContinuationProjection projection;
};

// The summarising model first reads the summary and the verbatim window the previous compaction
// carried, with images described rather than sent.
std::vector<core::Message> request_prefix(const compaction_core::ContinuationProjection& projection) {
  std::vector<core::Message> prefix;
  if (projection.previous_summary && !core::is_blank(*projection.previous_summary)) {
    core::Message::User summary;
    summary.content = *projection.previous_summary;
    summary.prompt_id = core::PromptId::new_v7();
    summary.kind = core::MessageUserKind::reiterated;
    summary.emitted_at = base::now_utc();
    prefix.emplace_back(std::move(summary));
  }
  for (const core::Message& message : projection.previous_literal_messages)
    prefix.push_back(compaction_core::summarizer_safe_literal(message));
  return prefix;
}

// Steps after the summary: the fencepost, the post-compaction hooks, the cap, the continuation
// prompt, the append and what follows it.
rt::Task<CompactionOutcome> commit_summary(Subject subject, CompactionTaskInputs inputs, std::string summary,
                                           ModelSnapshot model, core::CompactionProjection projection) {
  std::vector<core::TodoSnapshot> todos = subject->todos();
  const std::uint64_t todos_count = todos.size();
  compaction_core::FencepostParts parts;
  parts.compaction_id = inputs.compaction_id;
  parts.summary = std::move(summary);
  parts.todos = std::move(todos);
  parts.emitted_at = base::now_utc();
  parts.compaction_projection = std::move(projection);
  core::Message fencepost = compaction_core::reassemble(std::move(parts));
  auto& body = std::get<core::Message::CompactionFencepost>(fencepost.value);
  const std::uint64_t preserved_files_count = body.reattachment.included_files.size();

  std::optional<std::string> augmentation = co_await run_post_compaction_hooks(subject, inputs);
  if (augmentation) compaction_core::append_to_fencepost_summary(fencepost, *augmentation);
  const core::CompactionProjection& carried = *body.compaction_projection;
  compaction_core::ImageReattachmentSelection images = compaction_core::select_image_reattachment(carried.literal_messages);
  body.summary = compaction_core::truncate_to_byte_limit(std::move(body.summary), compaction_core::kFencepostSummaryByteLimit);
  const std::uint64_t summary_length = compaction_core::fencepost_summary_len(fencepost);
  body.continuation_prompt = compaction_core::render_canonical_continuation_prompt_with_images(
      body.summary, carried, body.reattachment, images, model.model.tool_name_prefix.value_or(""));
  const std::uint64_t recent_turns_count = carried.recent_turns.size();
  const std::uint64_t earlier_entries_count = carried.earlier_user_entries.size();

  std::vector<core::Message> records;
  records.push_back(std::move(fencepost));
  for (core::Message& image : images.images) records.push_back(std::move(image));
  history::Result<void> appended = co_await CompactionSubject::append(subject, std::move(records));
  if (!appended) {
    std::string text = appended.error().display();
    if (text.empty()) text = "unknown";
    R reason = internal(std::move(text));
    const FailureMethod method{true, false};
    co_return co_await fail(subject, inputs.compaction_id, std::move(reason), method);
  }

  subject->rotate_lineage();
  subject->store_root_conversation_id();
  co_await CompactionSubject::reset_usage_tracking(subject, model.model.variant);
  subject->post_compaction_state_resets(true);
  OW_LOG_INFO(kTaskTarget, "compaction continuation projection built", {"compaction_id", inputs.compaction_id.to_string()},
              {"recent_turns_count", recent_turns_count}, {"earlier_entries_count", earlier_entries_count});

  E::CompactionComplete complete;
  complete.compaction_id = inputs.compaction_id;
  complete.summary_length = summary_length;
  complete.preserved_files_count = preserved_files_count;
  complete.todos_count = todos_count;
  complete.subagent_handle = subject->subagent_handle();
  complete.method = core::CompactionMethod(core::CompactionMethodKnown::text);
  complete.fallback = false;
  core::DaemonEvent event(rl::Box<E::CompactionComplete>(std::move(complete)));
  co_await CompactionSubject::emit(subject, std::move(event));
  subject->finish();
  co_return CompactionOutcome{};
}

}  // namespace

rt::Task<CompactionOutcome> run_compaction_task(CompactionTaskInputs inputs, Subject subject, CancelWatch user_cancel,
                                                rt::watch::Receiver<bool> shutdown) {
  user_cancel.mark_unchanged();
  shutdown.mark_unchanged();
  const core::CompactionId id = inputs.compaction_id;

  PreHooksEnd pre = co_await run_pre_compaction_hooks(subject, inputs);
  if (pre.ended) co_return std::move(*pre.ended);

  E::CompactionStarted started;
  started.compaction_id = id;
  started.reason = inputs.reason;
  started.subagent_handle = subject->subagent_handle();
  if (inputs.trigger.provider_fired) {
    started.provider_fired = inputs.trigger.provider_fired;
    started.estimate_fired = inputs.trigger.estimate_fired;
  }
  core::DaemonEvent started_event(started);
  co_await CompactionSubject::emit(subject, std::move(started_event));

  // The carried context this build takes: the configuration, the model and its provider, the
  // request's history.
  const std::shared_ptr<const config::EffectiveConfig> config = subject->config();
  const std::uint32_t max_retries = config->config.daemon && config->config.daemon->compaction_max_retries
                                        ? *config->config.daemon->compaction_max_retries
                                        : kDefaultMaxRetries;
  const bool autopsy = config->config.daemon && config->config.daemon->logging.provider_autopsy;
  ModelSnapshot model = subject->model_snapshot();
  std::shared_ptr<providers::Provider> provider = subject->resolve_provider(model.model);
  if (!provider) {
    OW_LOG_WARN(kTaskTarget, "compaction: provider lookup failed for active model", {"compaction_id", id.to_string()},
                {"model", model.model.name});
    R reason = internal("compaction model " + model.model.name + " (wire " + model.model.provider + "/" +
                        model.model.provider_name + ") references unknown provider");
    const FailureMethod none;
    co_return co_await fail(subject, id, std::move(reason), none);
  }

  history::HistoryLogSnapshot history = subject->history_snapshot();
  const std::optional<std::uint32_t> context_window = model.model.context_window;
  auto prepare = [history = std::move(history), context_window] {
    std::span<const core::Message> all = history.messages();
    return CarriedContext{pruned_request_history(all),
                          compaction_core::build_continuation_projection(all, context_window)};
  };
  auto preparing = rt::spawn_blocking(std::move(prepare), "compaction-history");
  auto prepared = co_await preparing.join();
  if (!prepared) {
    OW_LOG_ERROR(kTaskTarget, "compaction history pruning task failed", {"join_err", prepared.error().message});
    R reason = internal("history pruning task failed: " + prepared.error().message);
    const FailureMethod none;
    co_return co_await fail(subject, id, std::move(reason), none);
  }

  SummaryAttemptsInputs attempts;
  attempts.compaction_id = id;
  attempts.catalog_model_name = model_options::provider_catalog_name_for_model(config->config, model.model);
  attempts.model = model;
  attempts.provider = std::move(provider);
  attempts.send_session_header = config->config.send_session_header();
  attempts.max_retries = max_retries;
  attempts.provider_autopsy = autopsy;
  attempts.prompt_augmentation = std::move(pre.prompt_augmentation);
  attempts.compaction_hint = subject->compaction_hint();
  if (inputs.guidance) attempts.guidance_section = compaction_core::compaction_guidance_section(*inputs.guidance);
  CarriedContext& carried = *prepared;
  attempts.literal_cutoff_marker = carried.projection.projection.literal_cutoff_marker;
  attempts.literal_message_count = carried.projection.projection.literal_message_count;
  attempts.request_prefix = std::make_shared<const std::vector<core::Message>>(request_prefix(carried.projection));
  attempts.messages = std::make_shared<const std::vector<core::Message>>(std::move(carried.messages));
  SummaryAttemptsEnd end = co_await run_summary_attempts(std::move(attempts), subject, &user_cancel, &shutdown);

  if (auto* cancelled = std::get_if<SummaryAttemptsEnd::Cancelled>(&end.v))
    co_return co_await cancel(subject, id, cancelled->reason, std::move(cancelled->text));
  if (auto* failed = std::get_if<SummaryAttemptsEnd::Failed>(&end.v)) {
    const FailureMethod method{true, false};
    co_return co_await fail(subject, id, std::move(failed->reason), method);
  }
  std::string summary = std::move(std::get<SummaryAttemptsEnd::Summary>(end.v).text);
  co_return co_await commit_summary(subject, std::move(inputs), std::move(summary), std::move(model),
                                    std::move(carried.projection.projection));
}

}  // namespace ow::daemon::compaction
