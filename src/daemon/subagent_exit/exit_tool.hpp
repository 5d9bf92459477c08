// exit_tool: how a sub-agent ends its work and hands its report to the parent. Also the
// reading of an exit payload's status (`exit_kind`), the payload's text form (YAML), and the
// text the runtime shows when it salvages a payload whose status it does not recognise.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/state/subagent_result_kind.hpp"
#include "core/tool/tool.hpp"

namespace ow::daemon::subagent {

enum class ExitKind { success, failure, cancelled };
core::SubagentResultKind result_kind(ExitKind kind);

inline constexpr std::string_view kExitToolName = "exit_tool";
inline constexpr std::string_view kSalvagedExitMarker =
    "[salvaged nonconforming exit: declared status not recognized by the runtime]";
inline constexpr std::string_view kUnserializableExitPayload = "<unserializable exit payload>";

// A boolean `success` wins; else the first present of `kind`, `outcome`, `status` (presence
// decides): a non-text value is success, a text is looked up after ASCII lower-casing.
std::expected<ExitKind, std::string> exit_kind(const boost::json::value& payload);
// Whether the lower-cased text is one of the exit status words.
bool is_recognized_exit_status(std::string_view status);

// YAML in the payload's member order; else pretty JSON, compact JSON, the unserializable text.
std::string exit_payload_text(const boost::json::value& payload);
// The marker line, a line feed, then exit_payload_text.
std::string salvaged_exit_payload_text(const boost::json::value& payload);

class ExitTool final : public core::Tool {
 public:
  // The definition's exit tool schema (its own or the default).
  explicit ExitTool(boost::json::value schema) : schema_(std::move(schema)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  // The payload text as the result, its error flag set for failure and cancelled, and the kind
  // as a `subagent_exit_mode` delta; a failure also leaves its report in the register.
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }

 private:
  boost::json::value schema_;
};

}  // namespace ow::daemon::subagent
