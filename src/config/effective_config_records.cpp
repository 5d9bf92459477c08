#include "base/record/define.hpp"
#include "config/effective_config.hpp"

namespace ow::config {

namespace {

using Models = rl::ordered_map<std::string, ModelConfig>;

// The models map of the resolved configuration, each model in its on-disk form.
class ModelsOnDiskOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::map; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::ordered_map<std::string, ModelConfigOnDisk> out;
    for (const auto& [key, m] : *static_cast<const Models*>(v)) out.insert_or_assign(key, ModelConfigOnDisk::from_model(m));
    rl::ops_of<rl::ordered_map<std::string, ModelConfigOnDisk>>().write(&out, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { rl::ops_of<Models>().read(v, n, c); }
  boost::json::value schema(rl::SchemaGen& g) const override {
    return rl::ops_of<rl::ordered_map<std::string, ModelConfigOnDisk>>().schema(g);
  }
};

const rl::TypeOps& models_on_disk_ops() {
  static const ModelsOnDiskOps ops;
  return ops;
}

bool plugin_trust_unset(const void* v) {
  const auto& p = *static_cast<const std::optional<PluginTrustConfig>*>(v);
  return !p || (p->trusted_publishers.empty() && !p->allow_unsigned_local);
}

}  // namespace

ModelConfigOnDisk ModelConfigOnDisk::from_model(const ModelConfig& m) {
  return {m.provider_name,   m.variant,          m.max_tokens,
          m.max_output_tokens_per_turn, m.stop_sequences, m.provider,
          m.reasoning,       m.edit_format,      m.context_window,
          m.compaction_threshold, m.compaction_strategy, m.tool_loading,
          m.supports_vision, m.forced_tool_choice_supported, m.max_tool_batch_size,
          m.request_option_defaults, m.inherits, m.flaky_model_containment};
}

using MD = ModelConfigOnDisk;
OW_RL_DEFINE(ModelConfigOnDisk,
  record<MD>("ModelConfigOnDisk",
    field<&MD::provider_name>("provider_name"),
    field<&MD::variant>("variant"),
    field<&MD::max_tokens>("max_tokens"),
    field<&MD::max_output_tokens_per_turn>("max_output_tokens_per_turn"),
    field<&MD::stop_sequences>("stop_sequences", skip_if_empty),
    field<&MD::provider>("provider"),
    field<&MD::reasoning>("reasoning"),
    field<&MD::edit_format>("edit_format"),
    field<&MD::context_window>("context_window"),
    field<&MD::compaction_threshold>("compaction_threshold"),
    field<&MD::compaction_strategy>("compaction_strategy", skip_if_equal<CompactionStrategy::local>),
    field<&MD::tool_loading>("tool_loading", skip_if_equal<core::ToolLoading::Eager>),
    field<&MD::supports_vision>("supports_vision"),
    field<&MD::forced_tool_choice_supported>("forced_tool_choice_supported", skip_if_equal<true>),
    field<&MD::max_tool_batch_size>("max_tool_batch_size"),
    field<&MD::request_option_defaults>("request_option_defaults", skip_if_empty),
    field<&MD::inherits>("inherits"),
    field<&MD::flaky_model_containment>("flaky_model_containment")))

OW_RL_DEFINE(Config,
  record<Config>("Config",
    field<&Config::default_model>("default_model"),
    field<&Config::default_small_model>("default_small_model"),
    field<&Config::default_reasoning_effort>("default_reasoning_effort"),
    field<&Config::default_small_reasoning_effort>("default_small_reasoning_effort"),
    field<&Config::default_nano_model>("default_nano_model"),
    field<&Config::default_nano_reasoning_effort>("default_nano_reasoning_effort"),
    field<&Config::default_request_option_assignments>("default_request_option_assignments", skip_if_empty),
    field<&Config::default_small_request_option_assignments>("default_small_request_option_assignments", skip_if_empty),
    field<&Config::default_nano_request_option_assignments>("default_nano_request_option_assignments", skip_if_empty),
    field<&Config::automatic_crash_reporting>("automatic_crash_reporting"),
    field<&Config::updates>("updates"),
    [] {
      auto f = field<&Config::plugin_trust>("plugin_trust");
      f.presence = rl::Presence::skip_if;
      f.skip = &plugin_trust_unset;
      return f;
    }(),
    field<&Config::providers>("providers"),
    field<&Config::models>("models", with(&models_on_disk_ops)),
    field<&Config::active_session>("active_session"),
    field<&Config::agent_behavior>("agent_behavior"),
    field<&Config::permissions>("permissions"),
    field<&Config::notifications>("notifications"),
    field<&Config::default_permission_matcher>("default_permission_matcher"),
    field<&Config::autonomous_permission_matcher>("autonomous_permission_matcher"),
    field<&Config::plugins>("plugins", skip_if_empty),
    field<&Config::mcp_servers>("mcp_servers", with(&redacted_mcp_servers_ops), skip_if_empty),
    field<&Config::daemon>("daemon"),
    field<&Config::integrations>("integrations", with(&redacted_integrations_ops)),
    field<&Config::facets>("facets", skip_if_empty),
    field<&Config::subagents>("subagents", skip_if_empty),
    field<&Config::tui>("tui"),
    field<&Config::exec>("exec")))

}  // namespace ow::config
