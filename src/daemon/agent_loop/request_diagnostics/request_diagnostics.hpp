// A provider's description of a request (sizes and counts of its parts, never its content):
// logged before the request is sent when the logging settings ask for it, and after a failure
// that looks like a malformed request (HTTP 400 with nothing accepted) next to a warning. Large
// requests are measured on the blocking pool; a description never fails the attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/daemon.hpp"
#include "core/error/provider_error.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {

// Requests estimated at this size or more are measured off the asynchronous workers.
inline constexpr std::uint64_t kBlockingDiagnosticsBytes = 262144;
bool measures_on_blocking_pool(std::uint64_t estimated_serialized_bytes);

struct DiagnosticsSwitches {
  bool collect = false;
  bool retain = false;
};
// Both off without a logging block; retain follows the autopsy switch, collect either switch.
DiagnosticsSwitches diagnostics_switches(const config::DaemonConfig* daemon);

// `request` and `provider` outlive the call.
struct RequestDiagnosticsJob {
  std::string session_id;
  std::string prompt_id;
  std::string subagent_handle;
  std::string model;
  std::string provider_name;
  std::uint64_t attempt = 0;
  const providers::TurnRequest* request = nullptr;
  std::shared_ptr<providers::Provider> provider;
  DiagnosticsSwitches switches;
  bool progress_reminder_present = false;
};

// The diagnostics when collected and retained, otherwise nothing.
rt::Task<std::optional<providers::ProviderRequestDiagnostics>> prepare_provider_request_diagnostics(
    RequestDiagnosticsJob job);

// Only for an "http_400" class error: the warning, then the request described (collected, not
// retained). `request` outlives the call.
rt::Task<void> emit_post_failure_http_400_diagnostics(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                      core::ProviderError error, const providers::TurnRequest* request,
                                                      std::uint64_t attempt, std::string phase,
                                                      bool progress_reminder_present, bool forced_tool_choice);

}  // namespace ow::daemon::agent_loop
