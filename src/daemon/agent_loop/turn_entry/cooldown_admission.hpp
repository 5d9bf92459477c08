// Admission of a main-session turn past provider cooldowns on its model-group route: a cooling
// candidate is skipped by advancing the shared route slot (optimistically, rolled back when
// the advance cannot be persisted); when every candidate cools, the turn waits for the
// earliest expiry, or for cancellation or shutdown.
#pragma once

#include <cstdint>
#include <memory>

#include "config/effective_config.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

enum class AdmissionOutcome : std::uint8_t { admitted, cancelled, shut_down, persist_failed };

// A history that refuses every skip-advance would otherwise make the scan loop spin: after
// this many failed persists in a row the admission gives up.
inline constexpr std::uint32_t kMaxConsecutiveAdvancePersistFailures = 3;

// Runs only with a cooldown registry, a route slot and a configuration; otherwise admitted.
rt::Task<AdmissionOutcome> admit_main_session_cooldowns(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                        std::shared_ptr<const config::EffectiveConfig> config);

// The configuration qualified references resolve against: the session's current one for a
// main-session runner, the runner's construction snapshot otherwise.
std::shared_ptr<const config::EffectiveConfig> admission_config(const turn_runner::TurnRunner& runner);

}  // namespace ow::daemon::agent_loop
