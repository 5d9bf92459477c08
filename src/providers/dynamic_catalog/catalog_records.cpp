#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "providers/dynamic_catalog/wire.hpp"

namespace ow::providers::dynamic_catalog {

namespace {

// A JSON boolean read as the text "true" or "false", a string as it is, null as absent.
class BoolOrStringOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& text = *static_cast<const std::optional<std::string>*>(v);
    if (text)
      s.str(*text);
    else
      s.none();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    auto& out = *static_cast<std::optional<std::string>*>(v);
    switch (n.kind()) {
      case rl::NodeKind::null: out.reset(); return;
      case rl::NodeKind::boolean: out = n.as_bool() ? "true" : "false"; return;
      case rl::NodeKind::string: out = std::string(n.as_string()); return;
      default: rl::fail_invalid_type(n, "a boolean or a string");
    }
  }
  bool is_absent(const void* v) const override { return !static_cast<const std::optional<std::string>*>(v)->has_value(); }
  boost::json::value schema(rl::SchemaGen&) const override {
    return boost::json::object{{"type", boost::json::array{"boolean", "string", "null"}}};
  }
};

const rl::TypeOps& bool_or_string_ops() {
  static const BoolOrStringOps& ops = *new BoolOrStringOps();
  return ops;
}

}  // namespace

OW_RL_DEFINE(UmansDeprecation,
  record<UmansDeprecation>("UmansDeprecation",
    field<&UmansDeprecation::sunset_date>("sunset_date", default_absent),
    field<&UmansDeprecation::replacement>("replacement", default_absent)))

OW_RL_DEFINE(UmansReasoning,
  record<UmansReasoning>("UmansReasoning",
    field<&UmansReasoning::supported>("supported", default_on_read),
    field<&UmansReasoning::can_disable>("can_disable", default_on_read),
    field<&UmansReasoning::levels>("levels", default_on_read),
    field<&UmansReasoning::default_level>("default_level", default_absent)))

OW_RL_DEFINE(UmansCapabilities,
  record<UmansCapabilities>("UmansCapabilities",
    field<&UmansCapabilities::max_completion_tokens>("max_completion_tokens", default_absent),
    field<&UmansCapabilities::recommended_max_tokens>("recommended_max_tokens", default_absent),
    field<&UmansCapabilities::context_window>("context_window", default_absent),
    field<&UmansCapabilities::supports_vision>("supports_vision", default_absent, with(&bool_or_string_ops)),
    field<&UmansCapabilities::supports_tools>("supports_tools", default_absent),
    field<&UmansCapabilities::reasoning>("reasoning", default_on_read)))

OW_RL_DEFINE(UmansModelInfo,
  record<UmansModelInfo>("UmansModelInfo",
    field<&UmansModelInfo::display_name>("display_name", default_absent),
    field<&UmansModelInfo::description>("description", default_absent),
    field<&UmansModelInfo::deprecation>("deprecation", default_absent),
    field<&UmansModelInfo::capabilities>("capabilities", default_on_read)))

using NC = NeuralwattCapabilities;
OW_RL_DEFINE(NeuralwattCapabilities,
  record<NC>("NeuralwattCapabilities",
    field<&NC::tools>("tools", default_absent), field<&NC::vision>("vision", default_absent),
    field<&NC::reasoning>("reasoning", default_absent), field<&NC::reasoning_effort>("reasoning_effort", default_absent),
    field<&NC::json_mode>("json_mode", default_absent), field<&NC::streaming>("streaming", default_absent),
    field<&NC::system_role>("system_role", default_absent), field<&NC::developer_role>("developer_role", default_absent),
    field<&NC::task>("task", default_absent)))

OW_RL_DEFINE(NeuralwattLimits,
  record<NeuralwattLimits>("NeuralwattLimits",
    field<&NeuralwattLimits::max_context_length>("max_context_length", default_absent),
    field<&NeuralwattLimits::max_output_tokens>("max_output_tokens", default_absent),
    field<&NeuralwattLimits::max_images>("max_images", default_absent)))

using NM = NeuralwattModelMetadata;
OW_RL_DEFINE(NeuralwattModelMetadata,
  record<NM>("NeuralwattModelMetadata",
    field<&NM::display_name>("display_name", default_absent), field<&NM::description>("description", default_absent),
    field<&NM::capabilities>("capabilities", default_absent), field<&NM::limits>("limits", default_absent),
    field<&NM::deprecated>("deprecated", default_absent),
    field<&NM::deprecated_message>("deprecated_message", default_absent)))

OW_RL_DEFINE(NeuralwattModel,
  record<NeuralwattModel>("NeuralwattModel",
    field<&NeuralwattModel::id>("id"),
    field<&NeuralwattModel::max_model_len>("max_model_len", default_absent),
    field<&NeuralwattModel::metadata>("metadata", default_absent)))

OW_RL_DEFINE(NeuralwattModelsResponse,
  record<NeuralwattModelsResponse>("NeuralwattModelsResponse",
    field<&NeuralwattModelsResponse::data>("data", default_on_read)))

OW_RL_DEFINE(OpenRouterArchitecture,
  record<OpenRouterArchitecture>("OpenRouterArchitecture",
    field<&OpenRouterArchitecture::input_modalities>("input_modalities", default_on_read)))

OW_RL_DEFINE(OpenRouterTopProvider,
  record<OpenRouterTopProvider>("OpenRouterTopProvider",
    field<&OpenRouterTopProvider::max_completion_tokens>("max_completion_tokens", default_absent)))

OW_RL_DEFINE(OpenRouterReasoning,
  record<OpenRouterReasoning>("OpenRouterReasoning",
    field<&OpenRouterReasoning::supported_efforts>("supported_efforts", default_on_read),
    field<&OpenRouterReasoning::default_effort>("default_effort", default_absent),
    field<&OpenRouterReasoning::mandatory>("mandatory", default_on_read)))

using OM = OpenRouterModel;
OW_RL_DEFINE(OpenRouterModel,
  record<OM>("OpenRouterModel",
    field<&OM::id>("id", default_on_read), field<&OM::name>("name", default_on_read),
    field<&OM::description>("description", default_absent),
    field<&OM::context_length>("context_length", default_absent),
    field<&OM::architecture>("architecture", default_on_read),
    field<&OM::top_provider>("top_provider", default_on_read),
    field<&OM::supported_parameters>("supported_parameters", default_on_read),
    field<&OM::reasoning>("reasoning", default_absent),
    field<&OM::expiration_date>("expiration_date", default_absent)))

OW_RL_DEFINE(OpenRouterModelsResponse,
  record<OpenRouterModelsResponse>("OpenRouterModelsResponse",
    field<&OpenRouterModelsResponse::data>("data", default_on_read)))

OW_RL_DEFINE(OpenRouterModelListEntry,
  record<OpenRouterModelListEntry>("OpenRouterModelListEntry", field<&OpenRouterModelListEntry::id>("id")))

OW_RL_DEFINE(OpenRouterModelsListResponse,
  record<OpenRouterModelsListResponse>("OpenRouterModelsListResponse",
    field<&OpenRouterModelsListResponse::data>("data")))

std::expected<UmansDocument, rl::ReadError> read_umans_document(rl::JsonNode document) {
  return rl::try_from_node<UmansDocument>(document);
}

}  // namespace ow::providers::dynamic_catalog
