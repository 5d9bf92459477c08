// For tests: a Copilot provider whose clients run the CLI stand-in, and a one-line form of a
// provider error ("code | message" for typed errors).
#pragma once

#include "copilot/stand_in_testing.hpp"
#include "providers/copilot/provider.hpp"

#include <memory>
#include <string>

namespace ow::providers::copilot::testing {

inline std::string describe(const ProviderError& error) {
  if (const auto* other = std::get_if<ProviderError::Other>(&error.v)) return other->code + " | " + other->message;
  return error.display();
}

inline std::shared_ptr<CopilotProvider> provider_on(const ow::copilot::testing::StandIn& stand_in,
                                                    std::shared_ptr<ListingClock> clock = nullptr) {
  auto config = stand_in.config();
  return std::make_shared<CopilotProvider>(
      "gh", stand_in.runtime,
      [config](std::shared_ptr<ow::copilot::RuntimeManager> runtime) {
        return std::make_shared<ow::copilot::CopilotClient>(std::move(runtime), config);
      },
      std::move(clock));
}

}  // namespace ow::providers::copilot::testing
