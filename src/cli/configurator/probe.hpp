// Provider probes in the configurator: the probe thread that asks one provider entry for its
// models under a time-out, the job list and status map of the editing state, and the rules for
// which failures the save review lists.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/workers.hpp"
#include "config/provider.hpp"

namespace ow::cli::configurator {

inline constexpr std::chrono::seconds kProbeTimeout{15};

// Starts the probe thread; its one result is dropped when the cancel flag is set by then.
ProbeJob spawn_model_probe(std::string provider, config::AuthoredProviderInstance entry, bool commands_allowed,
                           std::chrono::milliseconds timeout = kProbeTimeout);

// Eligible: any job of that name dropped, status running, a new job. Not eligible: its status
// removed. Unknown provider: nothing.
void start_provider_probe(ConfiguratorState& state, std::string_view provider);
void forget_provider_probe(ConfiguratorState& state, std::string_view provider);
// Every eligible provider of the layer without a status yet, in layer order.
void probe_all_providers(ConfiguratorState& state);
// Takes the finished results; a result counts only while its provider's status is running.
bool poll_provider_probes(ConfiguratorState& state);

// "providers.{}.url: list-models probe failed: {}" for each eligible provider whose probe
// failed, in layer order.
std::vector<std::string> probe_advisories(const ConfiguratorState& state);
// The probe line of the provider details: nothing without a status.
std::optional<std::string> probe_status_text(const ConfiguratorState& state, std::string_view provider);

}  // namespace ow::cli::configurator
