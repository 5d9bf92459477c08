#include "core/tool/tool_output.hpp"

#include "core/tool/path_messages.hpp"

namespace ow::core {

ToolOutput ToolOutput::error(std::string text) {
  ToolOutput out;
  out.content = ToolResultContent::text(std::move(text));
  out.is_error = true;
  return out;
}

ToolOutput ToolOutput::success(std::string text) {
  ToolOutput out;
  out.content = ToolResultContent::text(std::move(text));
  return out;
}

bool ToolOutput::is_invalid_input_rejection_with_display(std::string_view prefix, std::string_view name) const {
  if (!is_error) return false;
  const auto* text = std::get_if<ToolResultContent::kText>(&content.value);
  return text && text->starts_with(invalid_tool_input_prefix_with_display(prefix, name));
}

std::string tool_display_name(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.append(name);
  return out;
}

std::string invalid_tool_input_prefix_with_display(std::string_view prefix, std::string_view name) {
  return tool_display_name(prefix, name) + " invalid input: ";
}

ToolOutput with_deltas(ToolOutput output, std::vector<StateDelta> deltas) {
  output.deltas = std::move(deltas);
  return output;
}

ToolOutput invalid_tool_input_output(std::string_view prefix, std::string_view name, std::string_view message) {
  std::string text = invalid_tool_input_prefix_with_display(prefix, name);
  text.append(message);
  return ToolOutput::error(std::move(text));
}

ToolOutput tool_error(const ToolError& error) { return tool_error_for_tool(std::nullopt, error); }

ToolOutput tool_error_for_tool(std::optional<std::string_view> name, const ToolError& error) {
  if (const auto* scope = std::get_if<ToolError::PathOutsideSessionScope>(&error.v)) {
    if (name && (*name == "file_write" || *name == "file_edit_search_replace" || *name == "file_edit_hashline" ||
                 *name == "patch_edit"))
      return ToolOutput::error(format_write_scope_denial(scope->path, scope->project_root));
  }
  if (const auto* denied = std::get_if<ToolError::AgentBlockDenied>(&error.v)) {
    return ToolOutput::error("tool 'file_delete' blocked by .agentblock: path '" + denied->path +
                             "' is permanently blocked from agent access (" + denied->reason + ")");
  }
  return ToolOutput::error(error.display());
}

ToolOutput blocking_panic_error(std::string_view prefix, std::string_view name, const BlockingTaskFailure& failure) {
  const char* outcome = failure.kind == BlockingTaskFailure::Kind::panicked ? "panicked" : "was cancelled";
  std::string message = tool_display_name(prefix, name) + " blocking operation " + outcome + ": " + failure.description;
  return tool_error(ToolError{ToolError::InternalError{std::move(message)}});
}

}  // namespace ow::core
