// The `subagent` tool's definition, its input record with the batch size beside it, and the
// forms of its results: the success object, the failure of execution and the invalid-input
// result, both of which end with the retry guidance.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::daemon::subagent {

inline constexpr std::string_view kSubagentToolName = "subagent";
inline constexpr std::uint8_t kMaxSubagentBatch = 64;
inline constexpr std::string_view kInvalidSubagentInput = "the payload is not valid subagent input";
inline constexpr std::string_view kInvalidSubagentName =
    "subagent name must be 1\u201364 characters of letters, digits, hyphens, or underscores";
inline constexpr std::string_view kQueuedNote = "subagent job queued; it starts when a concurrency slot frees";

struct SubagentInput {
  std::string subagent_type;
  std::string prompt;
  std::optional<std::string> model_override;
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> resume_from;
  friend bool operator==(const SubagentInput&, const SubagentInput&) = default;
};
OW_RL_DECLARE(SubagentInput);

struct ParsedSubagentInput {
  SubagentInput input;
  std::uint8_t count = 1;
};

boost::json::value subagent_input_schema();
core::ToolDefinition subagent_tool_definition();

// Fails with the message the invalid-input result carries.
std::expected<ParsedSubagentInput, std::string> parse_subagent_input(const boost::json::value& input);
// None passes as none; otherwise the trimmed name, or the name message.
std::expected<std::optional<std::string>, std::string> validate_subagent_name(const std::optional<std::string>& name);

// An execution failure: the message, a blank line and the retry guidance.
core::ToolOutput subagent_failure_result(std::string_view message);
// The framework's invalid-input result for `subagent`, a blank line and the retry guidance.
core::ToolOutput subagent_invalid_input_result(std::string_view prefix, std::string_view message);
// {"count","handles"} and, when some member waits for a slot, "queued" and "note".
core::ToolOutput subagent_success_result(std::uint8_t count, const std::vector<std::string>& handles,
                                         const std::vector<std::string>& queued);

}  // namespace ow::daemon::subagent
