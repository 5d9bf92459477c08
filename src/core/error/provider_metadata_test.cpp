#include "core/error/provider_metadata.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

// Reads `input` as T and compares the compact text written back, or the error message.
template <class T>
void expect_round_trip(std::string_view input, const char* written, const char* error) {
  auto read = rl::try_from_json<T>(input);
  if (written) {
    ASSERT_TRUE(read) << input << ": " << read.error().display();
    EXPECT_EQ(rl::to_json(*read), written) << input;
  } else {
    ASSERT_FALSE(read) << input;
    EXPECT_EQ(read.error().message, error) << input;
  }
}

struct Case {
  const char* input;
  const char* written;
  const char* error;
};

TEST(ContextCapacityMetadata, ReadRules) {
  const Case cases[] = {
      {R"({"estimated_input_tokens":3,"effective_input_limit_tokens":2})",
       R"({"estimated_input_tokens":3,"effective_input_limit_tokens":2})", nullptr},
      {R"({"estimated_input_tokens":3})", nullptr, "missing field `effective_input_limit_tokens`"},
      {R"({"estimated_input_tokens":3,"effective_input_limit_tokens":2,"system_prompt_tokens":null})",
       R"({"estimated_input_tokens":3,"effective_input_limit_tokens":2})", nullptr},
      {R"({"capacity_recovery_budget":0,"effective_input_limit_tokens":2,"estimated_input_tokens":3,"newer":true})",
       R"({"estimated_input_tokens":3,"effective_input_limit_tokens":2,"capacity_recovery_budget":0})", nullptr},
      {R"({"estimated_input_tokens":-1,"effective_input_limit_tokens":2})", nullptr,
       "invalid value: integer `-1`, expected u64"},
      {R"({"estimated_input_tokens":1.5,"effective_input_limit_tokens":2})", nullptr,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"estimated_input_tokens":1,"estimated_input_tokens":1,"effective_input_limit_tokens":2})", nullptr,
       "duplicate field `estimated_input_tokens`"},
      {R"({"estimated_input_tokens":1,"effective_input_limit_tokens":2,"capacity_recovery_budget":4294967296})",
       nullptr, "invalid value: integer `4294967296`, expected u32"},
      {R"("x")", nullptr, "invalid type: string \"x\", expected struct ContextCapacityMetadata"},
      {R"({"last_measured_input_tokens":9,"estimated_input_tokens":3,"effective_input_limit_tokens":2,)"
       R"("fixed_overhead_tokens":1,"system_prompt_tokens":2,"tool_schema_tokens":3,"context_window_tokens":4,)"
       R"("output_reserve_tokens":5,"input_safety_margin_tokens":6,"model_configuration_name":"m"})",
       R"({"last_measured_input_tokens":9,"estimated_input_tokens":3,"effective_input_limit_tokens":2,)"
       R"("fixed_overhead_tokens":1,"system_prompt_tokens":2,"tool_schema_tokens":3,"context_window_tokens":4,)"
       R"("output_reserve_tokens":5,"input_safety_margin_tokens":6,"model_configuration_name":"m"})",
       nullptr},
  };
  for (const Case& c : cases) expect_round_trip<ContextCapacityMetadata>(c.input, c.written, c.error);
}

TEST(CompactionFailureMetadata, ReadRules) {
  const Case cases[] = {
      {R"({"consecutive_failures":2,"last_reason":{"type":"rate_limited"}})",
       R"({"consecutive_failures":2,"last_reason":{"type":"rate_limited"}})", nullptr},
      {R"({"consecutive_failures":2})", nullptr, "missing field `last_reason`"},
      {R"([2,{"type":"empty_summary"}])", R"({"consecutive_failures":2,"last_reason":{"type":"empty_summary"}})",
       nullptr},
      {R"([1])", nullptr, "invalid length 1, expected struct CompactionFailureMetadata with 2 elements"},
      {R"({"consecutive_failures":2,"last_reason":{"type":"bogus"}})", nullptr,
       "unknown variant `bogus`, expected one of `no_model_fits`, `provider_error`, `rate_limited`, "
       "`empty_summary`, `internal_error`"},
      {R"({"consecutive_failures":2,"last_reason":{"type":"internal_error"}})", nullptr, "missing field `detail`"},
      {"true", nullptr, "invalid type: boolean `true`, expected struct CompactionFailureMetadata"},
  };
  for (const Case& c : cases) expect_round_trip<CompactionFailureMetadata>(c.input, c.written, c.error);
  auto too_long = rl::try_from_json<CompactionFailureMetadata>(R"([1,{"type":"empty_summary"},3])");
  EXPECT_FALSE(too_long);
}

TEST(ProviderUpstreamErrorMetadata, ReadRules) {
  const Case cases[] = {
      {R"({"phase":"http_response","http_status":404})", R"({"phase":"http_response","http_status":404})",
       nullptr},
      {R"({"http_status":404})", nullptr, "missing field `phase`"},
      {R"({"phase":"tcp"})", nullptr,
       "unknown variant `tcp`, expected one of `http_response`, `sse_event`, `local_pre_send_guard`"},
      {R"({"code":"c","message_char_length":12,"event_type":"error","phase":"sse_event","capacity":null})",
       R"({"phase":"sse_event","event_type":"error","code":"c","message_char_length":12})", nullptr},
      {R"({"phase":"http_response","http_status":70000})", nullptr, "invalid value: integer `70000`, expected u16"},
      {"3", nullptr, "invalid type: integer `3`, expected struct ProviderUpstreamErrorMetadata"},
  };
  for (const Case& c : cases) expect_round_trip<ProviderUpstreamErrorMetadata>(c.input, c.written, c.error);
}

TEST(PreModelTurnBlockV1, ReadRules) {
  const Case cases[] = {
      {R"({"hook_name":"h","exit_code":2})", R"({"hook_name":"h","exit_code":2})", nullptr},
      {R"({"hook_name":"h","exit_code":2,"detail":null})", R"({"hook_name":"h","exit_code":2})", nullptr},
      {R"({"hook_name":"h","exit_code":-2,"detail":"a\u0007b"})", R"({"hook_name":"h","exit_code":-2,"detail":"a b"})",
       nullptr},
      {R"({"hook_name":"h","exit_code":2,"detail":"\n\t "})", nullptr, "hook block detail must not be empty"},
      {R"({"hook_name":"h","exit_code":2,"detail":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {R"({"exit_code":2})", nullptr, "missing field `hook_name`"},
      {R"(["h",2,"why"])", R"({"hook_name":"h","exit_code":2,"detail":"why"})", nullptr},
      {R"(["h",2])", R"({"hook_name":"h","exit_code":2})", nullptr},
      {R"(["h"])", nullptr, "invalid length 1, expected struct PreModelTurnBlockV1 with 3 elements"},
      {"null", nullptr, "invalid type: null, expected struct PreModelTurnBlockV1"},
  };
  for (const Case& c : cases) expect_round_trip<PreModelTurnBlockV1>(c.input, c.written, c.error);
  auto too_long = rl::try_from_json<PreModelTurnBlockV1>(R"(["h",2,"why",4])");
  EXPECT_FALSE(too_long);
}

TEST(DetailText, Normalization) {
  struct Row {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string a300(300, 'a');
  const std::string a299(299, 'a');
  // A character outside the Basic Multilingual Plane (four UTF-8 bytes) counts as one.
  std::string emoji300;
  for (int i = 0; i < 301; ++i) emoji300 += "\xF0\x9F\x98\x80";
  std::string emoji_expected;
  for (int i = 0; i < 300; ++i) emoji_expected += "\xF0\x9F\x98\x80";
  const Row rows[] = {
      {"  first phrase\n\tsecond phrase  ", "first phrase second phrase"},
      {std::string(301, 'a'), a300},
      {a299 + " bcd", a299},
      {" \t\r\n\x01\x7f", std::nullopt},
      {"", std::nullopt},
      {"a\x07" "b", "a b"},
      {"no\xC2\xA0" "break\xE3\x80\x80" "ideographic", "no break ideographic"},
      {"c1\xC2\x85" "control", "c1 control"},
      {emoji300, emoji_expected},
  };
  for (const Row& r : rows) {
    auto detail = ModelNotFoundDetail::create(r.input);
    auto hook = HookBlockDetailV1::create(r.input);
    if (r.expected) {
      ASSERT_TRUE(detail) << r.input;
      EXPECT_EQ(detail->as_str(), *r.expected);
      ASSERT_TRUE(hook);
      EXPECT_EQ(hook->as_str(), *r.expected);
    } else {
      EXPECT_FALSE(detail) << r.input;
      EXPECT_FALSE(hook) << r.input;
    }
  }
  EXPECT_FALSE(ModelNotFoundDetail::from_message(std::nullopt));
  EXPECT_FALSE(ModelNotFoundDetail::from_message(std::string()));
  EXPECT_EQ(ModelNotFoundDetail::from_message(std::string(" x "))->as_str(), "x");
}

TEST(DetailText, ReadingRenormalizesStoredText) {
  std::string stored = "\"" + std::string(310, 'z') + "\\nmore\"";
  auto d = rl::from_json<ModelNotFoundDetail>(stored);
  EXPECT_EQ(d.as_str(), std::string(300, 'z'));
  auto empty = rl::try_from_json<ModelNotFoundDetail>("\"\\n\\t \"");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "model not found detail must not be empty");
  EXPECT_EQ(rl::to_json(*ModelNotFoundDetail::create("x  y")), "\"x y\"");
}

TEST(MetadataSchema, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<ProviderUpstreamErrorMetadata>(), &rl::ops_of<PreModelTurnBlockV1>()};
  boost::json::value doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"ProviderUpstreamErrorMetadata", "ProviderErrorPhase", "CompactionFailureMetadata",
                           "FailureReason", "ContextCapacityMetadata", "PreModelTurnBlockV1", "HookBlockDetailV1"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  const auto& capacity = schemas.at("ContextCapacityMetadata").as_object();
  EXPECT_EQ(boost::json::serialize(capacity.at("required")),
            R"(["estimated_input_tokens","effective_input_limit_tokens"])");
  EXPECT_EQ(capacity.at("description").as_string().size(), 157u);
  const auto& budget = capacity.at("properties").at("capacity_recovery_budget").as_object();
  EXPECT_EQ(boost::json::serialize(budget.at("type")), R"(["integer","null"])");
  EXPECT_EQ(budget.at("format"), "int32");
  EXPECT_EQ(budget.at("minimum"), 0);
  EXPECT_TRUE(std::string_view(budget.at("description").as_string()).starts_with("OW-1952: the total per-turn"));
  EXPECT_EQ(schemas.at("CompactionFailureMetadata").at("description").as_string().size(), 107u);
  const auto& upstream = schemas.at("ProviderUpstreamErrorMetadata").as_object();
  EXPECT_EQ(upstream.at("properties").at("capacity").at("oneOf").at(1).at("description").as_string().size(), 268u);

  auto json_schema = rl::json_schema_document(rl::ops_of<PreModelTurnBlockV1>());
  EXPECT_EQ(boost::json::serialize(json_schema.at("properties").at("detail")), R"({"type":["string","null"]})");
  EXPECT_FALSE(json_schema.as_object().contains("$defs"));
}

}  // namespace
}  // namespace ow::core
