// The provider's description of a request (sizes and counts of its body, never its content),
// collected before it is sent when the logging settings ask for it, and after an HTTP 400 that
// no output was accepted for, next to a warning. Collecting never fails an attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/daemon.hpp"
#include "core/error/provider_error.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::request_diagnostics {

// Requests estimated at this many bytes or more are measured on the blocking pool.
inline constexpr std::uint64_t kBlockingThreshold = 262144;

struct DiagnosticsIdentity {
  std::string session_id;
  std::string prompt_id;
  std::string subagent_handle;   // empty for the main session
  std::string model;
  std::string provider;
  std::uint64_t attempt = 0;
};

struct DiagnosticsSwitches {
  bool collect = false;
  bool retain = false;
};
// Both off without logging settings; retain with the autopsy, collect with either switch.
DiagnosticsSwitches switches_for(const config::DaemonConfig* daemon);

// The blocking pool as the preparation uses it: runs the measurement elsewhere and gives it
// back, or nothing when the job failed (with what failed). Tests lend their own.
using BlockingMeasure = std::function<rt::Task<std::optional<providers::ProviderRequestDiagnostics>>(
    std::function<providers::ProviderRequestDiagnostics()>, std::string* failure)>;
BlockingMeasure blocking_pool_measure();

struct DiagnosticsJob {
  DiagnosticsIdentity identity;
  // Outlives the awaited call; copied for the blocking pool.
  const providers::TurnRequest* request = nullptr;
  providers::ProviderHandle provider;
  DiagnosticsSwitches switches;
  bool progress_reminder_present = false;
  rt::Instant started{};
  BlockingMeasure blocking;   // empty: the blocking pool
};

// Logs the description (INFO) or that it was skipped (DEBUG); gives it back when retained.
rt::Task<std::optional<providers::ProviderRequestDiagnostics>> prepare_provider_request_diagnostics(DiagnosticsJob job);

// Only for the "http_400" class: a WARN naming the failed stage, then the request measured
// (collected, not retained) when the attempt kept it.
rt::Task<void> emit_post_failure_http_400_diagnostics(const core::ProviderError& error, DiagnosticsJob job,
                                                      std::string_view phase, bool forced_tool_choice);

}  // namespace ow::daemon::agent_loop::request_diagnostics
