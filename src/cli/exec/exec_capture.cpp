#include "cli/exec/exec_capture.hpp"

#include <boost/json/parse.hpp>

#include "base/json_schema/validator.hpp"

namespace ow::cli::exec {

namespace {

constexpr std::string_view kName = "exec_structured_output";
constexpr std::string_view kPrefix = "invalid exec_structured_output schema: ";

// Built with append: gcc 12 reports a false -Warray-bounds for a string plus a literal here.
std::string invalid_schema(std::string_view why) {
  std::string out(kPrefix);
  out.append(why);
  return out;
}

}  // namespace

ExecCaptureOutput::ExecCaptureOutput(boost::json::value schema, std::vector<core::ToolInputExample> examples)
    : schema_(std::move(schema)), examples_(std::move(examples)) {}

rt::Task<core::ToolDefinition> ExecCaptureOutput::definition() const {
  co_return core::ToolDefinition{
      std::string(kName),
      "Finish this exec run by calling this tool with the run's final result: the call ends the run and its payload "
      "becomes the run's printed output. It must be called alone, with no other tool call in the same assistant "
      "message. Call it only when the entire requested task is complete. Keep the payload faithful to observed work, "
      "commands run, tests, blockers, and final status; do not invent results or mark work complete before "
      "verification supports it.",
      schema_, std::nullopt, examples_};
}

rt::Task<core::ToolOutput> ExecCaptureOutput::execute(boost::json::value input, const core::ToolContext&) const {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->value = std::move(input);
  }
  co_return core::ToolOutput::success("Captured structured output for the exec runner.");
}

std::optional<boost::json::value> ExecCaptureOutput::captured() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->value;
}

boost::json::value default_output_schema() {
  return boost::json::parse(
      R"({"type":"object","properties":{"output":{"type":"string","description":"The final result printed to stdout for this exec run."}},"required":["output"],"additionalProperties":false})");
}

std::expected<std::shared_ptr<ExecCaptureOutput>, std::string> build_exec_capture_tool(boost::json::value schema) {
  if (!schema.is_object())
    return std::unexpected(invalid_schema("schema must be a JSON object with top-level `type: \"object\"`"));
  const boost::json::value* type = schema.as_object().if_contains("type");
  if (type == nullptr) return std::unexpected(invalid_schema("schema must include top-level `type: \"object\"`"));
  if (!type->is_string() || type->as_string() != "object")
    return std::unexpected(invalid_schema("schema top-level `type` must be exactly \"object\""));
  if (auto compiled = json_schema::Validator::compile(schema); !compiled) {
    std::string why = invalid_schema("schema must be valid JSON Schema draft 2020-12: ");
    why.append(compiled.error().display());
    return std::unexpected(std::move(why));
  }
  return std::make_shared<ExecCaptureOutput>(std::move(schema), std::vector<core::ToolInputExample>{});
}

std::shared_ptr<ExecCaptureOutput> build_default_exec_capture_tool() {
  std::vector<core::ToolInputExample> examples;
  examples.push_back(
      core::ToolInputExample::create("default", boost::json::parse(R"({"output":"The final result of this exec run."})")));
  return std::make_shared<ExecCaptureOutput>(default_output_schema(), std::move(examples));
}

}  // namespace ow::cli::exec
