// The size summary of a built Messages request: the whole body, the system prompt, each message
// and each tool as compact JSON, with counts of the blocks that matter. Never sends, never fails.
#pragma once

#include <string>

#include "providers/anthropic/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::anthropic {

ProviderRequestDiagnostics messages_request_diagnostics(std::string provider_family, const MessagesRequest& request);

}  // namespace ow::providers::anthropic
