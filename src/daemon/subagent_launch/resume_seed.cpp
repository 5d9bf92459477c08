#include "daemon/subagent_launch/resume_seed.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/try.hpp"
#include "daemon/agent_loop/history/native_context_records.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/history/legacy_load.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/jobs/job_output.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::subagent {
namespace {

constexpr std::array<std::string_view, 4> kNativeKinds = {"native_compaction_boundary_v1",
                                                          "portable_context_transition_v1",
                                                          "native_measurement_marker_v1",
                                                          "native_measurement_observation_v1"};

struct LoadedHistory {
  std::vector<core::Message> messages;
  bool native = false;
};

bool is_native_message(const core::Message& m) {
  return std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value) ||
         std::holds_alternative<core::Message::PortableContextTransitionV1>(m.value) ||
         std::holds_alternative<core::Message::NativeMeasurementMarkerV1>(m.value) ||
         std::holds_alternative<core::Message::NativeMeasurementObservationV1>(m.value);
}

// The prior sub-agent's log is only read: no torn-tail repair is written back.
history::Result<LoadedHistory> load_prior_history(const std::filesystem::path& log) {
  if (history::detect_path_format(log)) {
    auto messages = OW_TRY(history::load_v1_messages_file(log, false));
    const bool native = std::any_of(messages.begin(), messages.end(), is_native_message);
    return LoadedHistory{std::move(messages), native};
  }
  auto durable = OW_TRY(history::load_history_with_provenance(log, false));
  bool native = false;
  for (const history::DurableHistoryEntry& entry : durable.entries) {
    native = native || (entry.kind && std::find(kNativeKinds.begin(), kNativeKinds.end(), *entry.kind) != kNativeKinds.end());
  }
  std::vector<core::Message> messages = std::move(durable).into_messages();
  auto migrated = OW_TRY(history::migrate_legacy_tail_messages(log, std::move(messages), false));
  return LoadedHistory{std::move(migrated), native};
}

std::string join_failure(const rt::JoinError& error) {
  return error.is_cancelled() ? std::string("task was cancelled") : "task panicked: " + error.message;
}

}  // namespace

ResumeSources resume_sources(const state::AppState& state) {
  ResumeSources out;
  out.sessions_root = state.identity.sessions_root;
  out.session_id = state.session_id();
  out.config = state.models.config.load();
  out.providers = state.models.providers.load();
  out.shutdown = state.events.shutdown_receiver;
  return out;
}

rt::Task<std::expected<SubagentResumeSeed, SubagentPrepareError>> resolve_resume_seed(std::string handle,
                                                                                      SubagentSelection target,
                                                                                      ResumeSources sources) {
  using Result = std::expected<SubagentResumeSeed, SubagentPrepareError>;
  const std::filesystem::path log = jobs::subagent_log_path(sources.sessions_root, sources.session_id, handle);
  std::error_code ec;
  (void)std::filesystem::status(log, ec);
  if (ec || !std::filesystem::exists(log, ec)) {
    co_return Result(std::unexpect, SubagentPrepareError::invalid_input(
                                        fmt::format("resume_from: no history found for subagent handle '{}'", handle)));
  }
  auto job = [log] { return load_prior_history(log); };
  auto joined_handle = rt::spawn_blocking(std::move(job), "subagent-resume-load");
  auto joined = co_await joined_handle.join();
  if (!joined) {
    co_return Result(std::unexpect,
                     SubagentPrepareError::execution(fmt::format("resume_from: history load task failed for '{}': {}",
                                                                 handle, join_failure(joined.error()))));
  }
  if (!*joined) {
    co_return Result(std::unexpect,
                     SubagentPrepareError::execution(fmt::format("resume_from: failed to load history for '{}': {}",
                                                                 handle, joined->error().display())));
  }
  LoadedHistory loaded = std::move(**joined);
  if (loaded.messages.empty()) {
    co_return Result(std::unexpect, SubagentPrepareError::invalid_input(fmt::format(
                                        "resume_from: history for subagent handle '{}' is empty", handle)));
  }
  if (!loaded.native) co_return SubagentResumeSeed{std::move(loaded.messages)};

  const agent_loop::provider_history::NativeContextRecords& records =
      sources.records ? *sources.records : agent_loop::provider_history::native_context_records();
  const std::string& provider_name = target.model.model.provider;
  const auto& providers = sources.config->config.providers;
  const auto provider_config =
      std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.name == provider_name; });
  if (provider_config == providers.end()) {
    if (!records.native_occupancy(loaded.messages).holds_native_context())
      co_return SubagentResumeSeed{std::move(loaded.messages)};
    co_return Result(std::unexpect,
                     SubagentPrepareError::execution(fmt::format(
                         "resume_from: native fork source for '{}' requires portable conversion but provider '{}' is "
                         "not configured",
                         handle, provider_name)));
  }
  if (!records.portable_need_for_history(loaded.messages, target.model.model, *provider_config))
    co_return SubagentResumeSeed{std::move(loaded.messages)};
  std::shared_ptr<providers::Provider> instance;
  if (sources.providers) {
    if (auto it = sources.providers->find(provider_name); it != sources.providers->end()) instance = it->second;
  }
  if (!instance) {
    co_return Result(std::unexpect,
                     SubagentPrepareError::execution(fmt::format(
                         "resume_from: portable conversion for '{}' failed: provider instance '{}' is unavailable",
                         handle, provider_name)));
  }
  const agent_loop::request::PortableContextConverter& converter =
      sources.converter ? *sources.converter : agent_loop::request::portable_context_converter();
  agent_loop::request::PortableConversionInputs inputs;
  inputs.provider = std::move(instance);
  inputs.selection = core::ResolvedSelectionSnapshotV1::from_selection(
      std::nullopt, target.selection, target.request_options.assignments, target.request_options.nondefault_explicit,
      false, 0);
  inputs.history = loaded.messages;
  inputs.history_path = log;
  inputs.config = sources.config;
  inputs.session_id = sources.session_id;
  inputs.model = target.model.model;
  inputs.provider_config = *provider_config;
  inputs.shutdown = sources.shutdown;
  auto prepared = co_await converter.prepare_portable_context_with_inputs(std::move(inputs));
  if (!prepared) {
    co_return Result(std::unexpect, SubagentPrepareError::execution(fmt::format(
                                        "resume_from: portable conversion for '{}' failed: {}", handle, prepared.error())));
  }
  if (*prepared)
    loaded.messages.push_back(core::Message{core::Message::PortableContextTransitionV1{(*prepared)->transition}});
  co_return SubagentResumeSeed{std::move(loaded.messages)};
}

}  // namespace ow::daemon::subagent
