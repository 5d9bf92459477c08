#include "cli/configurator/probe.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "cli/configurator/panes/provider_rows.hpp"
#include "cli/configurator/state.hpp"
#include "providers/probe.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/timeout.hpp"

namespace ow::cli::configurator {

namespace {

using ProbeOutcome = std::expected<std::vector<std::string>, std::string>;

// How often a running probe looks at its cancel flag: a cancelled probe drops its request
// (and its connection) within this, not at the end of its time-out.
constexpr std::chrono::milliseconds kProbeCancelCheck{50};

rt::Task<ProbeOutcome> run_list_models_probe(std::string provider, config::AuthoredProviderInstance entry,
                                             bool commands_allowed, std::chrono::milliseconds timeout,
                                             CancelFlag cancel) {
  auto probing = providers::probe::probe_list_models(std::move(provider), std::move(entry), commands_allowed);
  auto bounded = rt::timeout(rt::Duration(timeout), std::move(probing));
  auto child = rt::spawn(std::move(bounded), "provider-probe");
  rt::AbortOnDrop drop_probe(child.abort_handle());
  for (;;) {
    auto racing = rt::select_biased(child.on_join(), rt::on_sleep(kProbeCancelCheck));
    auto first = co_await std::move(racing);
    if (first.index() == 1) {
      if (cancel->load()) co_return std::unexpected(std::string("probe cancelled"));
      continue;
    }
    auto joined = std::move(std::get<0>(first));
    if (!joined) co_return std::unexpected(std::string("probe worker stopped before returning a result"));
    auto within = std::move(*joined);
    if (!within)
      co_return std::unexpected(fmt::format("list-models probe timed out after {}s",
                                            std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    auto listed = std::move(*within);
    if (!listed) co_return std::unexpected(listed.error().display());
    co_return std::move(*listed);
  }
}

void probe_thread(rt::oneshot::Sender<ProbeResult> sender, std::string provider, config::AuthoredProviderInstance entry,
                  bool commands_allowed, std::chrono::milliseconds timeout, CancelFlag cancel) {
  ProbeOutcome outcome;
  try {
    rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-probe"});
    outcome = runtime.block_on(run_list_models_probe(provider, std::move(entry), commands_allowed, timeout, cancel));
  } catch (const std::exception& e) {
    outcome = std::unexpected(fmt::format("failed to start probe runtime: {}", e.what()));
  }
  // A cancelled probe delivers nothing, even when its request finished.
  if (cancel->load()) return;
  (void)sender.send(ProbeResult{std::move(provider), std::move(outcome)});
}

const config::AuthoredProviderInstance* probe_layer_provider(const ConfiguratorState& state, std::string_view name) {
  const auto& providers = state.draft.authored.providers;
  const auto found = providers.find(std::string(name));
  return found == providers.end() ? nullptr : &found->second;
}

void drop_probe_jobs(BackgroundWorkers& workers, std::string_view provider) {
  std::erase_if(workers.probe_jobs, [&](ProbeJob& job) {
    if (job.provider != provider) return false;
    job.cancel->store(true);
    return true;
  });
}

}  // namespace

ProbeJob spawn_model_probe(std::string provider, config::AuthoredProviderInstance entry, bool commands_allowed,
                           std::chrono::milliseconds timeout) {
  auto [sender, receiver] = rt::oneshot::channel<ProbeResult>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread(probe_thread, std::move(sender), provider, std::move(entry), commands_allowed, timeout, cancel).detach();
  return ProbeJob{std::move(receiver), std::move(provider), std::move(cancel)};
}

void start_provider_probe(ConfiguratorState& state, std::string_view provider) {
  const config::AuthoredProviderInstance* entry = probe_layer_provider(state, provider);
  if (!entry) return;
  BackgroundWorkers& workers = *state.workers;
  if (!provider_probe_eligible(*entry)) {
    workers.probe_statuses.erase(std::string(provider));
    return;
  }
  drop_probe_jobs(workers, provider);
  workers.probe_statuses[std::string(provider)] = ProbeStatus{};
  // The configurator edits only the user layer, where commands may run when the layer allows them.
  const bool commands = state.draft.authored.config_command_substitution.value_or(false);
  workers.probe_jobs.push_back(spawn_model_probe(std::string(provider), *entry, commands));
}

void forget_provider_probe(ConfiguratorState& state, std::string_view provider) {
  state.workers->probe_statuses.erase(std::string(provider));
  drop_probe_jobs(*state.workers, provider);
}

void probe_all_providers(ConfiguratorState& state) {
  std::vector<std::string> names;
  for (const auto& [name, provider] : state.draft.authored.providers)
    if (provider_probe_eligible(provider) && !state.workers->probe_statuses.contains(name)) names.push_back(name);
  for (const std::string& name : names) start_provider_probe(state, name);
}

bool poll_provider_probes(ConfiguratorState& state) {
  BackgroundWorkers& workers = *state.workers;
  std::vector<ProbeResult> finished;
  std::erase_if(workers.probe_jobs, [&](ProbeJob& job) {
    auto received = job.receiver.try_recv();
    if (received) {
      finished.push_back(std::move(*received));
      return true;
    }
    if (received.error() == rt::oneshot::TryRecvError::empty) return false;
    finished.push_back(ProbeResult{job.provider, std::unexpected(std::string("probe worker stopped before returning a result"))});
    return true;
  });
  bool changed = false;
  for (ProbeResult& result : finished) {
    const auto status = workers.probe_statuses.find(result.provider);
    if (status == workers.probe_statuses.end() || status->second.kind != ProbeStatus::Kind::running) continue;
    if (result.models)
      status->second = ProbeStatus{ProbeStatus::Kind::succeeded, std::move(*result.models), {}};
    else
      status->second = ProbeStatus{ProbeStatus::Kind::failed, {}, std::move(result.models.error())};
    changed = true;
  }
  return changed;
}

std::vector<std::string> probe_advisories(const ConfiguratorState& state) {
  std::vector<std::string> out;
  for (const auto& [name, provider] : state.draft.authored.providers) {
    if (!provider_probe_eligible(provider)) continue;
    const auto status = state.workers->probe_statuses.find(name);
    if (status == state.workers->probe_statuses.end() || status->second.kind != ProbeStatus::Kind::failed) continue;
    out.push_back(fmt::format("providers.{}.url: list-models probe failed: {}", name, status->second.message));
  }
  return out;
}

std::optional<std::string> probe_status_text(const ConfiguratorState& state, std::string_view provider) {
  const auto status = state.workers->probe_statuses.find(std::string(provider));
  if (status == state.workers->probe_statuses.end()) return std::nullopt;
  switch (status->second.kind) {
    case ProbeStatus::Kind::running: return std::string("probing the model list...");
    case ProbeStatus::Kind::succeeded: {
      const std::size_t n = status->second.models.size();
      return fmt::format("listed {} model{}", n, n == 1 ? "" : "s");
    }
    case ProbeStatus::Kind::failed: return "failed: " + status->second.message;
  }
  return std::nullopt;
}

}  // namespace ow::cli::configurator
