// The daemon side of one flow: starts a worker process from our own executable, drives it
// through the frame protocol, hands each host call to the caller's host and returns the
// script's value or the run's one error. The worker never outlives the call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "daemon/tool_flow/boundary.hpp"
#include "rt/task.hpp"

namespace ow::daemon::tool_flow {

struct FlowStats {
  std::uint64_t calls = 0;
  std::uint64_t print_bytes = 0;
  std::uint64_t total_execution_micros = 0;
  friend bool operator==(const FlowStats&, const FlowStats&) = default;
};

struct RunOutput {
  boost::json::value value;
  std::string printed;
  FlowStats stats;
  std::optional<std::uint64_t> max_duration_micros;
};

using Host = std::function<rt::Task<HostResponse>(HostCall)>;

// Frames from the daemon and events it reads are at most this large.
inline constexpr std::uint64_t kRunFrameLimit = 33554432;
inline constexpr std::uint64_t kPrintCapBytes = 1048576;
inline constexpr std::string_view kWorkerEnvironment = "OSTRAWIND_TOOL_FLOW_WORKER";

// What to start instead of our own executable (tests start misbehaving workers).
struct WorkerCommand {
  std::string program;
  std::vector<std::string> args;
};

rt::Task<std::expected<RunOutput, RuntimeError>> run_flow(RunRequest request, Host host,
                                                          std::optional<WorkerCommand> command = std::nullopt);

}  // namespace ow::daemon::tool_flow
