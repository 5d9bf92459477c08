#include "daemon/agent_loop/request/native_context.hpp"

#include <algorithm>
#include <atomic>

#include "base/log/log.hpp"
#include "daemon/agent_loop/history/history_estimates.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/compaction/native_portability/portability.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kNativeContextTarget = "ostrawind_daemon::agent_loop::native_context";

using turn_runner::TurnRunner;

PortableContextOutcome failed(std::string message) {
  return PortableContextOutcome{PortableContextOutcome::Failed{std::string(kNativePortableConversionFailed), std::move(message)}};
}

std::shared_ptr<const config::EffectiveConfig> runner_config(const TurnRunner& runner) {
  if (runner.session.config) return runner.session.config;
  if (runner.session.app) return runner.session.app->models.config.load();
  return std::make_shared<const config::EffectiveConfig>();
}

std::shared_ptr<providers::Provider> provider_instance(const TurnRunner& runner) {
  if (runner.session.app) {
    const auto providers = runner.session.app->models.providers.load();
    const auto found = providers->find(runner.model.model.provider);
    return found == providers->end() ? nullptr : found->second;
  }
  return runner.model.provider;
}

// Until the selection counter of the application state exists, numbers unique in the process.
std::uint64_t next_selection_seq() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

std::filesystem::path history_file(const TurnRunner& runner) {
  if (runner.emitter.subagent_log_path) return *runner.emitter.subagent_log_path;
  return daemon::history::log_path(daemon::history::session_dir(runner.identity.sessions_root, runner.identity.session_id));
}

base::Timestamp now_of(const TurnRunner& runner) {
  rt::Clock& clock = runner.entry.clock ? *runner.entry.clock : rt::current_clock();
  return base::Timestamp::from_system(clock.utc_now());
}

}  // namespace

namespace {

class ProcessPortableContextConverter final : public PortableContextConverter {
 public:
  rt::Task<std::expected<std::optional<PreparedPortableTransition>, std::string>> prepare_portable_context_with_inputs(
      PortableConversionInputs inputs) const override {
    namespace portable = compaction::native_portability;
    const std::shared_ptr<const config::EffectiveConfig> config =
        inputs.config ? inputs.config : std::make_shared<const config::EffectiveConfig>();
    portable::PortableConversionInputs target;
    if (inputs.model) {
      target.model = *inputs.model;
    } else if (auto found = config->config.models.find(inputs.selection.to_model); found != config->config.models.end()) {
      target.model = found->second;
    }
    if (inputs.provider_config) {
      target.provider_config = *inputs.provider_config;
    } else if (const config::ProviderConfig* found = config->config.provider(target.model.provider)) {
      target.provider_config = *found;
    }
    target.target_selection = std::move(inputs.selection);
    target.provider = std::move(inputs.provider);
    portable::PortableConversionContext context;
    context.log_path = std::move(inputs.history_path);
    context.session_id = std::move(inputs.session_id);
    context.conversation = [history = std::move(inputs.history)] { return history; };
    context.todos = std::move(inputs.todos);
    context.config = config;
    context.shutdown = std::move(inputs.shutdown);
    auto converted = co_await portable::prepare_portable_context_with_inputs(std::move(target), std::move(context), inputs.force);
    if (!converted) co_return std::unexpected(converted.error().display());
    if (!*converted) co_return std::optional<PreparedPortableTransition>{};
    auto* message = std::get_if<core::Message::PortableContextTransitionV1>(&(*converted)->value);
    if (message == nullptr) co_return std::unexpected(std::string("portable conversion produced no transition"));
    PreparedPortableTransition prepared;
    prepared.compaction_id = message->transition.transition_id;
    prepared.transition = std::move(message->transition);
    co_return std::optional<PreparedPortableTransition>(std::move(prepared));
  }
};

}  // namespace

const PortableContextConverter& portable_context_converter() {
  static const ProcessPortableContextConverter converter;
  return converter;
}

NativeContextServices NativeContextServices::process() {
  return NativeContextServices{&provider_history::native_context_records(), &portable_context_converter()};
}

core::Message compaction_continuation_reminder(const core::CompactionId& compaction_id, base::Timestamp now) {
  core::SystemReminder reminder;
  reminder.slug = "compaction-continuation";
  reminder.display_name = "Compaction continuation";
  reminder.body =
      "Automatic context compaction occurred. Continue working on the current task seamlessly without acknowledging "
      "the compaction.";
  reminder.reason = core::KnownSystemReminderReason::PostCompaction{compaction_id};
  reminder.emitted_at = now;
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

rt::Task<daemon::history::Result<void>> append_native_context_messages(std::shared_ptr<TurnRunner> runner,
                                                                       std::vector<core::Message> messages) {
  if (runner->session.app) {
    const auto tx = daemon::history::HistoryTx::for_state(runner->session.app);
    co_return co_await tx.append(std::move(messages));
  }
  // A sub-agent with its own log writes there; one kept in memory only appends in memory.
  if (std::optional<daemon::history::HistoryTx> tx = turn_runner_impl::history_tx(*runner)) {
    co_return co_await tx->append(std::move(messages));
  }
  runner->emitter.conversation->with([&](daemon::history::HistoryLog& conversation) {
    conversation.append(std::move(messages));
  });
  co_return daemon::history::Result<void>{};
}

rt::Task<PortableContextOutcome> ensure_portable_context_if_needed(std::shared_ptr<TurnRunner> runner, bool force,
                                                                   NativeContextServices services) {
  const provider_history::NativeContextRecords& records =
      services.records != nullptr ? *services.records : provider_history::native_context_records();
  const PortableContextConverter& converter =
      services.converter != nullptr ? *services.converter : portable_context_converter();
  const std::shared_ptr<const config::EffectiveConfig> config = runner_config(*runner);
  const auto& providers = config->config.providers;
  const auto provider_config = std::find_if(providers.begin(), providers.end(),
                                            [&](const auto& p) { return p.name == runner->model.model.provider; });
  if (provider_config == providers.end()) {
    const bool native = runner->emitter.conversation->with(
        [&](const auto& c) { return records.native_occupancy(c.messages()).holds_native_context(); });
    if (native) co_return failed("active model provider is not configured");
    co_return PortableContextOutcome{PortableContextOutcome::NotNeeded{}};
  }
  if (!force) {
    const bool needed = runner->emitter.conversation->with([&](const auto& c_log) {
      const std::vector<core::Message>& c = c_log.messages();
      return records.portable_need_for_history(c, runner->model.model, *provider_config);
    });
    if (!needed) co_return PortableContextOutcome{PortableContextOutcome::NotNeeded{}};
  }

  std::shared_ptr<providers::Provider> provider = provider_instance(*runner);
  if (!provider) co_return failed("active model provider instance is unavailable");

  const core::RequestOptionAssignmentMap assignments = runner->model.route_turn_options.value_or(core::RequestOptionAssignmentMap{});
  const auto options =
      model_options::resolve_model_request_options_from_config(config->config, runner->model.model, assignments);
  const core::ResolvedSelectionV1 selection =
      config::resolve_selection_for_model(runner->model.model, runner->model.reasoning_effort, options.effective.map);
  PortableConversionInputs inputs;
  inputs.provider = std::move(provider);
  inputs.selection = core::ResolvedSelectionSnapshotV1::from_selection(std::nullopt, selection, options.assignments,
                                                                       options.nondefault_explicit, false,
                                                                       next_selection_seq());
  inputs.history = runner->emitter.conversation->get().messages();
  inputs.history_path = history_file(*runner);
  inputs.config = config;
  inputs.cancel = runner->signals.turn_cancel;
  inputs.session_id = runner->identity.session_id;
  inputs.model = runner->model.model;
  inputs.provider_config = *provider_config;
  inputs.force = force;
  if (runner->session.app) {
    std::shared_ptr<state::AppState> app = runner->session.app;
    inputs.shutdown = app->events.shutdown_receiver;
    inputs.todos = [app] {
      return app->session.session_state.with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
    };
  }

  auto prepared = co_await converter.prepare_portable_context_with_inputs(std::move(inputs));
  if (!prepared) co_return failed(std::move(prepared.error()));
  if (!*prepared) co_return PortableContextOutcome{PortableContextOutcome::NotNeeded{}};

  // The session loader refuses an invalid native record, so one is never written: the whole
  // session would no longer load.
  if (auto valid = (*prepared)->transition.validate(); !valid)
    co_return failed("portable transition persistence failed: portable transition failed validation: " +
                     std::string(core::display(valid.error())));
  const base::Timestamp now = now_of(*runner);
  std::vector<core::Message> written;
  written.push_back(core::Message{core::Message::PortableContextTransitionV1{(*prepared)->transition}});
  written.push_back(compaction_continuation_reminder((*prepared)->compaction_id, now));
  auto appended = co_await append_native_context_messages(runner, std::move(written));
  if (!appended) co_return failed("portable transition persistence failed: " + appended.error().display());

  if (runner->is_main_session() && runner->attempt.root_conversation) {
    if (runner->attempt.root_conversation->get()) {
      const std::string root = runner->emitter.conversation->with([&](const auto& c_log) {
        const std::vector<core::Message>& c = c_log.messages();
        return provider_history::root_conversation_id_for_history(runner->identity.session_id, c);
      });
      runner->attempt.root_conversation->set(root);
    }
  }
  provider_history::clear_cached_history_estimate(*runner);
  runner->attempt.last_usage->set(std::nullopt);
  if (runner->session.app) runner->session.app->invalidate_cache_hit_state();
  OW_LOG_INFO(kNativeContextTarget, "native context converted to portable text before provider request",
              {"session_id", runner->identity.session_id.as_str()});
  co_return PortableContextOutcome{PortableContextOutcome::Converted{}};
}

}  // namespace ow::daemon::agent_loop::request
