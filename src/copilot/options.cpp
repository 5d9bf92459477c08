#include "copilot/options.hpp"

#include "base/record/json_writer.hpp"

#include <boost/json.hpp>

namespace ow::copilot {
namespace {

namespace json = boost::json;

constexpr std::string_view kFusionModel = "auto";
constexpr std::string_view kByokProvider = "byok";

bool valid_custom_tool_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

SessionOptions::InfiniteSessions disabled_infinite_sessions() { return {false, 1.0, 1.0}; }

json::object provider_json(const ByokProvider& byok) {
  json::object out{{"baseUrl", byok.base_url}, {"type", byok.provider_type}, {"wireApi", byok.wire_api}, {"modelId", byok.model_id}};
  if (byok.wire_model) out["wireModel"] = *byok.wire_model;
  if (byok.api_key) out["apiKey"] = *byok.api_key;
  return out;
}

json::object inference_json(const SessionOptions::Inference& inference) {
  json::object out;
  if (inference.context_tier) out["contextTier"] = *inference.context_tier;
  if (inference.reasoning_effort) out["reasoningEffort"] = *inference.reasoning_effort;
  if (!inference.providers.empty()) {
    json::object providers;
    for (const auto& [name, byok] : inference.providers) providers[name] = provider_json(byok);
    out["customProviders"] = std::move(providers);
  }
  if (!inference.models.empty()) {
    json::array models;
    for (const auto& model : inference.models) {
      json::object entry{{"id", model.id}, {"provider", model.provider}};
      if (model.max_prompt_tokens) entry["maxPromptTokens"] = *model.max_prompt_tokens;
      if (model.max_output_tokens) entry["maxOutputTokens"] = *model.max_output_tokens;
      models.push_back(std::move(entry));
    }
    out["customModels"] = std::move(models);
  }
  if (inference.default_provider) out["defaultProvider"] = *inference.default_provider;
  return out;
}

}  // namespace

std::string session_create_params(const SessionOptions& options, const std::optional<std::vector<std::string>>& disabled_mcp_servers) {
  json::object params;
  if (options.model) params["model"] = *options.model;
  if (options.streaming) params["streaming"] = *options.streaming;
  // The host answers every permission request of the session.
  params["requestPermission"] = true;
  if (const auto& infinite = options.infinite_sessions) {
    params["infiniteSessions"] = json::object{{"enabled", infinite->enabled},
                                              {"backgroundCompactionThreshold", infinite->background_compaction_threshold},
                                              {"bufferExhaustionThreshold", infinite->buffer_exhaustion_threshold}};
  }
  json::array available;
  for (const std::string& tool : options.available_tools) available.emplace_back(tool);
  params["availableTools"] = std::move(available);
  json::array tools;
  for (const auto& tool : options.tools) {
    tools.push_back(json::object{{"name", tool.name},
                                 {"description", tool.description},
                                 {"parameters", tool.parameters},
                                 {"overridesBuiltInTool", tool.overrides_built_in_tool}});
  }
  params["tools"] = std::move(tools);
  if (options.system_message)
    params["systemMessage"] = json::object{{"mode", options.system_message->first}, {"content", options.system_message->second}};
  if (options.working_directory) params["workingDirectory"] = *options.working_directory;
  if (options.inference) params["inference"] = inference_json(*options.inference);
  if (const auto& api = options.copilot_api) {
    json::object out;
    if (api->enabled) out["enabled"] = *api->enabled;
    if (api->enable_websocket_responses) out["enableWebSocketResponses"] = *api->enable_websocket_responses;
    if (api->fusion_tier) out["fusionTier"] = *api->fusion_tier;
    params["copilotApi"] = std::move(out);
  }
  if (disabled_mcp_servers) {
    json::array disabled;
    for (const std::string& name : *disabled_mcp_servers) disabled.emplace_back(name);
    params["disabledMcpServers"] = std::move(disabled);
  }
  std::string text;
  rl::JsonWriter writer(text);
  rl::serialize_dom(params, writer);
  return text;
}

std::expected<std::optional<int>, CopilotError> fusion_tier(const SessionSpec& spec) {
  if (spec.model != kFusionModel || !spec.reasoning_effort) return std::optional<int>();
  const std::string& tier = *spec.reasoning_effort;
  if (tier == "standard") return std::optional<int>(0);
  if (tier == "high") return std::optional<int>(1);
  if (tier == "max") return std::optional<int>(2);
  return std::unexpected(CopilotError::sdk("Copilot Fusion has no tier `" + tier + "`; use standard, high, or max"));
}

bool runs_orchestrated(const SessionSpec& spec) {
  auto tier = fusion_tier(spec);
  return tier && *tier && **tier >= 1;
}

std::expected<std::pair<SessionOptions, std::shared_ptr<ToolBridge>>, CopilotError> build_session_options(SessionSpec spec) {
  auto bridge = std::make_shared<ToolBridge>();
  auto tier = fusion_tier(spec);
  if (!tier) return std::unexpected(std::move(tier.error()));
  SessionOptions options;
  for (ToolSpec& tool : spec.tools) {
    if (!valid_custom_tool_name(tool.name))
      return std::unexpected(
          CopilotError::sdk("invalid custom tool name `" + tool.name + "`: a tool name holds only letters, digits, '_' and '-'"));
    options.available_tools.push_back("custom:" + tool.name);
    spec.permissions->allow(tool.name);
    options.tools.push_back({std::move(tool.name), std::move(tool.description), std::move(tool.parameters), true});
  }
  options.model = spec.model;
  options.streaming = true;
  options.permissions = spec.permissions;
  if (!spec.infinite_sessions) options.infinite_sessions = disabled_infinite_sessions();
  if (spec.system_prompt) options.system_message = std::make_pair(std::string("replace"), std::move(*spec.system_prompt));
  options.working_directory = std::move(spec.working_directory);
  SessionOptions::Inference inference;
  if (spec.context_tier == core::CopilotContextTier::LongContext) inference.context_tier = "long_context";
  if (!*tier) inference.reasoning_effort = spec.reasoning_effort;
  SessionOptions::CopilotApi api;
  if (spec.byok) {
    const ByokProvider& byok = *spec.byok;
    inference.models.push_back({byok.model_id, std::string(kByokProvider), byok.max_prompt_tokens, byok.max_output_tokens});
    inference.providers.emplace_back(std::string(kByokProvider), byok);
    inference.default_provider = std::string(kByokProvider);
    api.enabled = false;
  } else {
    api.enable_websocket_responses = spec.websocket_responses;
    api.fusion_tier = *tier;
  }
  options.inference = std::move(inference);
  options.copilot_api = api;
  return std::make_pair(std::move(options), std::move(bridge));
}

SessionOptions probe_session_options() {
  SessionOptions options;
  options.permissions = std::make_shared<PermissionGate>();
  options.infinite_sessions = disabled_infinite_sessions();
  return options;
}

}  // namespace ow::copilot
