#include "core/content/content_block.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/content/block_delta.hpp"

namespace ow::core::content_block_test {
namespace {

template <class T>
std::string round_trip(std::string_view text) {
  auto v = rl::try_from_json<T>(text);
  if (!v) return "ERROR " + v.error().message;
  return rl::to_json(*v);
}

template <class T>
std::string read_error(std::string_view text) {
  auto v = rl::try_from_json<T>(text);
  if (v) return "read fine";
  return v.error().message;
}

rl::Json parse(std::string_view text) {
  auto tree = rl::parse_json_text(text);
  EXPECT_TRUE(tree.has_value()) << text;
  return rl::dom_from_node(tree->root());
}

struct Case {
  const char* input;
  const char* expected;   // written back, or the error message
};

TEST(ContentBlock, ReadsAndWritesEveryKind) {
  const Case cases[] = {
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","presentation":"literal"})", R"({"type":"text","text":"hi","presentation":"literal"})"},
      {R"({"type":"text","text":"hi","presentation":null})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","signature":"s"})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"tool_use","id":"t1","name":"read","input":{"z":1,"a":[true,null],"m":{"y":2,"b":3}}})",
       R"({"type":"tool_use","id":"t1","name":"read","input":{"z":1,"a":[true,null],"m":{"y":2,"b":3}}})"},
      {R"({"type":"tool_use","id":"t1","name":"read","input":null,"provider_metadata":null})",
       R"({"type":"tool_use","id":"t1","name":"read","input":null})"},
      {R"({"type":"tool_use","id":"t1","name":"read","input":"x","provider_metadata":{}})",
       R"({"type":"tool_use","id":"t1","name":"read","input":"x","provider_metadata":{}})"},
      {R"({"type":"thinking","text":"hmm","signature":""})", R"({"type":"thinking","text":"hmm","signature":""})"},
      {R"({"type":"redacted_thinking","data":"xx"})", R"({"type":"redacted_thinking","data":"xx"})"},
      {R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc","summary":""})",
       R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc"})"},
      {R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc"})",
       R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc"})"},
      {R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc","summary":"sum"})",
       R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"enc","summary":"sum"})"},
      {R"({"type":"copilot_reasoning_v1","record":{}})", R"({"type":"copilot_reasoning_v1","record":{}})"},
      {R"({"type":"copilot_reasoning_v1","record":{"reasoning_text":"r","payload":{"evidence":{"b":1,"a":2},"provider_id":"p","kind":"provider_tagged"}}})",
       R"({"type":"copilot_reasoning_v1","record":{"payload":{"kind":"provider_tagged","provider_id":"p","evidence":{"b":1,"a":2}},"reasoning_text":"r"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentBlock>(c.input), c.expected) << c.input;
}

TEST(ContentBlock, RefusesMalformedBlocks) {
  const Case cases[] = {
      {R"({"text":"hi"})", "missing field `type`"},
      {R"({"type":"image","data":"x"})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`, "
       "`open_ai_reasoning_opaque`, `copilot_reasoning_v1`"},
      {R"({"type":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`, "
       "`open_ai_reasoning_opaque`, `copilot_reasoning_v1`"},
      {R"({"type":"tool_use"})", "missing field `id`"},
      {R"({"type":"tool_use","id":"a","name":"n"})", "missing field `input`"},
      {R"({"type":"thinking","x":1})", "missing field `text`"},
      {R"({"type":"thinking","text":"t"})", "missing field `signature`"},
      {R"({"type":"open_ai_reasoning_opaque"})", "missing field `id`"},
      {R"({"type":"open_ai_reasoning_opaque","id":"rs"})", "missing field `data`"},
      {R"({"type":"text","type":"text","text":"x"})", "duplicate field `type`"},
      {R"({"type":"text","text":"x","text":"y"})", "duplicate field `text`"},
      {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"text","text":"x","presentation":"bold"})", "unknown variant `bold`, expected `literal`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
      {R"({"type":"copilot_reasoning_v1","record":{"reasoning_text":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"copilot_reasoning_v1","record":{"extra":1}})",
       "unknown field `extra`, expected `payload` or `reasoning_text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ContentBlock>(c.input), c.expected) << c.input;
}

TEST(ContentBlockKind, ReadsAndWritesEveryKind) {
  const Case cases[] = {
      {R"({"type":"text","text":"ignored"})", R"({"type":"text"})"},
      {R"({"type":"thinking","extra":1})", R"({"type":"thinking"})"},
      {R"({"type":"redacted_thinking"})", R"({"type":"redacted_thinking"})"},
      {R"({"type":"open_ai_reasoning_opaque"})", R"({"type":"open_ai_reasoning_opaque"})"},
      {R"({"type":"copilot_reasoning_v1"})", R"({"type":"copilot_reasoning_v1"})"},
      {R"({"name":"n","type":"tool_use","id":"i","provider_metadata":null})", R"({"type":"tool_use","id":"i","name":"n"})"},
      {R"({"type":"tool_use","id":"i","name":"n","provider_metadata":{"k":"v"}})",
       R"({"type":"tool_use","id":"i","name":"n","provider_metadata":{"k":"v"}})"},
      {R"({"type":"tool_use","id":"i"})", "ERROR missing field `name`"},
      {R"({"type":"signature_delta"})",
       "ERROR unknown variant `signature_delta`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`, "
       "`open_ai_reasoning_opaque`, `copilot_reasoning_v1`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ContentBlockKind>(c.input), c.expected) << c.input;
}

TEST(ContentBlock, CoerceToolInputKeepsObjectsOnly) {
  EXPECT_EQ(rl::to_json(ContentBlock{ContentBlock::ToolUse{"i", "n", coerce_tool_use_input_to_object(parse(R"({"b":1,"a":2})")), {}}}),
            R"({"type":"tool_use","id":"i","name":"n","input":{"b":1,"a":2}})");
  for (const char* other : {R"("{\"a\":1}")", "[1]", "3", "true", "null"}) {
    rl::Json out = coerce_tool_use_input_to_object(parse(other));
    EXPECT_TRUE(out.is_object() && out.as_object().empty()) << other;
  }
}

TEST(CopilotReasoning, PayloadReadingIsStrict) {
  const Case cases[] = {
      {R"({"kind":"session_bound","data":"abc"})", R"({"kind":"session_bound","data":"abc"})"},
      {R"({"evidence":null,"kind":"unattributed"})", R"({"kind":"unattributed","evidence":null})"},
      {R"({"kind":"provider_tagged","provider_id":" ","evidence":[1]})",
       R"({"kind":"provider_tagged","provider_id":" ","evidence":[1]})"},
      {R"({"kind":"provider_tagged","provider_id":"","evidence":1})", "ERROR copilot reasoning provider id is empty"},
      {R"({"kind":"provider_tagged","provider_id":5,"evidence":1})", "ERROR invalid type: integer `5`, expected a string"},
      {R"({"kind":"provider_tagged"})", "ERROR missing field `provider_id`"},
      {R"({"kind":"unattributed"})", "ERROR missing field `evidence`"},
      {R"({"kind":"session_bound","data":"a","more":1})", "ERROR unknown field `more`, expected `data`"},
      {R"({"type":"session_bound","data":"a"})", "ERROR missing field `kind`"},
      {R"({"data":"a"})", "ERROR missing field `kind`"},
      {R"({"kind":"bound"})",
       "ERROR unknown variant `bound`, expected one of `session_bound`, `provider_tagged`, `unattributed`"},
      {R"({"kind":"unattributed","kind":"unattributed","evidence":1})", "ERROR duplicate field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<CopilotReasoningPayloadV1>(c.input), c.expected) << c.input;
}

TEST(CopilotReasoning, TaggedChoosesTheFormFromTheName) {
  auto ev = parse(R"({"x":1})");
  EXPECT_EQ(rl::to_json(CopilotReasoningPayloadV1::tagged(std::nullopt, ev)), R"({"kind":"unattributed","evidence":{"x":1}})");
  EXPECT_EQ(rl::to_json(CopilotReasoningPayloadV1::tagged("", ev)), R"({"kind":"unattributed","evidence":{"x":1}})");
  EXPECT_EQ(rl::to_json(CopilotReasoningPayloadV1::tagged("gh", ev)),
            R"({"kind":"provider_tagged","provider_id":"gh","evidence":{"x":1}})");
  EXPECT_FALSE(CopilotReasoningProviderIdV1::make("").has_value());
  EXPECT_EQ(CopilotReasoningProviderIdV1::make(" ")->as_str(), " ");
}

TEST(CopilotReasoning, OpaqueLengthCountsCompactBytes) {
  using P = CopilotReasoningPayloadV1;
  EXPECT_EQ((P{P::SessionBound{"h\xc3\xa9llo"}}).opaque_len(), 6u);
  EXPECT_EQ((P{P::Unattributed{parse("{\n  \"a\": [1, 2],\n  \"b\": \"x\"\n}")}}).opaque_len(), std::string(R"({"a":[1,2],"b":"x"})").size());
  EXPECT_EQ((P{P::Unattributed{parse("null")}}).opaque_len(), 4u);
  EXPECT_EQ((P{P::Unattributed{parse(R"("ab")")}}).opaque_len(), 4u);
  EXPECT_EQ((P{P::SessionBound{"secret"}}).debug_string(), "SessionBound { data_bytes: 6 }");
  EXPECT_EQ(P::tagged("gh", parse("[1]")).debug_string(),
            "ProviderTagged { provider_id: CopilotReasoningProviderIdV1(\"gh\"), evidence_bytes: 3 }");
  EXPECT_EQ((P{P::Unattributed{parse("{}")}}).debug_string(), "Unattributed { evidence_bytes: 2 }");
}

TEST(CopilotReasoning, StrippingEvidenceKeepsEverythingElse) {
  using P = CopilotReasoningPayloadV1;
  std::vector<ContentBlock> blocks{
      {ContentBlock::Text{"a", std::nullopt}},
      {ContentBlock::CopilotReasoning{{P{P::SessionBound{"opaque"}}, "because"}}},
      {ContentBlock::Thinking{"t", "sig"}},
      {ContentBlock::CopilotReasoning{{P{P::SessionBound{"opaque"}}, ""}}},
  };
  auto stripped = without_copilot_reasoning_evidence(blocks);
  ASSERT_EQ(stripped.size(), 4u);
  EXPECT_EQ(stripped[0], blocks[0]);
  EXPECT_EQ(rl::to_json(stripped[1]), R"({"type":"copilot_reasoning_v1","record":{"reasoning_text":"because"}})");
  EXPECT_EQ(stripped[2], blocks[2]);
  EXPECT_EQ(rl::to_json(stripped[3]), R"({"type":"copilot_reasoning_v1","record":{}})");
  EXPECT_TRUE(std::get<ContentBlock::CopilotReasoning>(blocks[1].value).record.payload.has_value());
}

// ---- deltas ----------------------------------------------------------------------------------

TEST(BlockDeltaPayload, ReadsAndWritesEveryKind) {
  const Case cases[] = {
      {R"({"type":"text","text":""})", R"({"type":"text","text":""})"},
      {R"({"text":"a","extra":1,"type":"thinking"})", R"({"type":"thinking","text":"a"})"},
      {R"({"type":"tool_use_input","partial_json":"{\"pa"})", R"({"type":"tool_use_input","partial_json":"{\"pa"})"},
      {R"({"type":"signature_delta","signature":"S"})", R"({"type":"signature_delta","signature":"S"})"},
      {R"({"type":"redacted_thinking","data":"d"})", R"({"type":"redacted_thinking","data":"d"})"},
      {R"({"type":"open_ai_reasoning_opaque","data":"d","id":"rs_1"})", R"({"type":"open_ai_reasoning_opaque","id":"rs_1","data":"d"})"},
      {R"({"type":"open_ai_reasoning_summary","text":"s"})", R"({"type":"open_ai_reasoning_summary","text":"s"})"},
      {R"({"type":"copilot_reasoning_evidence_v1","payload":{"kind":"session_bound","data":"x"}})",
       R"({"type":"copilot_reasoning_evidence_v1","payload":{"kind":"session_bound","data":"x"}})"},
      {R"({"type":"copilot_reasoning_text_v1","text":"t"})", R"({"type":"copilot_reasoning_text_v1","text":"t"})"},
      {R"({"type":"tool_use","partial_json":"{}"})",
       "ERROR unknown variant `tool_use`, expected one of `text`, `tool_use_input`, `thinking`, `signature_delta`, "
       "`redacted_thinking`, `open_ai_reasoning_opaque`, `open_ai_reasoning_summary`, "
       "`copilot_reasoning_evidence_v1`, `copilot_reasoning_text_v1`"},
      {R"({"type":"open_ai_reasoning_opaque","data":"d"})", "ERROR missing field `id`"},
      {R"({"type":"open_ai_reasoning_opaque"})", "ERROR missing field `id`"},
      {R"({"type":"copilot_reasoning_evidence_v1","payload":{"kind":"unattributed","evidence":1,"x":2}})",
       "ERROR unknown field `x`, expected `evidence`"},
      {R"({"type":"text"})", "ERROR missing field `text`"},
      {R"({"type":"text","text":[]})", "ERROR invalid type: sequence, expected a string"},
      {R"([])", "ERROR missing field `type`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<BlockDeltaPayload>(c.input), c.expected) << c.input;
}

// Reads a JSON array of deltas and feeds them to an accumulator for `kind`.
ContentBlock assemble(std::string_view kind, std::string_view deltas, rl::Json tool_input = {}) {
  BlockAccumulator acc(rl::from_json<ContentBlockKind>(kind));
  for (const auto& d : rl::from_json<std::vector<BlockDeltaPayload>>(deltas)) acc.apply(d);
  return acc.finish(std::move(tool_input));
}

TEST(BlockAccumulator, AssemblesBlocksFromSplitDeltas) {
  struct Row {
    const char* kind;
    const char* deltas;
    const char* block;
  };
  const Row rows[] = {
      {R"({"type":"text"})",
       R"([{"type":"text","text":"Hel"},{"type":"text","text":""},{"type":"text","text":"lo, w"},
           {"type":"thinking","text":"IGNORED"},{"type":"text","text":"\u00e9rld"},{"type":"text","text":"!"}])",
       "{\"type\":\"text\",\"text\":\"Hello, w\xc3\xa9rld!\"}"},
      {R"({"type":"thinking"})",
       R"([{"type":"thinking","text":"A"},{"type":"signature_delta","signature":"S1"},
           {"type":"thinking","text":"B"},{"type":"signature_delta","signature":"S2"},{"type":"text","text":"no"}])",
       R"({"type":"thinking","text":"AB","signature":"S2"})"},
      {R"({"type":"thinking"})", R"([{"type":"thinking","text":"only"},{"type":"thinking","text":" text"}])",
       R"({"type":"thinking","text":"only text","signature":""})"},
      {R"({"type":"redacted_thinking"})",
       R"([{"type":"redacted_thinking","data":"ab"},{"type":"redacted_thinking","data":"cd"},{"type":"redacted_thinking","data":"=="}])",
       R"({"type":"redacted_thinking","data":"abcd=="})"},
      {R"({"type":"open_ai_reasoning_opaque"})",
       R"([{"type":"open_ai_reasoning_opaque","id":"R1","data":"D1"},{"type":"open_ai_reasoning_summary","text":"S"},
           {"type":"open_ai_reasoning_opaque","id":"R2","data":"D2"},{"type":"open_ai_reasoning_summary","text":"T"}])",
       R"({"type":"open_ai_reasoning_opaque","id":"R1","data":"D1D2","summary":"ST"})"},
      {R"({"type":"open_ai_reasoning_opaque"})", R"([])", R"({"type":"open_ai_reasoning_opaque","id":"","data":""})"},
      {R"({"type":"copilot_reasoning_v1"})",
       R"([{"type":"copilot_reasoning_text_v1","text":"X"},
           {"type":"copilot_reasoning_evidence_v1","payload":{"kind":"session_bound","data":"e1"}},
           {"type":"copilot_reasoning_text_v1","text":"Y"},
           {"type":"copilot_reasoning_evidence_v1","payload":{"kind":"unattributed","evidence":{"n":2}}}])",
       R"({"type":"copilot_reasoning_v1","record":{"payload":{"kind":"unattributed","evidence":{"n":2}},"reasoning_text":"XY"}})"},
      {R"({"type":"copilot_reasoning_v1"})", R"([{"type":"copilot_reasoning_text_v1","text":"Z"}])",
       R"({"type":"copilot_reasoning_v1","record":{"reasoning_text":"Z"}})"},
      {R"({"type":"text"})", R"([])", R"({"type":"text","text":""})"},
  };
  for (const auto& r : rows) EXPECT_EQ(rl::to_json(assemble(r.kind, r.deltas)), r.block) << r.deltas;
}

TEST(BlockAccumulator, ToolInputSplitAcrossDeltasParsesWithMemberOrder) {
  BlockAccumulator acc(rl::from_json<ContentBlockKind>(R"({"type":"tool_use","id":"call_1","name":"edit"})"));
  const char* pieces[] = {"{\"pa", "th\": \"src/a.c", "pp\", \"z\":", " [1, {\"k\"", ": \"v\\u00e9\"}]", ", \"a\": true}"};
  for (const char* p : pieces) acc.apply({BlockDeltaPayload::ToolUseInput{p}});
  acc.apply({BlockDeltaPayload::Text{"ignored"}});
  EXPECT_EQ(acc.tool_input_text(), R"({"path": "src/a.cpp", "z": [1, {"k": "v\u00e9"}], "a": true})");
  ContentBlock block = acc.finish(coerce_tool_use_input_to_object(parse(acc.tool_input_text())));
  EXPECT_EQ(rl::to_json(block),
            "{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"edit\",\"input\":{\"path\":\"src/a.cpp\",\"z\":[1,{\"k\":\"v\xc3\xa9\"}],\"a\":true}}");

  BlockAccumulator empty(rl::from_json<ContentBlockKind>(R"({"type":"tool_use","id":"c","name":"n","provider_metadata":{"m":1}})"));
  EXPECT_EQ(empty.tool_input_text(), "");
  EXPECT_EQ(rl::to_json(empty.finish(coerce_tool_use_input_to_object(nullptr))),
            R"({"type":"tool_use","id":"c","name":"n","input":{},"provider_metadata":{"m":1}})");
}

// ---- schemas -------------------------------------------------------------------------------

TEST(ContentSchemas, OpenApiShapes) {
  const rl::TypeOps* roots[] = {&rl::ops_of<ContentBlock>(), &rl::ops_of<BlockDeltaPayload>()};
  auto doc = rl::openapi_components(roots).as_object().at("schemas").as_object();
  EXPECT_EQ(rl::schema_text(doc.at("TextPresentation"), false), R"({"type":"string","enum":["literal"]})");
  EXPECT_EQ(rl::schema_text(doc.at("CopilotReasoningProviderIdV1"), false), R"({"type":"string","pattern":".+"})");
  const auto& text_alt = doc.at("ContentBlock").at("oneOf").at(0);
  EXPECT_EQ(rl::schema_text(text_alt, false),
            R"({"type":"object","required":["text","type"],"properties":{"presentation":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/TextPresentation"}]},"text":{"type":"string"},"type":{"type":"string","enum":["text"]}}})");
  const auto& tool_alt = doc.at("ContentBlock").at("oneOf").at(1);
  EXPECT_EQ(rl::schema_text(tool_alt.at("required"), false), R"(["id","name","input","type"])");
  EXPECT_EQ(rl::schema_text(tool_alt.at("properties").at("input"), false), "{}");
  EXPECT_EQ(doc.at("BlockDeltaPayload").at("oneOf").as_array().size(), 9u);
  EXPECT_EQ(rl::schema_text(doc.at("CopilotReasoningV1"), false),
            R"({"type":"object","properties":{"payload":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/CopilotReasoningPayloadV1"}]},"reasoning_text":{"type":"string"}},"additionalProperties":false})");
}

}  // namespace
}  // namespace ow::core::content_block_test
