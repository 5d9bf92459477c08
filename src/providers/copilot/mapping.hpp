// How every Copilot bridge failure becomes the ProviderError the agent loop acts on: the kind
// (retry, cooldown, re-login, compaction), its code and its message, steered by the HTTP status
// and provider code the bridge saw. Detail texts are cut to their first 600 characters. Also the
// bounded wait for a retired session's teardown report.
#pragma once

#include "copilot/boundary.hpp"
#include "copilot/error.hpp"
#include "copilot/teardown.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/provider.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ow::providers::copilot {

// A session error is mapped from the attempt's upstream failure when the record holds one, and
// its refused or cancelled model requests pick the transport texts; without a record only the
// error's own status and code count. Never fails: unknown combinations are typed errors.
ProviderError map_copilot_error(const ow::copilot::CopilotError& error, const ow::copilot::AttemptRecord* attempt = nullptr);
// `other` with the runtime error's code and its whole display text.
ProviderError map_runtime_error(const ow::copilot::RuntimeError& error);
// Auth failures also log a WARN with the status and the detail.
ProviderError map_upstream_failure(const ow::copilot::UpstreamFailure& failure);

// A known status of 413, or one of the context-length codes.
bool is_context_length_error(bool status_known, std::int64_t status, const std::optional<std::string>& code);
// A known status of 404, or one of the model-not-found codes.
bool is_model_not_found_error(bool status_known, std::int64_t status, const std::optional<std::string>& code);
// `context_too_large` whose metadata counts the characters of the whole `message` (never
// carried itself); the status only when known.
ProviderError context_too_large_error(bool status_known, std::int64_t status, const std::optional<std::string>& code,
                                      std::string_view message, core::ProviderErrorPhase phase, std::optional<std::string> event_type);

inline constexpr std::chrono::seconds kTeardownObservationLimit{30};
// Waits at most 30 seconds (on the current runtime's clock) for the session's teardown report
// and logs a WARN when none came or the report names failed steps. Never fails, never retries.
Task<void> warn_if_teardown_unclean(ow::copilot::TeardownWatch watch);

}  // namespace ow::providers::copilot
