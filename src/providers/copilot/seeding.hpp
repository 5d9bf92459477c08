// A new Copilot session seeded with the turn's retained history: created on the verified client
// with the turn's options, then given the imported events before its first inference. A session
// whose import failed is torn down, so no half-seeded session stays on the CLI.
#pragma once

#include "copilot/client.hpp"
#include "copilot/options.hpp"
#include "providers/provider.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <memory>
#include <vector>

namespace ow::providers::copilot {

struct SeededSession {
  ow::copilot::CopilotSession session;
  bool orchestrated = false;
};

// {"events": [...]}; the session id is added just before sending.
boost::json::object import_params(const std::vector<boost::json::object>& events);

// The failure is the bridge's own error, for the caller to map (a closed connection is
// TransportClosed, which the caller answers with a fresh client).
Task<std::expected<SeededSession, ow::copilot::CopilotError>> seed_session(std::shared_ptr<ow::copilot::CopilotClient> client,
                                                                          ow::copilot::SessionSpec spec,
                                                                          std::vector<boost::json::object> events);

}  // namespace ow::providers::copilot
