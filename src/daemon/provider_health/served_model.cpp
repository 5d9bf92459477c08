#include "daemon/provider_health/served_model.hpp"

namespace ow::daemon::provider_health::served_model {

void record(const ServedModelSlot& slot, std::string model_name, std::optional<core::ReasoningEffort> effort,
            core::ServedModelSnapshot snapshot) {
  if (!slot) return;
  slot->set(ServedModelObservation{std::move(model_name), std::move(effort), std::move(snapshot)});
}

EffectiveLimits effective_limits(const std::optional<ServedModelObservation>& observation,
                                 const std::string& model_name, const std::optional<core::ReasoningEffort>& effort,
                                 std::optional<std::uint32_t> context_window,
                                 std::optional<std::uint32_t> output_reserve) {
  EffectiveLimits out{std::nullopt, context_window, output_reserve};
  if (!observation || observation->model_name != model_name || observation->reasoning_effort != effort) return out;
  out.observed = observation->snapshot;
  if (auto window = observation->snapshot.context_window()) out.context_window = window;
  if (auto reserve = observation->snapshot.output_reserve()) out.output_reserve = reserve;
  return out;
}

EffectiveLimits resolve(const ServedModelSlot& slot, const std::string& model_name,
                        const std::optional<core::ReasoningEffort>& effort, std::optional<std::uint32_t> context_window,
                        std::optional<std::uint32_t> output_reserve) {
  std::optional<ServedModelObservation> observation = slot ? slot->get() : std::nullopt;
  return effective_limits(observation, model_name, effort, context_window, output_reserve);
}

}  // namespace ow::daemon::provider_health::served_model
