#include "config/loader/effective/validate.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/inference.hpp"
#include "config/model_groups.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

using P = ProviderProtocol;
using core::debug_quote;

constexpr std::string_view kBatchMessage = "max_tool_batch_size must be greater than 0; use tool_loading: no_tools to disable tools";
constexpr std::uint32_t kMaxCacheWarmingSecs = 86400;

std::string trimmed_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string model_path(std::string_view name, std::string_view key) {
  return "models." + std::string(name) + "." + std::string(key);
}

void check_window_and_limits(std::string_view name, const ModelConfig& m, std::vector<ConfigDiagnostic>& out) {
  if (!m.context_window || *m.context_window == 0)
    out.push_back(ConfigDiagnostic::make(model_path(name, "context_window"),
                                         "model " + debug_quote(name) + " must declare a context_window > 0; it is required for compaction"));
  if (m.max_output_tokens_per_turn && *m.max_output_tokens_per_turn == 0)
    out.push_back(ConfigDiagnostic::make(
        model_path(name, "max_output_tokens_per_turn"),
        "max_output_tokens_per_turn must be > 0; set a positive per-turn output limit (with this limit unset, a "
        "max_tokens of 0 or a context_window below 2 derives a 0 default; raise the window or set the limit explicitly)"));
  if (m.max_tokens && m.max_output_tokens_per_turn && *m.max_output_tokens_per_turn > *m.max_tokens)
    out.push_back(ConfigDiagnostic::warning(
        model_path(name, "max_output_tokens_per_turn"),
        fmt::format("max_output_tokens_per_turn ({}) exceeds max_tokens ({}); the provider may reject the request",
                    *m.max_output_tokens_per_turn, *m.max_tokens)));
  if (m.compaction_threshold) {
    float t = *m.compaction_threshold;
    if (!std::isfinite(t) || !(t > 0.0f) || t > 1.0f)
      out.push_back(ConfigDiagnostic::make(model_path(name, "compaction_threshold"),
                                           "compaction_threshold must be a finite number in (0.0, 1.0]; got " +
                                               core::display_number(static_cast<double>(t))));
  }
}

void validate_mcp_servers(const std::map<std::string, McpServerConfig>& servers, std::vector<ConfigDiagnostic>& out) {
  for (const auto& [name, server] : servers) {
    const std::string path = "mcp_servers." + name;
    if (auto bad = validate_config_entry_name(name, "server name"))
      out.push_back(ConfigDiagnostic::make(name.empty() ? "mcp_servers" : path, *bad));
    if (server.default_timeout_seconds == 0u)
      out.push_back(ConfigDiagnostic::make(path + ".default_timeout_seconds", "timeout must be greater than zero"));
    for (std::size_t i = 0; i < server.block_list.size(); ++i)
      if (server.block_list[i].find_first_of("[{?") != std::string::npos)
        out.push_back(ConfigDiagnostic::make(
            fmt::format("{}.block_list[{}]", path, i),
            fmt::format("block-list entry {} contains unsupported glob syntax; '*' is the only supported wildcard character",
                        debug_quote(server.block_list[i]))));
    if (server.auth_key_name)
      if (auto bad = validate_config_entry_name(*server.auth_key_name, "auth key name"))
        out.push_back(ConfigDiagnostic::make(path + ".auth_key_name", *bad));
    for (const auto& issue : validate_mcp_server_config(server))
      out.push_back(ConfigDiagnostic::make(path + "." + issue.field, issue.message));
  }
}

}  // namespace

bool serves_effort_reasoning(ProviderProtocol p) {
  return p != P::OpenAiChatCompletions && p != P::XiaomiChatCompletions && p != P::Test;
}

bool sends_warm_requests(ProviderProtocol p) { return p == P::OpenAi || p == P::CodexResponses || p == P::Test; }

bool is_eager_only(ProviderProtocol p) {
  switch (p) {
    case P::OpenAiChatCompletions:
    case P::DeepInfraChatCompletions:
    case P::XiaomiChatCompletions:
    case P::GoogleAiChatCompletions:
    case P::NeuralwattChatCompletions:
    case P::MoonshotChatCompletions:
    case P::OpencodeGoChatCompletions:
    case P::QwenCloudChatCompletions:
    case P::MistralChatCompletions:
    case P::OllamaMessages:
    case P::Copilot: return true;
    default: return false;
  }
}

bool is_anthropic_compatible_messages(ProviderProtocol p) {
  switch (p) {
    case P::Anthropic:
    case P::ZaiMessages:
    case P::MinimaxMessages:
    case P::DeepseekMessages:
    case P::FireworksMessages:
    case P::UmansMessages:
    case P::OpenRouterMessages:
    case P::OllamaMessages: return true;
    default: return false;
  }
}

std::vector<ConfigDiagnostic> validate_model_for_protocol(std::string_view name, const ModelConfig& m,
                                                          ProviderProtocol protocol) {
  std::vector<ConfigDiagnostic> out;
  if (m.max_tool_batch_size == 0) out.push_back(ConfigDiagnostic::make(model_path(name, "max_tool_batch_size"), std::string(kBatchMessage)));
  const auto* effort = m.reasoning ? m.reasoning->effort() : nullptr;
  if (effort && serves_effort_reasoning(protocol)) {
    const std::string levels_path = model_path(name, "reasoning.levels");
    bool none_forbidden = true;
    const ReasoningEffortSet* preset = nullptr;
    if (effort->effort_set.empty() || effort->effort_set == "custom") {
      if (effort->levels.empty()) out.push_back(ConfigDiagnostic::make(levels_path, "custom effort set requires at least one level"));
    } else if ((preset = reasoning_effort_set(effort->effort_set))) {
      none_forbidden = !std::ranges::equal(effort->levels, preset->levels);
    } else {
      out.push_back(ConfigDiagnostic::make(model_path(name, "reasoning.effort_set"),
                                           "unknown reasoning effort set " + debug_quote(effort->effort_set)));
    }
    for (std::size_t i = 0; i < effort->levels.size(); ++i) {
      const std::string& level = effort->levels[i];
      if (level == "none" && none_forbidden)
        out.push_back(ConfigDiagnostic::make(levels_path, "reasoning level sets must not include \"none\"; use can_disable instead"));
      if (std::find(effort->levels.begin(), effort->levels.begin() + static_cast<std::ptrdiff_t>(i), level) !=
          effort->levels.begin() + static_cast<std::ptrdiff_t>(i))
        out.push_back(ConfigDiagnostic::make(levels_path, "duplicates reasoning effort " + debug_quote(level)));
    }
    std::optional<std::string> default_level = effort->default_level;
    if (!default_level && preset) default_level = std::string(preset->default_level);
    if (default_level && std::ranges::find(effort->levels, *default_level) == effort->levels.end())
      out.push_back(ConfigDiagnostic::make(model_path(name, "reasoning.default_level"),
                                           "default reasoning level " + debug_quote(*default_level) +
                                               " must be present in reasoning levels"));
  } else if (effort) {
    out.push_back(ConfigDiagnostic::make(model_path(name, "reasoning"),
                                         "provider API " + std::string(variant_name(protocol)) + " does not support effort reasoning"));
  }
  if (protocol == P::Test && m.supports_vision)
    out.push_back(ConfigDiagnostic::make(model_path(name, "supports_vision"),
                                         "supports_vision: true is not valid for provider api_type " +
                                             std::string(variant_name(protocol)) + "; the adapter cannot serialize image content"));
  return out;
}

std::optional<std::string> model_unusable_reason(std::string_view name, const ModelConfig& m, ProviderProtocol protocol) {
  if (!m.context_window || *m.context_window == 0)
    return "model " + debug_quote(name) + " must declare a context_window > 0; it is required for compaction";
  if (m.max_tokens && *m.max_tokens == 0) return "catalog max_tokens is 0 and would derive a zero output limit";
  if (m.max_output_tokens_per_turn || *m.context_window > 1) {
    auto diagnostics = validate_model_for_protocol(name, m, protocol);
    if (!diagnostics.empty()) return diagnostics.front().message;
    return std::nullopt;
  }
  return "context_window below 2 would derive a zero output limit";
}

std::vector<ConfigDiagnostic> validate_expanded_models(const std::vector<ProviderConfig>& providers,
                                                       const rl::ordered_map<std::string, ModelConfig>& models) {
  std::vector<ConfigDiagnostic> out;
  for (const auto& [name, m] : models) {
    auto provider = std::ranges::find_if(providers, [&](const ProviderConfig& p) { return p.name == m.provider; });
    if (provider != providers.end()) {
      auto more = validate_model_for_protocol(name, m, to_protocol(provider->api_type));
      out.insert(out.end(), more.begin(), more.end());
    } else {
      if (m.max_tool_batch_size == 0) out.push_back(ConfigDiagnostic::make(model_path(name, "max_tool_batch_size"), std::string(kBatchMessage)));
      out.push_back(ConfigDiagnostic::warning(model_path(name, "provider"), "references unknown provider " + debug_quote(m.provider)));
    }
  }
  for (const auto& [name, m] : models) check_window_and_limits(name, m, out);
  return out;
}

std::vector<ConfigDiagnostic> validate_effective_config(const EffectiveConfig& effective) {
  const Config& c = effective.config;
  std::vector<ConfigDiagnostic> out;
  auto error = [&](std::string path, std::string message) { out.push_back(ConfigDiagnostic::make(std::move(path), std::move(message))); };
  auto warn = [&](std::string path, std::string message) { out.push_back(ConfigDiagnostic::warning(std::move(path), std::move(message))); };

  std::set<std::string> seen;
  for (const auto& p : c.providers) {
    const std::string base = "providers." + p.name;
    const ProviderProtocol protocol = to_protocol(p.api_type);
    if (!seen.insert(p.name).second) error(base, "duplicate provider name");
    if (protocol == P::Test && !p.test) error(base + ".test", "test providers require a test block");
    if (protocol != P::Test && p.test) error(base + ".test", "only test providers may include a test block");
    if (is_anthropic_compatible_messages(protocol) && trimmed_url(p.url).ends_with("/v1"))
      error(base + ".url", "runtime adapter base URLs must not end in /v1");
    if (protocol == P::CodexResponses && trimmed_url(p.url).ends_with("/responses"))
      error(base + ".url", "codex provider base URLs must not end in /responses");
    if (protocol == P::OllamaMessages && p.cache_control_strategy == MessagesCacheControlStrategy::anthropic_breakpoints)
      error(base + ".cache_control_strategy", "Ollama Cloud does not support explicit Anthropic cache breakpoints; use provider_managed");
  }
  for (const auto& p : c.providers) {
    if (!p.tool_name_prefix) continue;
    const std::string& prefix = *p.tool_name_prefix;
    bool ok = prefix.size() <= 64 && !base::trim_unicode_whitespace(prefix).empty() &&
              std::ranges::all_of(prefix, [](char ch) {
                return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
              });
    if (!ok)
      error("providers." + p.name + ".tool_name_prefix",
            "tool-name prefix must be non-empty, contain only ASCII letters, digits, '_' or '-', and be at most 64 bytes");
  }
  for (const auto& [name, m] : c.models) {
    if (const ProviderConfig* p = c.provider(m.provider)) {
      auto more = validate_model_for_protocol(name, m, to_protocol(p->api_type));
      out.insert(out.end(), more.begin(), more.end());
    } else {
      if (m.max_tool_batch_size == 0) error(model_path(name, "max_tool_batch_size"), std::string(kBatchMessage));
      warn(model_path(name, "provider"), "references unknown provider " + debug_quote(m.provider));
    }
  }
  const std::pair<std::string_view, const std::optional<std::string>*> tiers[] = {
      {"defaults.mini", &c.default_small_model}, {"defaults.nano", &c.default_nano_model}};
  if (!c.default_model.empty() && !c.models.contains(c.default_model))
    warn("defaults.full", "references unknown model " + debug_quote(c.default_model));
  for (const auto& [path, model] : tiers)
    if (*model && !c.models.contains(**model)) warn(std::string(path), "references unknown model " + debug_quote(**model));

  const bool any_dynamic = std::ranges::any_of(c.providers, [](const ProviderConfig& p) { return p.dynamic; });
  auto eligible = [&](ModelClass cls) {
    return std::ranges::any_of(effective.model_classes, [&](const auto& e) {
      return c.models.contains(e.first) && e.second.is_eligible_for(cls);
    });
  };
  const bool no_full = c.default_model.empty();
  const bool no_mini = !c.default_small_model || c.default_small_model->empty();
  if (no_full && !any_dynamic && !eligible(ModelClass::full)) warn("models", "no enabled full-class model is configured");
  if (!any_dynamic && !eligible(ModelClass::mini) && no_mini)
    warn("models", "no enabled mini-class model is configured; mini aliases will fall back to the full default");
  const bool any_discovered = std::ranges::any_of(effective.model_classes, [](const auto& e) { return e.second.dynamic; });
  if (no_full && !any_discovered && effective.full.source != TierSource::unresolved)
    error("defaults.full", "no full-class default is available");
  if (no_mini && effective.mini.source != TierSource::unresolved)
    warn("defaults.mini", "no mini-class default is available; default_model:mini will fall back to the full default");

  for (const auto& [name, m] : c.models) check_window_and_limits(name, m, out);

  for (const auto& [name, m] : c.models) {
    if (!effective.cache_warming_interval_for(name)) continue;
    const ProviderConfig* p = c.provider(m.provider);
    if (!p || sends_warm_requests(to_protocol(p->api_type))) continue;
    warn(model_path(name, "cache_warming_interval_secs"),
         "model " + debug_quote(name) + " has a cache-warming interval but provider " + debug_quote(p->name) +
             " uses an API family that never sends warm requests; the interval is kept for portability but has no effect here");
  }

  const auto* autonomous = c.autonomous_permission_matcher ? &*c.autonomous_permission_matcher : nullptr;
  const std::string classifier_path = "autonomous_permission_matcher.classifier_model";
  if (c.default_permission_matcher == PermissionMatcherKind::autonomous && no_mini && (!autonomous || !autonomous->classifier_model))
    warn(classifier_path, "omitting classifier_model will use defaults.full because defaults.mini is unavailable");
  if (autonomous && autonomous->classifier_model) {
    const auto& selection = autonomous->classifier_model->v;
    if (const auto* group = std::get_if<core::ClassifierGroupRef>(&selection)) {
      if (!effective.model_group_routes.contains(group->group))
        warn(classifier_path, "references model group " + debug_quote(group->group.as_str()) +
                                  " that is not present in the effective model-group routes; the autonomous classifier "
                                  "cannot dispatch through it until the group publishes a route");
    } else if (const auto* locator = std::get_if<core::ModelLocator>(&selection)) {
      if (!c.provider(locator->provider))
        warn(classifier_path + ".provider", "references unknown provider " + debug_quote(locator->provider));
    }
  }
  validate_mcp_servers(c.mcp_servers, out);
  if (c.daemon) validate_daemon_config(*c.daemon, out);
  if (c.exec) validate_exec_config(*c.exec, out);
  if (c.integrations) validate_integrations_config(*c.integrations, out);
  return out;
}

std::expected<void, ModelAdmissionError> validate_model_admission(const ModelConfig& model,
                                                                   std::optional<ProviderProtocol> protocol) {
  if (model.tool_loading != core::ToolLoading::NativeDeferred) return {};
  if (!protocol)
    return std::unexpected(ModelAdmissionError{ModelAdmissionError::Kind::provider_not_configured, model.name, model.provider, {}});
  if (is_eager_only(*protocol))
    return std::unexpected(ModelAdmissionError{ModelAdmissionError::Kind::eager_only_protocol, model.name, model.provider,
                                               std::string(variant_name(*protocol))});
  return {};
}

std::optional<ConfigWarning> startup_validate_tool_loading(const ModelConfig& model, bool serves_deferred_tools) {
  if (model.tool_loading == core::ToolLoading::NativeDeferred && !serves_deferred_tools) return ConfigWarning{model.name};
  return std::nullopt;
}

}  // namespace ow::config
