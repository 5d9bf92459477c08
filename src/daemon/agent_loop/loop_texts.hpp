// Texts and small conversions several phases of a turn share: the loop's fixed error texts,
// the synthetic results that answer tool calls that never ran, result summaries, the HTTP
// 4xx classification of provider errors, tool-name rules and the lexical path core.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/content/content_block.hpp"
#include "core/error/provider_error.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::daemon::agent_loop {

inline constexpr std::string_view kDaemonShuttingDown = "daemon shutting down";
inline constexpr std::string_view kToolCancelledByUser = "tool execution cancelled by user";
inline constexpr std::string_view kContextBudgetExceeded = "[context budget exceeded \u2014 tool execution deferred]";
inline constexpr std::string_view kUnreachableRequestShaping =
    "internal error: entered unreachable code: request shaping returned an incompatible loop control";
inline constexpr std::string_view kUnreachableStreamConsumption =
    "internal error: entered unreachable code: stream consumption returned an incompatible loop control";
inline constexpr std::string_view kUnreachableAssistantFinalization =
    "internal error: entered unreachable code: assistant finalization returned an incompatible loop control";
inline constexpr std::size_t kResultSummaryLimit = 512;

// Transport, kind other, "daemon shutting down", no source detail.
core::ProviderError daemon_shutting_down_error();

// One error result per tool call without a result yet, in call order; calls that already have
// one keep it.
void append_cancelled_tool_results(std::vector<core::ToolResult>& results,
                                   const std::vector<core::ContentBlock::ToolUse>& calls);
void append_budget_exceeded_tool_results(std::vector<core::ToolResult>& results,
                                         const std::vector<core::ContentBlock::ToolUse>& calls);

// Up to 512 bytes unchanged; else the first 512 (back to a character boundary) and "…".
std::string summarize_tool_result_text(std::string_view text);

// Other, code "http_400".
bool is_http_400_class(const core::ProviderError& error);
// Context too large, or other with code "http_" and a decimal 400..499 (an optional "+").
bool is_http_4xx_class(const core::ProviderError& error);

// The "command" of shell_exec, shell_monitor and shell_service when not blank.
std::optional<std::string> extract_shell_command(std::string_view tool_name, const boost::json::value& input);
bool is_file_mutating_tool(std::string_view tool_name);

// Resolves "." and ".." without touching the file system ("~" is not expanded here).
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);
bool paths_match_lexically(const std::filesystem::path& a, const std::filesystem::path& b);

// glob and grep: a missing, non-string, blank or dots-only "path" becomes ".".
boost::json::value default_search_path(std::string_view tool_name, boost::json::value input);

}  // namespace ow::daemon::agent_loop
