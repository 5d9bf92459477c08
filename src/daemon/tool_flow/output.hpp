// A finished flow as the model and the interface see it: a small JSON document in the tool
// result's text (its members cut to fixed byte caps) and the full document as the live display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/tool/tool_output.hpp"
#include "daemon/tool_flow/run_loop.hpp"

namespace ow::daemon::tool_flow {

// One host call of a flow, in call order.
struct FlowCallRecord {
  std::string binding;
  std::string tool;   // "<unknown>" when the binding is not bound
  boost::json::value result;
  bool is_error = false;
};

struct FlowOutput {
  std::string status;   // "ok" or "error"
  std::string prints;
  std::vector<FlowCallRecord> calls;
  boost::json::value result;

  // No state deltas: the caller attaches those.
  core::ToolOutput into_tool_output(const FlowStats& stats) const;
};

inline constexpr std::size_t kCompactCap = 2048;
inline constexpr std::size_t kCallResultCap = 512;
inline constexpr std::size_t kMaxRecords = 100;
inline constexpr std::size_t kModelTextCap = 4096;
inline constexpr std::size_t kReducedResultCap = 1024;
inline constexpr std::size_t kFullCap = 1048576;

// A flow that could not run or that failed: status "error", the message as result.error.
core::ToolOutput error_output(std::string_view message);

// The last `cap` bytes, starting on a character boundary; the first `cap`, ending on one.
std::string tail_bytes(std::string_view text, std::size_t cap);
std::string head_bytes(std::string_view text, std::size_t cap);

}  // namespace ow::daemon::tool_flow
