#include "core/state/public_history.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core::public_history_test {
namespace {

constexpr const char* kArtifact = "AAAAAAAAAAAAAAAAAAAAAA";   // 16 zero bytes
constexpr const char* kLineage = "AQEBAQEBAQEBAQEBAQEBAQ";
constexpr const char* kPrompt = "0190b3a5-0000-7000-8000-000000000001";

std::string sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {{"$A", kArtifact}, {"$L", kLineage}, {"$P", kPrompt}};
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

template <class T>
std::string round_trip(const std::string& in) {
  auto v = rl::try_from_json<T>(sub(in));
  if (!v) return "error: " + v.error().message;
  return rl::to_json(*v);
}

struct Row {
  const char* in;
  const char* out;   // "error: ..." for a failed read; "=" for the input unchanged
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::string expected = std::string(r.out) == "=" ? sub(r.in) : sub(r.out);
    EXPECT_EQ(round_trip<T>(r.in), expected) << r.in;
  }
}

TEST(PublicBlock, ReadAndWriteForms) {
  check_rows<PublicBlockV1>({
      {R"({"type":"text","text":{"text":"hi","truncated":false}})", "="},
      {R"({"text":{"truncated":false,"text":"hi"},"presentation":"literal","type":"text"})",
       R"({"type":"text","text":{"text":"hi","truncated":false},"presentation":"literal"})"},
      {R"({"type":"text","text":{"text":"hi","truncated":false},"presentation":null,"extra":[1]})",
       R"({"type":"text","text":{"text":"hi","truncated":false}})"},
      {R"({"type":"thinking","text":{"text":"hmm","truncated":false}})", "="},
      {R"({"type":"tool_result","tool_use_id":"t1","content":[]})", "="},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":false,"content":[]})", "="},
      {R"({"type":"tool_result","tool_use_id":"t1","is_error":null,"content":[]})",
       R"({"type":"tool_result","tool_use_id":"t1","content":[]})"},
      {R"({"type":"tool_result","content":[{"type":"text","text":{"text":"o","truncated":false}},)"
       R"({"type":"image","attachment":{"media_type":"image/png","byte_length":3,"availability":"unavailable_legacy"}}],)"
       R"("tool_use_id":"t1","is_error":true})",
       R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":{"text":"o","truncated":false}},)"
       R"({"type":"image","attachment":{"media_type":"image/png","byte_length":3,"availability":"unavailable_legacy"}}]})"},
      {R"({"input":{"value":{"truncated":true},"truncated":true,"handle":{"availability":"available","artifact_id":"$A",)"
       R"("byte_length":9000,"media_type":"application/json"}},"name":"bash","id":"u1","type":"tool_use"})",
       R"({"type":"tool_use","id":"u1","name":"bash","input":{"value":{"truncated":true},"truncated":true,)"
       R"("handle":{"media_type":"application/json","byte_length":9000,"availability":"available","artifact_id":"$A"}}})"},
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4,"text_fallback":"a cat",)"
       R"("availability":"available","artifact_id":"$A"}})", "="},
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4,"text_fallback":null,)"
       R"("availability":"unavailable_legacy","artifact_id":"$A"}})",
       R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4,"availability":"unavailable_legacy"}})"},
      // errors
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4,"availability":"available"}})",
       "error: missing field `artifact_id`"},
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4,"availability":"maybe"}})",
       "error: unknown variant `maybe`, expected `available` or `unavailable_legacy`"},
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":4}})",
       "error: missing field `availability`"},
      {R"({"type":"image","attachment":{"media_type":"image/png","byte_length":-1,"availability":"unavailable_legacy"}})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"video","text":{"text":"","truncated":false}})",
       "error: unknown variant `video`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, `image`"},
      {R"({"text":{"text":"","truncated":false}})", "error: missing field `type`"},
      {R"({"type":"tool_use","id":"u1","name":"bash"})", "error: missing field `input`"},
      {R"({"type":"tool_result","tool_use_id":"t1"})", "error: missing field `content`"},
      {R"({"type":"text","text":{"text":"a","truncated":false},"presentation":"bold"})",
       "error: unknown variant `bold`, expected `literal`"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":"no","content":[]})",
       "error: invalid type: string \"no\", expected a boolean"},
      {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"audio"}]})",
       "error: unknown variant `audio`, expected `text` or `image`"},
      {R"("text")", "error: invalid type: string \"text\", expected internally tagged enum PublicBlockV1"},
      {R"({"type":"tool_use","id":"u1","id":"u2","name":"n","input":{"value":1,"truncated":false}})",
       "error: duplicate field `id`"},
      {R"({"type":"tool_use","id":"u1","name":"n","input":7})",
       "error: invalid type: integer `7`, expected struct PublicBoundedJsonV1"},
  });
}

TEST(PublicBoundedRecords, ReadAndWriteForms) {
  check_rows<PublicBoundedTextV1>({
      {R"({"text":"","truncated":false})", "="},
      {R"({"truncated":true,"text":"abc"})", R"({"text":"abc","truncated":true})"},   // not corrected
      {R"({"text":"a","truncated":false,"handle":null})", R"({"text":"a","truncated":false})"},
      {R"({"text":"a"})", "error: missing field `truncated`"},
      {R"({"text":"a","truncated":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"text":"a","truncated":false,"text":"b"})", "error: duplicate field `text`"},
      {R"([])", "error: invalid length 0, expected struct PublicBoundedTextV1 with 3 elements"},
  });
  check_rows<PublicBoundedJsonV1>({
      {R"({"value":null,"truncated":false})", "="},
      {R"({"truncated":true,"value":{"truncated":true}})", R"({"value":{"truncated":true},"truncated":true})"},
      {R"({"truncated":false})", "error: missing field `value`"},
      {R"("x")", "error: invalid type: string \"x\", expected struct PublicBoundedJsonV1"},
  });
  check_rows<PublicAttributionV1>({
      {R"({"provenance":"historical_unknown","secret_coverage":"historical_unknown"})", "="},
      {R"({"secret_coverage":"current_inventory","model":"m","facet":null,"provenance":"captured"})",
       R"({"model":"m","provenance":"captured","secret_coverage":"current_inventory"})"},
      {R"({"facet":"code","provenance":"Captured","secret_coverage":"current_inventory"})",
       "error: unknown variant `Captured`, expected `captured` or `historical_unknown`"},
      {R"({"provenance":"captured"})", "error: missing field `secret_coverage`"},
  });

  EXPECT_TRUE(bounded_text_is_empty(PublicBoundedTextV1{}));
  EXPECT_FALSE(bounded_text_is_empty(PublicBoundedTextV1{"", true, std::nullopt}));
  EXPECT_FALSE(bounded_text_is_empty(PublicBoundedTextV1{" ", false, std::nullopt}));
}

TEST(PublicHistoryBody, UnknownKindsAndBrokenKnownKindsRoundTripUnchanged) {
  const std::vector<Row> rows = {
      {R"({"type":"future_kind","z":1,"a":{"y":[1,2.5,"s"],"b":null}})", "="},
      {R"({"from":"code","type":"facet_switch"})", "="},   // `to` missing: kept, not completed
      {R"("just text")", "="},
      {R"(42)", "="},
      {R"(18446744073709551615)", "="},
      {R"(-9223372036854775808)", "="},
      {R"([1,{"type":"compaction"}])", "="},
      {R"(null)", "="},
      {R"({"type":"future","a":1,"b":2,"a":3})", R"({"type":"future","a":3,"b":2})"},
      // known kinds: tag anywhere, extra members dropped, defaults filled
      {R"({"summary":{"text":"s","truncated":false},"extra":true,"type":"compaction"})",
       R"({"type":"compaction","summary":{"text":"s","truncated":false}})"},
      {R"({"type":"local_command","command":"ls","stdout":{"text":"","truncated":false}})",
       R"({"type":"local_command","command":"ls"})"},
      {R"({"type":"local_command","command":"ls","exit_code":-2,"stderr":{"text":"","truncated":true}})",
       R"({"type":"local_command","command":"ls","exit_code":-2,"stderr":{"text":"","truncated":true}})"},
      {R"({"type":"user_message","content":{"text":"hi","truncated":false}})",
       R"({"type":"user_message","content":{"text":"hi","truncated":false},"attachments":[]})"},
      {R"({"type":"model_switch","to_model":"b","from_effort":null})", R"({"type":"model_switch","to_model":"b"})"},
      {R"({"type":"mcp_server_switch","server_name":"s","enabled":true,"action_seq":18446744073709551615})", "="},
      {R"({"type":"classifier_decision","tool_name":"bash","outcome":"deny","risk_level":"high","permissiveness":"low",)"
       R"("explanation":"e"})", "="},
  };
  for (const Row& r : rows) {
    auto body = rl::try_from_json<PublicHistoryBody>(r.in);
    ASSERT_TRUE(body) << r.in << ": " << body.error().message;
    EXPECT_EQ(rl::to_json(*body), std::string(r.out) == "=" ? r.in : r.out) << r.in;
  }

  auto unknown = rl::from_json<PublicHistoryBody>(R"({"from":"code","type":"facet_switch"})");
  EXPECT_FALSE(unknown.value.is_known());
  auto known = rl::from_json<PublicHistoryBody>(R"({"to":"plan","from":"code","type":"facet_switch"})");
  ASSERT_TRUE(known.value.is_known());
  EXPECT_EQ(*known.value.known(), (PublicHistoryBodyV1{public_body::FacetSwitch{"code", "plan"}}));

  auto broken = rl::try_from_json<PublicHistoryBody>(R"({"type":"compaction",)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "EOF while parsing a value at line 1 column 21");
}

TEST(PublicHistoryItem, ReadAndWriteForms) {
  const std::string attribution = R"("attribution":{"provenance":"captured","secret_coverage":"current_inventory"})";
  const std::string body = R"("body":{"type":"session_lifecycle","kind":"created"})";
  check_rows<PublicHistoryItemV1>({
      {(R"({"raw_index":0,"lineage":"$L",)" + attribution + "," + body + "}").c_str(), "="},
      {(R"({)" + body + R"(,"prompt_id":null,"emitted_at":null,"lineage":"$L","raw_index":18446744073709551615,)" +
        attribution + ",\"unknown\":1}")
           .c_str(),
       (R"({"raw_index":18446744073709551615,"lineage":"$L",)" + attribution + "," + body + "}").c_str()},
      {(R"({"raw_index":3,"lineage":"$L","prompt_id":"$P","emitted_at":"2026-01-02T03:04:05.5+01:00",)" + attribution +
        R"(,"body":{"type":"later","x":[]}})")
           .c_str(),
       (R"({"raw_index":3,"lineage":"$L","prompt_id":"$P","emitted_at":"2026-01-02T02:04:05.500Z",)" + attribution +
        R"(,"body":{"type":"later","x":[]}})")
           .c_str()},
      {(R"({"raw_index":0,"lineage":"$L",)" + attribution + R"(,"body":null})").c_str(), "="},
      {(R"({"raw_index":0,"lineage":"$L",)" + attribution + "}").c_str(), "error: missing field `body`"},
      {(R"({"raw_index":0,"raw_index":1,"lineage":"$L",)" + attribution + "," + body + "}").c_str(),
       "error: duplicate field `raw_index`"},
      {(R"({"raw_index":0,"lineage":"short",)" + attribution + "," + body + "}").c_str(),
       "error: invalid opaque identifier (length 5)"},
      {(R"({"raw_index":-1,"lineage":"$L",)" + attribution + "," + body + "}").c_str(),
       "error: invalid value: integer `-1`, expected u64"},
  });
}

TEST(PublicHistoryPage, WrittenForms) {
  PublicHistoryPageV1 page;
  page.checkpoint_id = SyncCheckpointId::parse(kLineage).value();
  page.expires_at = rl::Timestamp::from_unix_millis(1'700'000'000'123);
  page.total_items = 0;
  EXPECT_EQ(rl::to_json(page), sub(R"({"checkpoint_id":"$L","expires_at":"2023-11-14T22:13:20.123Z","items":[],)"
                                   R"("total_items":0,"truncated":false})"));

  PublicAttachmentChunkV1 chunk{PublicArtifactId::parse(kArtifact).value(), "image/png", 18446744073709551615ULL,
                                8192, "AAE="};
  EXPECT_EQ(rl::to_json(chunk), sub(R"({"artifact_id":"$A","media_type":"image/png",)"
                                    R"("total_length":18446744073709551615,"offset":8192,"data_base64":"AAE="})"));
}

std::string component(const boost::json::value& doc, std::string_view name) {
  const auto* c = doc.at("schemas").as_object().if_contains(name);
  return c ? rl::schema_text(*c, false) : "<none>";
}

TEST(PublicHistorySchemas, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<PublicHistoryPageV1>(), &rl::ops_of<PublicAttachmentChunkV1>(),
                                &rl::ops_of<PublicBlockV1>()};
  auto doc = rl::openapi_components(roots);
  std::vector<std::string> names;
  for (const auto& kv : doc.at("schemas").as_object()) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"OpaqueClientToken", "PromptId", "PublicArtifactId",
                                             "PublicAttachmentAvailabilityV1", "PublicAttachmentChunkV1",
                                             "PublicAttachmentV1", "PublicAttributionProvenanceV1",
                                             "PublicAttributionV1", "PublicBlockV1", "PublicBoundedJsonV1",
                                             "PublicBoundedTextV1", "PublicHistoryBody", "PublicHistoryItemV1",
                                             "PublicHistoryPageV1", "PublicSecretCoverageV1",
                                             "PublicToolResultContentV1", "SyncCheckpointId", "SyncLineageId",
                                             "TextPresentation"}));
  EXPECT_EQ(component(doc, "PublicHistoryBody"),
            R"({"type":"object","description":"Known-or-unknown public history item body; future kinds round-trip losslessly."})");
  EXPECT_EQ(component(doc, "PublicSecretCoverageV1"),
            R"({"type":"string","description":"What secret-coverage assurance a record's public payload carries.",)"
            R"("enum":["current_inventory","historical_unknown"]})");
  EXPECT_EQ(component(doc, "PublicAttachmentAvailabilityV1"),
            R"({"oneOf":[{"type":"object","description":"Bytes are captured and retrievable via the attachments API, bound to\nthis session and checkpoint.",)"
            R"("required":["artifact_id","availability"],"properties":{"artifact_id":{"$ref":"#/components/schemas/PublicArtifactId","description":"Opaque artifact id."},)"
            R"("availability":{"type":"string","enum":["available"]}}},)"
            R"({"type":"object","description":"The record references an image whose bytes were never captured\n(legacy log without inline bytes). Metadata only.",)"
            R"("required":["availability"],"properties":{"availability":{"type":"string","enum":["unavailable_legacy"]}}}],)"
            R"("description":"Availability of a captured attachment."})");
  EXPECT_EQ(component(doc, "PublicAttachmentV1"),
            R"({"allOf":[{"$ref":"#/components/schemas/PublicAttachmentAvailabilityV1","description":"Availability and artifact binding."},)"
            R"({"type":"object","required":["media_type","byte_length"],"properties":{"byte_length":{"type":"integer","format":"int64","description":"Captured byte length.","minimum":0},)"
            R"("media_type":{"type":"string","description":"MIME type of the captured bytes."},)"
            R"("text_fallback":{"type":["string","null"],"description":"Optional text fallback for non-vision clients."}}}],)"
            R"("description":"A captured public attachment: image bytes or an oversized public payload."})");
  auto json_schema = rl::json_schema_document(rl::ops_of<PublicBlockV1>());
  EXPECT_EQ(rl::schema_text(json_schema.at("$defs").at("PublicAttachmentV1").at("allOf").at(0), false),
            R"({"$ref":"#/$defs/PublicAttachmentAvailabilityV1"})");
  EXPECT_EQ(component(doc, "PublicAttributionV1"),
            R"({"type":"object","description":"Per-record public attribution.","required":["provenance","secret_coverage"],)"
            R"("properties":{"facet":{"type":["string","null"],"description":"Facet active when the record was captured, when known."},)"
            R"("model":{"type":["string","null"],"description":"Resolved model active when the record was captured, when known."},)"
            R"("provenance":{"$ref":"#/components/schemas/PublicAttributionProvenanceV1","description":"Attribution provenance."},)"
            R"("secret_coverage":{"$ref":"#/components/schemas/PublicSecretCoverageV1","description":"Secret-coverage assurance."}}})");
}

}  // namespace
}  // namespace ow::core::public_history_test
