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
#include "core/tool/job_manager.hpp"
#include "core/tool/sinks.hpp"
#include "config/loader/environment.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/compaction/agents_reattach.hpp"
#include "daemon/compaction/compaction_hooks.hpp"
#include "core/error/failure_reason_text.hpp"
#include "daemon/compaction/native/identity.hpp"
#include "daemon/compaction/orchestrator/native_io.hpp"
#include "daemon/compaction/orchestrator/reattach.hpp"
#include "daemon/compaction/orchestrator/summary_attempts.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/system_reminders/goal_carriers.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"
#include "daemon/system_reminders/repo_status.hpp"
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
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch(event_name, std::move(input), std::move(env));
  std::vector<PreCompactionOutput> outputs;
  for (const hooks::TypedHookRun& result : results) {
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
        std::string text(kCancelledByHook);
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
  std::vector<hooks::TypedHookRun> results = co_await dispatcher->dispatch(event_name, std::move(input), std::move(env));
  std::vector<PostCompactionOutput> outputs;
  for (const hooks::TypedHookRun& result : results) {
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

// What the commit carries past the summary besides the projection.
struct Carried {
  CarriedFiles files;
  std::vector<core::TodoSnapshot> todos;
  std::optional<core::CurrentGoal> goal;
  agents_ledger::Ledger ledger;
  agents_reattach::AgentsMdReattachmentSelection agents_md;
};

namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  return ec ? path : out;
}

// Loads one AGENTS.md for this compaction unless it is loaded already; true when it counts.
rt::Task<bool> load_agents_md_if_new(std::shared_ptr<state::AppState> app, const agents_context::AgentsLoader* loader,
                                     fs::path path, templating::TemplateContext context,
                                     std::map<fs::path, std::string>* loaded) {
  if (loaded->contains(path)) co_return true;
  agents_context::AgentsLoadOutcome outcome = co_await loader->load_if_new(path, std::move(context));
  const agents_context::AgentsContextFile* file = outcome.loaded();
  if (!file) co_return false;
  const fs::path canonical = canonical_or_same(path);
  (*loaded)[canonical] = file->content;
  state::LoadedAgentsMd record{file->content, file->dedup};
  app->agents_md.loaded_agents_md.with([&](std::map<fs::path, state::LoadedAgentsMd>& m) { m[canonical] = std::move(record); });
  co_return true;
}

constexpr std::size_t kCountedLedgerFiles = 2;

// The main session's AGENTS.md files to re-attach: the base directory's first, then what the
// ledger's newest entries name.
rt::Task<agents_reattach::AgentsMdReattachmentSelection> gather_agents_md(
    Subject subject, agents_ledger::Ledger ledger, std::optional<fs::path> project_root, fs::path base_dir,
    config::ModelConfig model, std::set<fs::path> literal_paths) {
  std::shared_ptr<state::AppState> app = subject->app();
  std::map<fs::path, std::string> loaded;
  app->agents_md.loaded_agents_md.with([&](const std::map<fs::path, state::LoadedAgentsMd>& m) {
    for (const auto& [path, record] : m) loaded[path] = record.content;
  });
  const agents_context::AgentsLoader loader(project_root);
  std::optional<fs::path> base;
  if (std::optional<fs::path> found = loader.discover_in_directory(base_dir)) base = canonical_or_same(*found);
  const templating::TemplateContext context =
      agents_context::agents_md_template_context_from_state(*app, agents_context::model_descriptor(model));
  if (base) (void)co_await load_agents_md_if_new(app, &loader, *base, context, &loaded);
  std::size_t counted = 0;
  for (auto entry = ledger.rbegin(); entry != ledger.rend() && counted < kCountedLedgerFiles; ++entry) {
    if (base && entry->path == *base) continue;
    if (co_await load_agents_md_if_new(app, &loader, entry->path, context, &loaded)) ++counted;
  }
  std::map<fs::path, std::string> tail_hashes;
  for (const agents_ledger::AgentsMdLedgerEntry& entry : ledger) {
    if (entry.complete_read && literal_paths.contains(entry.path) && entry.read_hash == entry.hash)
      tail_hashes[entry.path] = entry.hash;
  }
  co_return agents_reattach::select_agents_md_reattachment(ledger, base, loaded, tail_hashes);
}

// The main session's AGENTS.md records after a boundary of either kind: the ledger with the
// re-attached bodies counted as delivered, and the payload the next turn injects.
std::vector<core::StateDelta> agents_md_boundary_deltas(const Carried& carried) {
  agents_ledger::Ledger ledger = carried.ledger;
  std::vector<fs::path> bodies;
  for (const agents_reattach::AgentsMdReattachment& file : carried.agents_md.selected) {
    agents_ledger::apply_hit(ledger, file.path, core::content_hash(file.text), false);
    bodies.push_back(file.path);
  }
  std::vector<core::StateDelta> out;
  out.push_back(core::StateDelta{core::StateDelta::ScratchWrite{
      core::ScratchPad::session, std::string(agents_ledger::kLedgerKey), agents_ledger::ledger_to_value(ledger)}});
  out.push_back(agents_md::post_boundary_payload_delta(bodies, carried.agents_md.other_paths, false));
  return out;
}

// Whether the provider compacts natively: not with a post-compaction hook configured (its
// output has no summary to append to), not without the model's provider entry, and only for
// an eligible model and credential.
std::optional<core::NativeCompatibilityV1> native_eligibility_for(const CompactionSubject& subject,
                                                                  const config::Config& config,
                                                                  const config::ModelConfig& model) {
  if (std::shared_ptr<hooks::HookDispatcher> dispatcher = subject.hook_dispatcher()) {
    for (const hooks::HookEntry& entry : dispatcher->entries())
      if (entry.event == kPostCompactionEvent) return std::nullopt;
  }
  const auto provider = std::find_if(config.providers.begin(), config.providers.end(),
                                     [&](const config::ProviderConfig& p) { return p.name == model.provider; });
  if (provider == config.providers.end()) return std::nullopt;
  const native::IdentitySources sources = native::IdentitySources::process();
  return native::native_eligibility(model, *provider, native::provider_credential_scope(*provider, sources), sources);
}

// The installed native boundary's ending: no fencepost, hooks, reminders or commit follow.
rt::Task<CompactionOutcome> complete_native(Subject subject, core::CompactionId id, NativeAttemptOutcome::Installed installed) {
  subject->reset_transient_usage();
  subject->post_compaction_state_resets(false);
  subject->store_root_conversation_id();
  E::CompactionComplete complete;
  complete.compaction_id = id;
  complete.summary_length = 0;
  complete.preserved_files_count = installed.preserved_files_count;
  complete.todos_count = installed.todos_count;
  complete.subagent_handle = subject->subagent_handle();
  complete.method = core::CompactionMethod(core::CompactionMethodKnown::native);
  complete.fallback = false;
  complete.compaction_usage = installed.usage;
  core::DaemonEvent event(rl::Box<E::CompactionComplete>(std::move(complete)));
  co_await CompactionSubject::emit(subject, std::move(event));
  subject->finish();
  co_return CompactionOutcome{};
}

core::Message state_update(core::StateDelta delta) {
  return core::Message{core::Message::StateUpdate{std::move(delta), base::now_utc()}};
}

bool job_still_live(const core::JobSnapshot& job) {
  return std::holds_alternative<core::job_status::Reserved>(job.status.v) ||
         std::holds_alternative<core::job_status::Running>(job.status.v) ||
         std::holds_alternative<core::job_status::Queued>(job.status.v);
}

// The main session's reminders built before the commit.
struct Passengers {
  std::optional<core::Message> repository_status;
  std::optional<core::Message> cwd;
  std::optional<core::Message> running_jobs;
};

rt::Task<Passengers> build_passengers(Subject subject, core::CompactionId id, std::string tool_name_prefix,
                                      std::vector<system_reminders::CompletedSubagent> completed) {
  Passengers out;
  std::shared_ptr<state::AppState> app = subject->app();
  const std::shared_ptr<const config::EffectiveConfig> effective = subject->config();
  const config::Config& config = effective->config;
  if (system_reminders::repository_status_enabled(config)) {
    auto job = [app, id] {
      return system_reminders::build_cwd_scoped_repository_status_message(
          *app, core::KnownSystemReminderReason{core::KnownSystemReminderReason::PostCompaction{id}});
    };
    auto handle = rt::spawn_blocking(std::move(job), "compaction-repo-status");
    auto built = co_await handle.join();
    if (!built) {
      OW_LOG_WARN(kTaskTarget, "post-compaction repository-status blocking task panicked", {"e", built.error().message});
    } else {
      out.repository_status = std::move(*built);
    }
  }
  if (system_reminders::post_compaction_cwd_enabled(config)) {
    auto [current, depth] = app->session.session_state.with([](const core::DurableSessionState& s) {
      return std::pair<fs::path, std::size_t>(s.cwd.current(), s.cwd.depth());
    });
    if (depth > 0)
      out.cwd = system_reminders::build_post_compaction_cwd_message(current, subject->project_dir(), id, tool_name_prefix);
  }
  if (system_reminders::post_compaction_running_jobs_enabled(config)) {
    std::vector<core::JobSnapshot> jobs;
    if (std::shared_ptr<core::JobManager> manager = app->services.job_manager) {
      std::vector<core::JobSnapshot> all = co_await manager->list_job_snapshots();
      for (core::JobSnapshot& job : all)
        if (job_still_live(job)) jobs.push_back(std::move(job));
    }
    out.running_jobs = system_reminders::build_post_compaction_running_jobs_message(jobs, completed, id, tool_name_prefix);
  }
  co_return out;
}

std::optional<core::Message> model_group_reminder(const state::AppState& app, const config::EffectiveConfig& config) {
  std::optional<std::string> latch = app.session.session_state.with([](const core::DurableSessionState& s) {
    auto it = s.session_scratch.find(std::string(model_routing::kDegradationLatchKey));
    if (it == s.session_scratch.end() || !it->second.is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(it->second.get_string()));
  });
  return model_routing::model_group_degradation_reminder_for_latch(model_routing::degradations_of(config), latch,
                                                                    base::now_utc());
}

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
// prompt, the reminders, the append and what follows it.
rt::Task<CompactionOutcome> commit_summary(Subject subject, CompactionTaskInputs inputs, std::string summary,
                                           ModelSnapshot model, core::CompactionProjection projection, Carried carried_state,
                                           history::HistoryLogSnapshot full_history, bool native_fallback) {
  const bool main_session = subject->is_main_session();
  const std::uint64_t todos_count = carried_state.todos.size();
  compaction_core::FencepostParts parts;
  parts.compaction_id = inputs.compaction_id;
  parts.summary = std::move(summary);
  parts.todos = std::move(carried_state.todos);
  parts.included_files = std::move(carried_state.files.included);
  parts.referenced_paths = std::move(carried_state.files.referenced);
  parts.agents_md_paths = carried_state.agents_md.other_paths;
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
  const std::string prefix = model.model.tool_name_prefix.value_or("");
  body.continuation_prompt = compaction_core::render_canonical_continuation_prompt_with_images(
      body.summary, carried, body.reattachment, images, prefix);
  const std::uint64_t recent_turns_count = carried.recent_turns.size();
  const std::uint64_t earlier_entries_count = carried.earlier_user_entries.size();

  const std::shared_ptr<const config::EffectiveConfig> effective = subject->config();
  Passengers passengers;
  if (main_session) {
    passengers = co_await build_passengers(subject, inputs.compaction_id, prefix,
                                           select_undelivered_subagent_completions(full_history.messages()));
  }

  std::vector<core::Message> records;
  records.push_back(std::move(fencepost));
  for (core::Message& image : images.images) records.push_back(std::move(image));
  // Applied to the session state only once the log holds them.
  std::vector<core::StateDelta> durable_deltas;
  if (main_session) {
    durable_deltas = agents_md_boundary_deltas(carried_state);
    for (const core::StateDelta& delta : durable_deltas) records.push_back(state_update(delta));
  }
  if (carried_state.files.plan) {
    if (std::optional<core::Message> plan =
            system_reminders::build_active_plan_updated_message(carried_state.files.plan->path, carried_state.files.plan->text))
      records.push_back(std::move(*plan));
  }
  if (system_reminders::goal_state_carrier_needed(full_history.messages(), carried_state.goal))
    records.push_back(system_reminders::build_goal_state_message(carried_state.goal));

  std::vector<core::Message> announced;
  const auto add_announced = [&](std::optional<core::Message> reminder) {
    if (!reminder) return;
    announced.push_back(*reminder);
    records.push_back(std::move(*reminder));
  };
  add_announced(std::move(passengers.repository_status));
  std::vector<std::string> skills = subject->activated_skills();
  if (!skills.empty())
    add_announced(skill_reinjection_index_message(std::move(skills), base::now_utc(), model.model.tool_name_prefix));
  if (main_session) add_announced(model_group_reminder(*subject->app(), *effective));
  if (std::optional<core::Message> ledger = subject->ledger_reminder(inputs.compaction_id)) records.push_back(std::move(*ledger));
  add_announced(compaction_continuation_message(inputs.compaction_id, inputs.reason, inputs.continuation_note, effective->config));
  add_announced(std::move(passengers.cwd));
  add_announced(std::move(passengers.running_jobs));

  history::Result<void> appended = co_await CompactionSubject::append(subject, std::move(records));
  if (!appended) {
    std::string text = appended.error().display();
    if (text.empty()) text = "unknown";
    R reason = internal(std::move(text));
    const FailureMethod method{true, native_fallback};
    co_return co_await fail(subject, inputs.compaction_id, std::move(reason), method);
  }
  subject->apply_to_session_state(durable_deltas);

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
  complete.fallback = native_fallback;
  core::DaemonEvent event(rl::Box<E::CompactionComplete>(std::move(complete)));
  co_await CompactionSubject::emit(subject, std::move(event));
  for (const core::Message& reminder : announced) {
    if (std::optional<core::DaemonEvent> reminder_event = system_reminders::message_to_event(reminder))
      co_await CompactionSubject::emit(subject, std::move(*reminder_event));
  }
  subject->finish();
  co_return CompactionOutcome{};
}

}  // namespace

bool is_cancellation(const core::FailureReason& reason) {
  const auto* internal = std::get_if<R::InternalError>(&reason.v);
  if (!internal) return false;
  for (std::string_view text : {kCancelledByUser, kCancelledByShutdown, kCancelledStreamingByUser,
                                kCancelledStreamingByShutdown, kCancelledByHook}) {
    if (internal->detail == text) return true;
  }
  return false;
}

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
  history::HistoryLogSnapshot full_history = subject->history_snapshot();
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

  CarriedContext& carried = *prepared;

  // The plan, the flagged files and the bounds of what may be carried.
  auto gather = [files = subject->carried_files_inputs()] { return gather_carried_files(files); };
  auto gathering = rt::spawn_blocking(std::move(gather), "compaction-carried-files");
  auto gathered = co_await gathering.join();
  if (!gathered) {
    R reason = internal("carried-file gathering task failed: " + gathered.error().message);
    const FailureMethod none;
    co_return co_await fail(subject, id, std::move(reason), none);
  }
  if (!*gathered) {
    const FailureMethod none;
    co_return co_await fail(subject, id, internal(std::move(gathered->error())), none);
  }
  Carried carried_state;
  carried_state.files = std::move(**gathered);
  carried_state.todos = subject->todos();
  carried_state.goal = subject->current_goal();
  carried_state.ledger = subject->agents_md_ledger();
  const fs::path base_dir = subject->cwd_base_dir();
  std::set<fs::path> literal_paths =
      literal_read_paths(carried.projection.projection.literal_messages, subject->project_dir(), base_dir);
  if (subject->is_main_session()) {
    carried_state.agents_md = co_await gather_agents_md(subject, carried_state.ledger, carried_state.files.project_root,
                                                        base_dir, model.model, std::move(literal_paths));
  } else {
    // A sub-agent loads nothing: it only names what it knows of.
    carried_state.agents_md.other_paths = subject->subagent_inventory_paths();
  }

  // Native or summary.
  bool native_fallback = false;
  if (std::optional<core::NativeCompatibilityV1> eligibility = native_eligibility_for(*subject, config->config, model.model)) {
    NativeAttemptInputs native;
    native.eligibility = std::move(*eligibility);
    native.compaction_id = id;
    native.reason = inputs.reason;
    native.continuation_note = inputs.continuation_note;
    native.model = model;
    native.provider = provider;
    native.catalog_model_name = model_options::provider_catalog_name_for_model(config->config, model.model);
    native.included_files = carried_state.files.included;
    native.todos = carried_state.todos;
    native.active_plan = carried_state.files.plan;
    native.goal = subject->current_goal();
    native.prompt_augmentation = pre.prompt_augmentation;
    native.compaction_hint = subject->compaction_hint();
    if (inputs.guidance) native.guidance_section = compaction_core::compaction_guidance_section(*inputs.guidance);
    native.max_retries = max_retries;
    native.send_session_header = config->config.send_session_header();
    if (subject->is_main_session()) native.post_boundary_payload = agents_md_boundary_deltas(carried_state);
    NativeAttemptOutcome outcome = co_await try_native_compaction(std::move(native), subject, &user_cancel, &shutdown);
    if (auto* installed = std::get_if<NativeAttemptOutcome::Installed>(&outcome.v))
      co_return co_await complete_native(subject, id, std::move(*installed));
    if (auto* cancelled = std::get_if<NativeAttemptOutcome::Cancelled>(&outcome.v)) {
      const bool by_user = cancelled->reason == core::CancellationReason::user_cancelled;
      std::string text = by_user ? std::string(kCancelledStreamingByUser) : std::string(kCancelledStreamingByShutdown);
      co_return co_await cancel(subject, id, cancelled->reason, std::move(text));
    }
    native_fallback = true;
    OW_LOG_INFO(kTaskTarget, "native compaction did not install; falling back to text compaction",
                {"compaction_id", id.to_string()},
                {"reason", core::failure_reason_text(std::get<NativeAttemptOutcome::NotInstalled>(outcome.v).reason)});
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
  attempts.literal_cutoff_marker = carried.projection.projection.literal_cutoff_marker;
  attempts.literal_message_count = carried.projection.projection.literal_message_count;
  attempts.request_prefix = std::make_shared<const std::vector<core::Message>>(request_prefix(carried.projection));
  attempts.messages = std::make_shared<const std::vector<core::Message>>(std::move(carried.messages));
  {
    // The daemon block's stream bounds, as a turn's request without a provider timing policy has them.
    const config::ProductionEnvironment env;
    const config::DaemonConfig* daemon = config->config.daemon ? &*config->config.daemon : nullptr;
    const agent_loop::StreamConsumerTiming timing =
        agent_loop::resolve_stream_consumer_timing(env, std::nullopt, daemon, agent_loop::RetryVetoPolicy{}, nullptr, false);
    attempts.idle_timeout = timing.inter_chunk_idle_timeout.to_runtime();
    if (timing.max_lifetime) attempts.max_lifetime = timing.max_lifetime->to_runtime();
  }
  SummaryAttemptsEnd end = co_await run_summary_attempts(std::move(attempts), subject, &user_cancel, &shutdown);

  if (auto* cancelled = std::get_if<SummaryAttemptsEnd::Cancelled>(&end.v))
    co_return co_await cancel(subject, id, cancelled->reason, std::move(cancelled->text));
  if (auto* failed = std::get_if<SummaryAttemptsEnd::Failed>(&end.v)) {
    const FailureMethod method{true, native_fallback};
    co_return co_await fail(subject, id, std::move(failed->reason), method);
  }
  std::string summary = std::move(std::get<SummaryAttemptsEnd::Summary>(end.v).text);
  co_return co_await commit_summary(subject, std::move(inputs), std::move(summary), std::move(model),
                                    std::move(carried.projection.projection), std::move(carried_state),
                                    std::move(full_history), native_fallback);
}

}  // namespace ow::daemon::compaction
