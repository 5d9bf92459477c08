// The process-wide register of failure exit reports: the exit tool leaves the report of a
// sub-agent that exits with a failure here, keyed by (session, innermost sub-agent handle, call
// id), so that the run's result summary can use it. A run holds an ExitReportCleanup for as
// long as it runs, so its reports never outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tool/tool_context.hpp"

namespace ow::daemon::subagent {

// Registers only for a call of a sub-agent (the context names its handle) with a call id; a
// later registration under the same key replaces the earlier. Returns whether it registered.
bool register_exit_report(const core::ToolContext& context, std::string report);
// The exit tool's entry: register_exit_report, ignoring whether it registered.
void record_exit_report(const core::ToolContext& context, std::string report);

std::optional<std::string> lookup_exit_report(std::string_view session_id, std::string_view handle,
                                              std::string_view call_id);

// Removes every report of (session, handle), whatever its call id, when it goes.
class ExitReportCleanup {
 public:
  ExitReportCleanup(std::string session_id, std::string handle)
      : session_id_(std::move(session_id)), handle_(std::move(handle)) {}
  ExitReportCleanup(const ExitReportCleanup&) = delete;
  ExitReportCleanup& operator=(const ExitReportCleanup&) = delete;
  ~ExitReportCleanup();

 private:
  std::string session_id_;
  std::string handle_;
};

}  // namespace ow::daemon::subagent
