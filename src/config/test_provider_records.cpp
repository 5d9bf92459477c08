#include "base/record/define.hpp"
#include "config/test_provider.hpp"

namespace ow::config {

namespace {

// A closed enumeration that also reads from a one-key map from its name to null.
class UnitMapEnumOps final : public rl::TypeOps {
 public:
  explicit UnitMapEnumOps(std::unique_ptr<rl::EnumOps> inner) : inner_(std::move(inner)) {}
  rl::Shape shape() const override { return inner_->shape(); }
  void write(const void* v, rl::Serializer& s) const override { inner_->write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() == rl::NodeKind::object && n.size() == 1 && n.value(0).is_null())
      return inner_->read(v, n.key_node(0), c);
    inner_->read(v, n, c);
  }
  std::string_view schema_name() const override { return inner_->schema_name(); }
  boost::json::value schema(rl::SchemaGen& g) const override { return inner_->schema(g); }

 private:
  std::unique_ptr<rl::EnumOps> inner_;
};

}  // namespace

OW_RL_DEFINE(TestMatcher,
  externally_tagged<&TestMatcher::v>("TestMatcher",
    alt<0>("exact", "Exact", newtype_of<std::string>),
    alt<1>("substring", "Substring", newtype_of<std::string>),
    alt<2>("regex", "Regex", newtype_of<std::string>),
    alt<3>("history_contains", "HistoryContains", newtype_of<std::string>),
    alt<4>("system_prompt_contains", "SystemPromptContains", newtype_of<std::string>),
    alt<5>("system_prompt_regex", "SystemPromptRegex", newtype_of<std::string>),
    alt<6>("tool_exposed", "ToolExposed", newtype_of<std::string>),
    alt<7>("model", "Model", newtype_of<std::string>)))

const rl::TypeOps& ow_rl_ops(rl::tag_t<TestErrorPhase>) {
  using rl::dsl::value;
  static const UnitMapEnumOps ops(rl::dsl::string_enum<TestErrorPhase>("TestErrorPhase",
      value(TestErrorPhase::stream_start, "stream_start"),
      value(TestErrorPhase::mid_stream, "mid_stream"),
      value(TestErrorPhase::mid_stream_pre_content, "mid_stream_pre_content"),
      value(TestErrorPhase::mid_stream_after_reasoning, "mid_stream_after_reasoning"),
      value(TestErrorPhase::mid_stream_after_delta, "mid_stream_after_delta"),
      value(TestErrorPhase::mid_stream_after_usage, "mid_stream_after_usage")));
  return ops;
}

OW_RL_DEFINE(TestToolCall,
  record<TestToolCall>("TestToolCall",
    field<&TestToolCall::id>("id"), field<&TestToolCall::name>("name"), field<&TestToolCall::input>("input")))

OW_RL_DEFINE(TestMalformedToolCall,
  record<TestMalformedToolCall>("TestMalformedToolCall",
    field<&TestMalformedToolCall::id>("id"), field<&TestMalformedToolCall::name>("name"),
    field<&TestMalformedToolCall::partial_json>("partial_json")))

namespace test_response {
OW_RL_DECLARE(TextWithUsage);
OW_RL_DECLARE(Thinking);
OW_RL_DECLARE(ScriptedError);
OW_RL_DECLARE(MalformedAndToolUse);
OW_RL_DECLARE(ToolUse);
OW_RL_DECLARE(ToolUseWithUsage);
OW_RL_DECLARE(ToolUseThenError);
OW_RL_DECLARE(ProviderErrorAt);
OW_RL_DECLARE(IdleStall);
OW_RL_DECLARE(Refusal);
OW_RL_DECLARE(Panic);
OW_RL_DECLARE(Usage);
OW_RL_DECLARE(InferenceOutcome);
OW_RL_DECLARE(FlexQueue);
OW_RL_DECLARE(NativeCompaction);
OW_RL_DECLARE(NativeCompactionError);

OW_RL_DEFINE(TextWithUsage,
  record<TextWithUsage>("TextWithUsage",
    field<&TextWithUsage::text>("text"),
    field<&TextWithUsage::input_tokens>("input_tokens"),
    field<&TextWithUsage::output_tokens>("output_tokens", default_on_read),
    field<&TextWithUsage::cache_creation_input_tokens>("cache_creation_input_tokens", default_absent),
    field<&TextWithUsage::cache_read_input_tokens>("cache_read_input_tokens", default_absent)))
OW_RL_DEFINE(Thinking,
  record<Thinking>("Thinking",
    field<&Thinking::thinking>("thinking"),
    field<&Thinking::text>("text", default_absent),
    field<&Thinking::malformed_tool>("malformed_tool", default_absent)))
OW_RL_DEFINE(ScriptedError, record<ScriptedError>("Error", field<&ScriptedError::message>("message")))
OW_RL_DEFINE(MalformedAndToolUse,
  record<MalformedAndToolUse>("MalformedAndToolUse",
    field<&MalformedAndToolUse::malformed_tool>("malformed_tool"), field<&MalformedAndToolUse::calls>("calls")))
OW_RL_DEFINE(ToolUse, record<ToolUse>("ToolUse", field<&ToolUse::calls>("calls")))
OW_RL_DEFINE(ToolUseWithUsage,
  record<ToolUseWithUsage>("ToolUseWithUsage",
    field<&ToolUseWithUsage::calls>("calls"),
    field<&ToolUseWithUsage::input_tokens>("input_tokens"),
    field<&ToolUseWithUsage::output_tokens>("output_tokens", default_on_read),
    field<&ToolUseWithUsage::cache_creation_input_tokens>("cache_creation_input_tokens", default_absent),
    field<&ToolUseWithUsage::cache_read_input_tokens>("cache_read_input_tokens", default_absent)))
OW_RL_DEFINE(ToolUseThenError,
  record<ToolUseThenError>("ToolUseThenError",
    field<&ToolUseThenError::calls>("calls"),
    field<&ToolUseThenError::complete>("complete"),
    field<&ToolUseThenError::release_file>("release_file", default_absent)))
OW_RL_DEFINE(ProviderErrorAt,
  // Its own schema name: "ProviderError" is the core error's definition.
  record<ProviderErrorAt>("TestProviderError", error_name("ProviderError"),
    field<&ProviderErrorAt::error>("error"), field<&ProviderErrorAt::phase>("phase")))
OW_RL_DEFINE(IdleStall, record<IdleStall>("IdleStall", field<&IdleStall::initial_chunks>("initial_chunks")))
OW_RL_DEFINE(Panic, record<Panic>("Panic", field<&Panic::message>("message")))

OW_RL_DEFINE(Refusal,
  record<Refusal>("Refusal", field<&Refusal::reason>("reason", null_when_absent, default_absent)))
OW_RL_DEFINE(Usage,
  record<Usage>("Usage",
    field<&Usage::input_tokens>("input_tokens"),
    field<&Usage::output_tokens>("output_tokens"),
    field<&Usage::cache_creation_input_tokens>("cache_creation_input_tokens", default_absent),
    field<&Usage::cache_read_input_tokens>("cache_read_input_tokens", default_absent)))
OW_RL_DEFINE(InferenceOutcome,
  record<InferenceOutcome>("InferenceOutcome",
    field<&InferenceOutcome::status>("status"),
    field<&InferenceOutcome::raw_provider_values>("raw_provider_values", default_on_read),
    field<&InferenceOutcome::normalized_interpretation>("normalized_interpretation")))
OW_RL_DEFINE(FlexQueue, record<FlexQueue>("FlexQueue", field<&FlexQueue::entries>("entries")))
OW_RL_DEFINE(NativeCompaction,
  record<NativeCompaction>("NativeCompaction",
    field<&NativeCompaction::retained_items>("retained_items"),
    field<&NativeCompaction::opaque_item>("opaque_item"),
    field<&NativeCompaction::input_tokens>("input_tokens"),
    field<&NativeCompaction::output_tokens>("output_tokens"),
    field<&NativeCompaction::cache_read_input_tokens>("cache_read_input_tokens", default_absent),
    field<&NativeCompaction::response_id>("response_id", default_absent)))
OW_RL_DEFINE(NativeCompactionError,
  record<NativeCompactionError>("NativeCompactionError", field<&NativeCompactionError::error>("error")))
}  // namespace test_response

namespace tr = test_response;

OW_RL_DEFINE(NonQueueTestResponse,
  externally_tagged<&NonQueueTestResponse::v>("NonQueueTestResponse",
    alt<0>("text", "Text", newtype_of<std::string>),
    alt<1>("text_chunks", "TextChunks", newtype_of<std::vector<std::string>>),
    alt<2>("error", "Error", newtype_of<tr::ScriptedError>),
    alt<3>("tool_use", "ToolUse", newtype_of<tr::ToolUse>),
    alt<4>("raw_tool_use", "RawToolUse", newtype_of<TestMalformedToolCall>),
    alt<5>("provider_error", "ProviderError", newtype_of<tr::ProviderErrorAt>),
    alt<6>("refusal", "Refusal", newtype_of<tr::Refusal>),
    alt<7>("usage", "Usage", newtype_of<tr::Usage>),
    alt<8>("inference_outcome", "InferenceOutcome", newtype_of<tr::InferenceOutcome>),
    alt<9>("empty", "Empty", unit)))

OW_RL_DEFINE(FlexQueueEntry,
  record<FlexQueueEntry>("FlexQueueEntry",
    field<&FlexQueueEntry::first_chunk_delay_ms>("first_chunk_delay_ms"),
    field<&FlexQueueEntry::response>("response")))

OW_RL_DEFINE(TestResponse,
  externally_tagged<&TestResponse::v>("TestResponse",
    alt<0>("text", "Text", newtype_of<std::string>),
    alt<1>("text_with_usage", "TextWithUsage", newtype_of<tr::TextWithUsage>),
    alt<2>("text_chunks", "TextChunks", newtype_of<std::vector<std::string>>),
    alt<3>("thinking", "Thinking", newtype_of<tr::Thinking>),
    alt<4>("error", "Error", newtype_of<tr::ScriptedError>),
    alt<5>("stream_start_hang", "StreamStartHang", unit),
    alt<6>("hang", "Hang", unit),
    alt<7>("malformed_and_tool_use", "MalformedAndToolUse", newtype_of<tr::MalformedAndToolUse>),
    alt<8>("tool_use", "ToolUse", newtype_of<tr::ToolUse>),
    alt<9>("tool_use_with_usage", "ToolUseWithUsage", newtype_of<tr::ToolUseWithUsage>),
    alt<10>("tool_use_then_error", "ToolUseThenError", newtype_of<tr::ToolUseThenError>),
    alt<11>("raw_tool_use", "RawToolUse", newtype_of<TestMalformedToolCall>),
    alt<12>("provider_error", "ProviderError", newtype_of<tr::ProviderErrorAt>),
    alt<13>("idle_stall", "IdleStall", newtype_of<tr::IdleStall>),
    alt<14>("refusal", "Refusal", newtype_of<tr::Refusal>),
    alt<15>("usage", "Usage", newtype_of<tr::Usage>),
    alt<16>("inference_outcome", "InferenceOutcome", newtype_of<tr::InferenceOutcome>),
    alt<17>("flex_queue", "FlexQueue", newtype_of<tr::FlexQueue>),
    alt<18>("native_compaction", "NativeCompaction", newtype_of<tr::NativeCompaction>),
    alt<19>("native_compaction_error", "NativeCompactionError", newtype_of<tr::NativeCompactionError>),
    alt<20>("native_compaction_hang", "NativeCompactionHang", unit),
    alt<21>("native_compaction_incomplete", "NativeCompactionIncomplete", unit),
    alt<22>("empty", "Empty", unit),
    alt<23>("panic", "Panic", newtype_of<tr::Panic>)))

OW_RL_DEFINE(TestRule,
  record<TestRule>("TestRule",
    field<&TestRule::matcher>("matcher"),
    field<&TestRule::response>("response"),
    field<&TestRule::count>("count", default_absent)))

OW_RL_DEFINE(DefaultBehavior,
  externally_tagged<&DefaultBehavior::v>("DefaultBehavior",
    alt<0>("ignore", "Ignore", field<&DefaultBehavior::Ignore::text>("text")),
    alt<1>("error", "Error", unit)))

OW_RL_DEFINE(TestProviderConfig,
  record<TestProviderConfig>("TestProviderConfig",
    field<&TestProviderConfig::rules>("rules", default_on_read),
    field<&TestProviderConfig::default_>("default")))

}  // namespace ow::config
