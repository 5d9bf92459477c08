// The host's description of a Copilot session and the two builders of the CLI's session options:
// turn sessions see only the host's tools (asked through the permission gate), stream, keep the
// CLI's own compaction off and replace its system prompt; probe sessions, which only read the
// account's models, offer the CLI no tool at all.
#pragma once

#include "copilot/error.hpp"
#include "copilot/session.hpp"
#include "core/options/copilot_selection.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ow::copilot {

struct ToolSpec {
  std::string name;
  std::string description;
  boost::json::value parameters;
};

struct ByokProvider {
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<std::uint64_t> max_output_tokens;
  std::string base_url;
  std::string provider_type;
  std::string wire_api;
  std::string model_id;
  std::optional<std::string> wire_model;
  std::optional<std::string> api_key;
};

struct SessionSpec {
  std::optional<ByokProvider> byok;
  std::string model;
  std::vector<ToolSpec> tools;
  std::optional<std::string> system_prompt;
  std::optional<std::string> working_directory;
  std::optional<std::string> reasoning_effort;
  std::shared_ptr<PermissionGate> permissions = std::make_shared<PermissionGate>();
  core::CopilotContextTier context_tier = core::CopilotContextTier::Default;
  bool infinite_sessions = false;
  bool websocket_responses = false;

  explicit SessionSpec(std::string model_id) : model(std::move(model_id)) {}
};

// What "session.create" is built from; absent members are the CLI's defaults.
struct SessionOptions {
  struct ToolDefinition {
    std::string name, description;
    boost::json::value parameters;
    bool overrides_built_in_tool = true;
  };
  struct InfiniteSessions {
    bool enabled = false;
    double background_compaction_threshold = 1.0;
    double buffer_exhaustion_threshold = 1.0;
  };
  struct CustomModel {
    std::string id, provider;
    std::optional<std::uint64_t> max_prompt_tokens, max_output_tokens;
  };
  struct Inference {
    std::optional<std::string> context_tier;
    std::optional<std::string> reasoning_effort;
    std::vector<std::pair<std::string, ByokProvider>> providers;
    std::vector<CustomModel> models;
    std::optional<std::string> default_provider;
  };
  struct CopilotApi {
    std::optional<bool> enabled;
    std::optional<bool> enable_websocket_responses;
    std::optional<int> fusion_tier;
  };

  std::optional<std::string> model;
  std::optional<bool> streaming;
  std::shared_ptr<PermissionGate> permissions;
  std::optional<InfiniteSessions> infinite_sessions;
  std::vector<std::string> available_tools;
  std::vector<ToolDefinition> tools;
  std::optional<std::pair<std::string, std::string>> system_message;  // mode, content
  std::optional<std::string> working_directory;
  std::optional<Inference> inference;
  std::optional<CopilotApi> copilot_api;
};

// "session.create" parameters: the options with the MCP servers the session must keep off (none
// named for the probe that learns which servers a session would start).
std::string session_create_params(const SessionOptions& options, const std::optional<std::vector<std::string>>& disabled_mcp_servers);

// No tier, or 0 ("standard"), 1 ("high"), 2 ("max") for the model "auto" with an effort.
std::expected<std::optional<int>, CopilotError> fusion_tier(const SessionSpec& spec);
// The orchestrated route: Fusion tiers 1 and 2.
bool runs_orchestrated(const SessionSpec& spec);

std::expected<std::pair<SessionOptions, std::shared_ptr<ToolBridge>>, CopilotError> build_session_options(SessionSpec spec);
SessionOptions probe_session_options();

}  // namespace ow::copilot
