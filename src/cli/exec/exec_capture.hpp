// exec_structured_output: the tool with which the model ends an exec run. Its input, checked
// against the run's schema by the tool framework, is kept for the runner to print.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/tool/tool.hpp"

namespace ow::cli::exec {

class ExecCaptureOutput final : public core::Tool {
 public:
  ExecCaptureOutput(boost::json::value schema, std::vector<core::ToolInputExample> examples);

  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool requires_exclusive_batch() const override { return true; }

  // The latest call's input; nothing before the first call.
  std::optional<boost::json::value> captured() const;

 private:
  boost::json::value schema_;
  std::vector<core::ToolInputExample> examples_;
  struct Slot {
    mutable std::mutex mutex;
    std::optional<boost::json::value> value;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// {"type":"object","properties":{"output":{"type":"string",...}},"required":["output"],...}
boost::json::value default_output_schema();

// The message starts "invalid exec_structured_output schema: ".
std::expected<std::shared_ptr<ExecCaptureOutput>, std::string> build_exec_capture_tool(boost::json::value schema);
std::shared_ptr<ExecCaptureOutput> build_default_exec_capture_tool();

}  // namespace ow::cli::exec
