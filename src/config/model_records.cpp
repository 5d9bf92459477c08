#include "base/record/define.hpp"
#include "config/model.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::config {

namespace {

// Any string reads: "native" is native, everything else local.
class CompactionStrategyOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    s.str(*static_cast<const CompactionStrategy*>(v) == CompactionStrategy::native ? "native" : "local");
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::string) rl::fail_invalid_type(n, "a string");
    *static_cast<CompactionStrategy*>(v) = n.as_string() == "native" ? CompactionStrategy::native : CompactionStrategy::local;
  }
  std::string_view schema_name() const override { return "CompactionStrategy"; }
  boost::json::value schema(rl::SchemaGen&) const override {
    return boost::json::object{{"type", "string"}, {"enum", boost::json::array{"local", "native"}}};
  }
};

}  // namespace

OW_RL_DEFINE(ModelVariant,
  string_enum<ModelVariant>("ModelVariant",
    value(ModelVariant::claude, "claude"), value(ModelVariant::openai, "openai"),
    value(ModelVariant::gemini, "gemini"), value(ModelVariant::other, "other")))

OW_RL_DEFINE(ModelClass,
  string_enum<ModelClass>("ModelClass",
    value(ModelClass::full, "full"), value(ModelClass::mini, "mini"), value(ModelClass::nano, "nano")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<CompactionStrategy>) {
  static const CompactionStrategyOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<ModelInheritanceTargetV1>) {
  static const core::TextCodecOps ops({
      "ModelInheritanceTargetV1",
      [](const void* v) { return static_cast<const ModelInheritanceTargetV1*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto target = ModelInheritanceTargetV1::make(std::string(text));
        if (!target) return target.error().display();
        *static_cast<ModelInheritanceTargetV1*>(v) = std::move(*target);
        return std::nullopt;
      },
      [](rl::SchemaGen&) -> boost::json::value { return core::string_schema({}, {}, {}); },
  });
  return ops;
}

using RC = ModelReasoningCapability;
OW_RL_DEFINE(ModelReasoningCapability,
  tagged_union<&RC::v>("ModelReasoningCapability",
    alt<0>("no_reasoning", "NoReasoning", unit),
    alt<1>("effort", "Effort",
      field<&RC::Effort::effort_set>("effort_set"),
      field<&RC::Effort::can_disable>("can_disable"),
      field<&RC::Effort::levels>("levels"),
      field<&RC::Effort::default_level>("default_level")),
    alt<2>("thinking", "Thinking", field<&RC::Thinking::can_disable>("can_disable"))))

using RF = AuthoredReasoningFragment;
OW_RL_DEFINE(AuthoredReasoningFragment,
  tagged_union<&RF::v>("AuthoredReasoningFragment",
    alt<0>("no_reasoning", "NoReasoning", unit),
    alt<1>("effort", "Effort",
      field<&RF::Effort::effort_set>("effort_set"),
      field<&RF::Effort::can_disable>("can_disable"),
      field<&RF::Effort::levels>("levels"),
      field<&RF::Effort::default_level>("default_level")),
    alt<2>("thinking", "Thinking", field<&RF::Thinking::can_disable>("can_disable"))))

using AM = AuthoredModelOverride;
OW_RL_DEFINE(AuthoredModelOverride,
  record<AM>("AuthoredModelOverride",
    field<&AM::enabled>("enabled"),
    field<&AM::provider_name>("provider_name"),
    field<&AM::variant>("variant"),
    field<&AM::class_>("class"),
    field<&AM::max_tokens>("max_tokens"),
    field<&AM::max_output_tokens_per_turn>("max_output_tokens_per_turn"),
    field<&AM::stop_sequences>("stop_sequences", skip_if_empty),
    field<&AM::provider>("provider"),
    field<&AM::reasoning>("reasoning"),
    field<&AM::edit_format>("edit_format"),
    field<&AM::context_window>("context_window"),
    field<&AM::compaction_threshold>("compaction_threshold"),
    field<&AM::compaction_strategy>("compaction_strategy"),
    field<&AM::tool_loading>("tool_loading"),
    field<&AM::supports_vision>("supports_vision"),
    field<&AM::forced_tool_choice_supported>("forced_tool_choice_supported"),
    field<&AM::max_tool_batch_size>("max_tool_batch_size"),
    field<&AM::request_option_defaults>("request_option_defaults", skip_if_empty),
    field<&AM::inherits>("inherits"),
    field<&AM::cache_warming_interval_secs>("cache_warming_interval_secs"),
    field<&AM::flaky_model_containment>("flaky_model_containment")))

using MC = ModelConfig;
OW_RL_DEFINE(ModelConfig,
  record<MC>("ModelConfig",
    field<&MC::name>("name"),
    field<&MC::provider_name>("provider_name"),
    field<&MC::variant>("variant"),
    field<&MC::max_tokens>("max_tokens"),
    field<&MC::max_output_tokens_per_turn>("max_output_tokens_per_turn"),
    field<&MC::stop_sequences>("stop_sequences", skip_if_empty),
    field<&MC::provider>("provider"),
    field<&MC::tool_name_prefix>("tool_name_prefix"),
    field<&MC::reasoning>("reasoning"),
    field<&MC::edit_format>("edit_format"),
    field<&MC::context_window>("context_window"),
    field<&MC::compaction_threshold>("compaction_threshold"),
    field<&MC::compaction_strategy>("compaction_strategy", skip_if_equal<CompactionStrategy::local>),
    field<&MC::tool_loading>("tool_loading", skip_if_equal<core::ToolLoading::Eager>),
    field<&MC::supports_vision>("supports_vision"),
    field<&MC::forced_tool_choice_supported>("forced_tool_choice_supported", skip_if_equal<true>),
    field<&MC::max_tool_batch_size>("max_tool_batch_size"),
    field<&MC::request_option_defaults>("request_option_defaults", skip_if_empty),
    field<&MC::inherits>("inherits"),
    field<&MC::flaky_model_containment>("flaky_model_containment"),
    field<&MC::copilot>("copilot")))

}  // namespace ow::config
