// message_subagent: the parent agent's follow-up text to a sub-agent that still runs as a
// background job. Fire-and-forget: the text joins the sub-agent's inbox and the sub-agent's loop
// takes it at its next iteration boundary. The plain tool sends the text as given; the validated
// one first checks that the job is a sub-agent whose definition still exists and expands the
// skill references in the text as a sub-agent's task is expanded at launch.
#pragma once

#include <memory>
#include <string>

#include "base/record/decl.hpp"
#include "config/effective_config.hpp"
#include "core/tool/tool.hpp"
#include "daemon/templating/template_context.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::tools {

struct MessageSubagentInput {
  std::string job_id;
  std::string message;
  friend bool operator==(const MessageSubagentInput&, const MessageSubagentInput&) = default;
};
OW_RL_DECLARE(MessageSubagentInput);

// The definition both tools answer with.
core::ToolDefinition message_subagent_definition();

class MessageSubagentTool : public core::Tool {
 public:
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  bool excluded_from_subagents() const override { return true; }
  bool is_exempt_from_batch_limit() const override { return true; }
};

class ValidatedMessageSubagentTool final : public MessageSubagentTool {
 public:
  // Every call reads the state's current registries, configuration and project variables.
  explicit ValidatedMessageSubagentTool(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;

 private:
  std::shared_ptr<state::AppState> state_;
};

// The template flags the configuration sets.
templating::ConfiguredTemplateFlags configured_template_flags(const config::EffectiveConfig& config);

}  // namespace ow::daemon::tools
