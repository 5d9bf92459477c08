// What every action of the lsp tool shares: the input record, the common checks, the
// custom-request payload check, the text forms of locations and symbols, the empty texts, the
// analysis window and the mapping of language-server errors to tool answers. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/tool/tool_output.hpp"
#include "lsp/error.hpp"

namespace ow::daemon::tools::lsp {

inline constexpr std::string_view kLspToolName = "lsp";

struct LspInput {
  std::string action;
  std::optional<std::string> file;
  std::optional<std::uint64_t> line;
  std::optional<std::string> symbol;
  std::optional<std::string> query;
  std::optional<std::string> new_name;
  std::optional<bool> apply;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<boost::json::value> payload;
  friend bool operator==(const LspInput&, const LspInput&) = default;
};
OW_RL_DECLARE(LspInput);

// The twelve actions, in the order of the schema's enumeration.
const std::vector<std::string_view>& lsp_actions();
bool is_navigation_action(std::string_view action);

std::optional<core::ToolOutput> validate_common(std::string_view prefix, std::string_view action, const LspInput& input);

struct CustomRequestPayload {
  std::string method;
  boost::json::value params;   // an object
};
std::expected<CustomRequestPayload, core::ToolOutput> validate_custom_request_payload(std::string_view prefix,
                                                                                      const boost::json::value& payload);

boost::json::value position_params(std::uint32_t line, std::uint32_t character);
std::string render_location(const boost::json::value& location);
std::string render_symbol_information(const boost::json::value& symbol);
std::vector<boost::json::value> locations_from_result(const boost::json::value* result);
std::vector<boost::json::value> flatten_document_symbols(const boost::json::value* result);
bool navigation_meaningful(const std::optional<boost::json::value>& result);
std::string empty_result_text(std::string_view action);

// The analysis window: at most 30 s (or OSTRAWIND_TEST_LSP_ANALYSIS_WAIT_MS), never past the deadline.
struct AnalysisWindow {
  std::chrono::milliseconds wait{};
  bool budget_limited = false;
};
AnalysisWindow analysis_window(std::chrono::milliseconds remaining, const std::optional<std::string>& override_ms);

// "{display name of lsp} invocation deadline expired before the request could be sent".
core::ToolOutput deadline_expired_output(std::string_view prefix);

core::ToolOutput lsp_error_output(std::string_view prefix, const ow::lsp::LspError& error,
                                  const std::optional<std::string>& file);

struct FailureEvent {
  base::Timestamp occurred_at;
  std::string kind;    // spawn, child_exited, timeout, ...
  std::string phase;   // initialize, acquire, request, document_cleanup
};
struct FailureGroup {
  std::string server_id;
  std::string root;
  std::vector<FailureEvent> events;   // oldest first
};
std::string recent_failures_block(std::vector<FailureGroup> groups);

}  // namespace ow::daemon::tools::lsp
