#include <algorithm>

#include "base/record/define.hpp"
#include "config/authored_config.hpp"
#include "config/record_options.hpp"

namespace ow::config {

namespace {

// A list of names read as a set: sorted, repeats dropped.
class NameSetOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::seq; }
  void write(const void* v, rl::Serializer& s) const override { list().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    list().read(v, n, c);
    auto& names = *static_cast<std::vector<std::string>*>(v);
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  bool is_empty(const void* v) const override { return list().is_empty(v); }
  boost::json::value schema(rl::SchemaGen& g) const override { return list().schema(g); }

 private:
  static const rl::TypeOps& list() { return rl::ops_of<std::vector<std::string>>(); }
};

const rl::TypeOps& name_set_ops() {
  static const NameSetOps ops;
  return ops;
}

}  // namespace

OW_RL_DEFINE(ModelClassDefaults,
  record<ModelClassDefaults>("ModelClassDefaults",
    field<&ModelClassDefaults::full>("full"),
    field<&ModelClassDefaults::mini>("mini"),
    field<&ModelClassDefaults::nano>("nano")))

using AA = AuthoredAutonomousPermissionMatcherConfig;
OW_RL_DEFINE(AuthoredAutonomousPermissionMatcherConfig,
  record<AA>("AuthoredAutonomousPermissionMatcherConfig",
    field<&AA::classifier_model>("classifier_model"),
    field<&AA::classifier_rules>("classifier_rules"),
    field<&AA::max_consecutive_denials>("max_consecutive_denials", default_on_read)))

OW_RL_DEFINE(DataConfig,
  record<DataConfig>("DataConfig", field<&DataConfig::automatic_crash_reporting>("automatic_crash_reporting")))

OW_RL_DEFINE(PromptDefinitionConfig,
  record<PromptDefinitionConfig>("PromptDefinitionConfig", field<&PromptDefinitionConfig::source>("source")))

using AC = AuthoredConfig;
OW_RL_DEFINE(AuthoredConfig,
  record<AC>("AuthoredConfig",
    field<&AC::version>("version", default_on_read),
    field<&AC::config_command_substitution>("config_command_substitution"),
    never_written(field<&AC::defaults>("defaults", default_on_read)),
    never_written(field<&AC::legacy_tier_roots>("legacy_tier_roots", with(&name_set_ops))),
    field<&AC::modelgroups>("modelgroups", skip_if_empty),
    field<&AC::providers>("providers", skip_if_empty),
    field<&AC::models>("models", skip_if_empty),
    field<&AC::active_session>("active_session"),
    field<&AC::agent_behavior>("agent_behavior"),
    field<&AC::permissions>("permissions"),
    field<&AC::notifications>("notifications"),
    field<&AC::default_permission_matcher>("default_permission_matcher"),
    field<&AC::autonomous_permission_matcher>("autonomous_permission_matcher"),
    field<&AC::plugins>("plugins", skip_if_empty),
    field<&AC::mcp_servers>("mcp_servers", skip_if_empty),
    field<&AC::daemon>("daemon"),
    field<&AC::integrations>("integrations"),
    field<&AC::facets>("facets", skip_if_empty),
    field<&AC::subagents>("subagents", skip_if_empty),
    field<&AC::tui>("tui"),
    field<&AC::exec>("exec"),
    field<&AC::data>("data"),
    field<&AC::updates>("updates"),
    field<&AC::telemetry>("telemetry"),
    field<&AC::plugin_trust>("plugin_trust")))

}  // namespace ow::config
