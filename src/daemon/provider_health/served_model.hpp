// What the provider reported about the model that served a request, kept per session so the
// limits it reported replace the configured ones for the same model name and effort.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/inference/reasoning_effort.hpp"
#include "core/state/provider_waits.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::provider_health {

struct ServedModelObservation {
  std::string model_name;   // the configured name of the requested model
  std::optional<core::ReasoningEffort> reasoning_effort;
  core::ServedModelSnapshot snapshot;
  friend bool operator==(const ServedModelObservation&, const ServedModelObservation&) = default;
};
using ServedModelSlot = std::shared_ptr<rt::Locked<std::optional<ServedModelObservation>>>;

namespace served_model {

struct EffectiveLimits {
  std::optional<core::ServedModelSnapshot> observed;   // the matching observation's snapshot
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> output_reserve;
  friend bool operator==(const EffectiveLimits&, const EffectiveLimits&) = default;
};

void record(const ServedModelSlot& slot, std::string model_name, std::optional<core::ReasoningEffort> effort,
            core::ServedModelSnapshot snapshot);
// The configured values, each replaced by what a matching observation reports.
EffectiveLimits effective_limits(const std::optional<ServedModelObservation>& observation,
                                 const std::string& model_name, const std::optional<core::ReasoningEffort>& effort,
                                 std::optional<std::uint32_t> context_window,
                                 std::optional<std::uint32_t> output_reserve);
EffectiveLimits resolve(const ServedModelSlot& slot, const std::string& model_name,
                        const std::optional<core::ReasoningEffort>& effort, std::optional<std::uint32_t> context_window,
                        std::optional<std::uint32_t> output_reserve);

}  // namespace served_model
}  // namespace ow::daemon::provider_health
