// Responses request bodies: member order and omissions, the history as input items, tools from
// the exposure plan, reasoning and forced tools, the instructions limit in characters, the
// prompt cache key, the retained messages of a native compaction, the warm body, the event
// records' strictness, and the request diagnostics.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/record/api.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/openai_responses/request.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers::openai_responses {
namespace {

using core::ContentBlock;
using core::Message;
using namespace providers::testing;

core::ToolDefinition tool(std::string name) { return {std::move(name), "does things", parse_json(R"({"type":"object"})"), true, {}}; }

std::string items_json(const std::vector<Message>& history) {
  boost::json::array out;
  for (const auto& item : lower_history_to_input_items(history)) out.push_back(rl::to_value(item));
  return boost::json::serialize(out);
}

std::string tools_json(const std::vector<OpenAiTool>& tools) {
  std::string out = "[";
  for (const auto& t : tools) out.append(out.size() > 1 ? "," : "").append(rl::to_json(t));
  return out + "]";
}

OpenAiRequest build(const TurnRequest& request, bool cache_key = true) {
  return *build_openai_request(request, std::nullopt, request.instructions, cache_key, {});
}

TEST(ResponsesRequest, MinimalAndFullBodies) {
  TurnRequest request = user_turn({"hi"});
  EXPECT_EQ(rl::to_json(build(request)),
            R"({"model":"m-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("stream":true,"store":false})");

  request.reasoning_effort = core::ReasoningEffort::from_wire("high");
  request.model.stop_sequences = {"END"};
  request.tool_choice = core::ToolChoice{core::ToolChoice::None{}};
  request.turn_identity = ProviderTurnIdentity{"sess", "thr", "conv", "ctx", {}, std::nullopt};
  lowering::LoweredRequestOptions options;
  options.service_tier = "flex";
  options.fail_fast = true;
  auto full = build_openai_request(request, 100, std::string("sys"), true, options);
  ASSERT_TRUE(full);
  const std::string key = *derive_prompt_cache_key(request.turn_identity);
  EXPECT_EQ(rl::to_json(*full),
            R"({"model":"m-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("stream":true,"max_output_tokens":100,"stop":["END"],"service_tier":"flex","fail_fast":true,)"
            R"("reasoning":{"effort":"high","summary":"auto"},"include":["reasoning.encrypted_content"],"store":false,)"
            R"("instructions":"sys","tool_choice":"none","prompt_cache_key":")" + key + R"("})");

  // A forced tool keeps the effort only and drops the service level.
  request.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"grep"}};
  auto forced = build_openai_request(request, std::nullopt, std::nullopt, false, options);
  ASSERT_TRUE(forced);
  EXPECT_EQ(rl::to_json(*forced),
            R"({"model":"m-1","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
            R"("stream":true,"stop":["END"],"reasoning":{"effort":"high"},"store":false,)"
            R"("tool_choice":{"type":"function","name":"grep"}})");
}

TEST(ResponsesRequest, InstructionsLimitCountsCharacters) {
  const TurnRequest request = user_turn({"hi"});
  struct Row {
    std::string text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {std::string(kInstructionsLimitChars, 'a'), true},
      {std::string(kInstructionsLimitChars + 1, 'a'), false},
      {[] {
         std::string s;
         for (std::uint64_t i = 0; i < kInstructionsLimitChars; ++i) s += "\u00e9";
         return s;
       }(),
       true},
  };
  for (const Row& row : rows) {
    auto built = build_openai_request(request, std::nullopt, row.text, false, {});
    EXPECT_EQ(built.has_value(), row.ok) << row.text.size();
    if (!built) {
      EXPECT_EQ(built.error(), (core::ProviderError{core::ProviderError::InstructionsTooLarge{kInstructionsLimitChars + 1,
                                                                                               kInstructionsLimitChars}}));
    }
  }
}

TEST(ResponsesRequest, PromptCacheKey) {
  EXPECT_EQ(derive_prompt_cache_key(std::nullopt), std::nullopt);
  EXPECT_EQ(derive_prompt_cache_key(ProviderTurnIdentity{"s", "t", "c", "  \t", {}, std::nullopt}), std::nullopt);
  const auto key = derive_prompt_cache_key(ProviderTurnIdentity{"s", "t", "c", "ctx", {}, std::nullopt});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, derive_prompt_cache_key(ProviderTurnIdentity{"s", "other", "x", "ctx", {}, std::nullopt}));
  EXPECT_NE(key, derive_prompt_cache_key(ProviderTurnIdentity{"s2", "t", "c", "ctx", {}, std::nullopt}));

  TurnRequest request = user_turn({"hi"});
  request.turn_identity = ProviderTurnIdentity{"s", "t", "c", "ctx", {}, std::nullopt};
  EXPECT_EQ(build(request, false).prompt_cache_key, std::nullopt);
  EXPECT_EQ(build_native_compaction_request(request)->first.prompt_cache_key, key);
}

TEST(ResponsesRequest, HistoryAsInputItems) {
  core::ToolResultContent::Image image{"image/png", rl::Bytes{{1, 2, 3}}, "a chart"};
  const auto result = [](std::string id, core::ToolResultContent content) {
    return core::ToolResult{std::move(id), std::move(content), std::nullopt, std::nullopt, std::nullopt};
  };
  struct Row {
    std::vector<Message> history;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {{user_message("  \n"), user_message(" go ")}, R"([{"type":"message","role":"user","content":[{"type":"input_text","text":" go "}]}])"},
      {{assistant_message({text_content("a"), ContentBlock{ContentBlock::ToolUse{"c1", "glob", parse_json(R"({"p":1})"), std::nullopt}},
                   ContentBlock{ContentBlock::Thinking{"hmm", ""}}, text_content("b")})},
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"glob","arguments":"{\"p\":1}"},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}]}])"},
      {{assistant_message({ContentBlock{ContentBlock::Thinking{"only", ""}},
                   ContentBlock{ContentBlock::OpenAiReasoningOpaque{"rs_1", "", "s"}}})},
       "[]"},
      {{assistant_message({ContentBlock{ContentBlock::OpenAiReasoningOpaque{"rs_1", "enc", "s"}}, text_content("x")})},
       R"([{"type":"reasoning","id":"rs_1","encrypted_content":"enc","summary":[]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]}])"},
      {{Message{Message::ToolResult{{result("a", core::ToolResultContent::text("out")),
                                     result("b", core::ToolResultContent::blocks({text_content("one")})),
                                     result("d", core::ToolResultContent::image(image))},
                                    {},
                                    {}}}},
       R"([{"type":"function_call_output","call_id":"a","output":"out"},)"
       R"({"type":"function_call_output","call_id":"b","output":"one"},)"
       R"({"type":"function_call_output","call_id":"d","output":[{"type":"input_text","text":"a chart"},)"
       R"({"type":"input_image","image_url":"data:image/png;base64,AQID","detail":"auto"}]}])"},
      {{Message{Message::ImageReference{"/p.png", "image/png", rl::Bytes{{255}}, 1, {}, {}}}},
       R"([{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,/w==","detail":"auto"}]}])"},
      {{Message{Message::LocalCommand{"ls", "a", "", 0, false, {}, {}}}}, "[]"},
  };
  for (const Row& row : rows) EXPECT_EQ(items_json(row.history), row.expected);

  // Several blocks are written whole as JSON text.
  const std::string many = items_json({Message{Message::ToolResult{
      {result("c", core::ToolResultContent::blocks({text_content("x"), text_content("y")}))}, {}, {}}}});
  EXPECT_EQ(many, R"([{"type":"function_call_output","call_id":"c","output":"[{\"type\":\"text\",\"text\":\"x\"},{\"type\":\"text\",\"text\":\"y\"}]"}])");
}

TEST(ResponsesRequest, RawItemsKeepTheirMembersTypeFirst) {
  EXPECT_EQ(rl::to_json(InputItem::raw(parse_json(R"({"id":"cmp","type":"compaction","encrypted_content":"e"})"))),
            R"({"type":"compaction","id":"cmp","encrypted_content":"e"})");
}

TEST(ResponsesRequest, ToolsFromThePlan) {
  const auto names = [](const TurnRequest& request) -> std::optional<std::string> {
    auto tools = responses_tools_from_plan(request);
    if (!tools) return std::nullopt;
    return tools_json(*tools);
  };
  TurnRequest request = user_turn({"x"});
  EXPECT_EQ(names(request), std::nullopt);
  request.tools = core::ToolExposurePlan{};
  request.tools->revealed = {tool("r")};
  request.tools->deferred_catalog = {{"c1", "one"}, {"c2", "two"}};
  EXPECT_EQ(names(request), std::nullopt);   // eager with no full schema: no key, not []
  request.tools->full_schema = {tool("f")};
  EXPECT_EQ(names(request),
            R"([{"type":"function","name":"f","description":"does things","parameters":{"type":"object"},"strict":false}])");
  request.tools->provider_capability_mode = core::ToolLoading::NativeDeferred;
  EXPECT_EQ(names(request),
            R"([{"type":"tool_search"},)"
            R"({"type":"function","name":"f","description":"does things","parameters":{"type":"object"},"strict":false},)"
            R"({"type":"function","name":"r","description":"does things","parameters":{"type":"object"},"strict":false},)"
            R"({"type":"function","name":"c1","description":"one","parameters":{"type":"object","properties":{}},"defer_loading":true,"strict":false},)"
            R"({"type":"function","name":"c2","description":"two","parameters":{"type":"object","properties":{}},"defer_loading":true,"strict":false}])");
  // The compaction body offers the same tools.
  EXPECT_EQ(tools_json(*build_native_compaction_request(request)->first.tools), *names(request));
  request.tools->deferred_catalog.clear();
  EXPECT_EQ(responses_tools_from_plan(request)->size(), 2u);   // no tool-search entry
  request.tools->provider_capability_mode = core::ToolLoading::NoTools;
  EXPECT_EQ(names(request), std::nullopt);
}

TEST(ResponsesRequest, RetainedMessagesOfANativeCompaction) {
  const auto text_item = [](std::string role, std::size_t chars) {
    boost::json::object part{{"type", "input_text"}, {"text", std::string(chars, 'a')}};
    return rl::Json(boost::json::object{{"type", "message"}, {"role", role}, {"content", boost::json::array{part}}});
  };
  const rl::Json image = parse_json(R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"u"}]})");
  const rl::Json empty = parse_json(R"({"type":"message","role":"developer","content":[]})");
  const rl::Json call = parse_json(R"({"type":"function_call","call_id":"c","name":"n","arguments":"{}"})");

  EXPECT_EQ(retention_budget(std::nullopt), 64000u);
  EXPECT_EQ(retention_budget(100000), 25000u);
  EXPECT_EQ(retention_budget(1000000), 64000u);

  struct Row {
    std::string name;
    std::vector<rl::Json> items;
    std::uint64_t budget;
    std::vector<rl::Json> kept;
  };
  const std::vector<Row> rows = {
      {"an image uses the whole budget; an older text stops the scan",
       {text_item("user", 1), call, image}, 64000, {image}},
      {"zero-cost messages pass after the budget is used, until a costlier one stops",
       {text_item("user", 8), empty, image, empty}, 64000, {empty, image, empty}},
      {"assistant messages and calls neither count nor stop",
       {text_item("system", 4), text_item("assistant", 400000), call, text_item("user", 5)}, 3,
       {text_item("system", 4), text_item("user", 5)}},
  };
  for (const Row& row : rows) EXPECT_EQ(select_retained_messages(row.items, row.budget), row.kept) << row.name;

  // The trigger is the last input item even for an empty history.
  TurnRequest request = user_turn({});
  auto built = build_native_compaction_request(request);
  ASSERT_TRUE(built);
  EXPECT_EQ(rl::to_json(built->first), R"({"model":"m-1","input":[{"type":"compaction_trigger"}],"stream":true,"store":false})");
  EXPECT_TRUE(built->second.empty());
}

TEST(ResponsesRequest, WarmBody) {
  TurnRequest request = user_turn({"a", "b", "c"});
  request.tool_choice = core::ToolChoice{core::ToolChoice::Auto{}};
  OpenAiRequest captured = *build_openai_request(request, 500, std::string("sys"), false, {});
  OpenAiRequest warm = warm_request_body(captured, 16);
  ASSERT_EQ(warm.input.size(), 4u);
  EXPECT_EQ(rl::to_json(warm.input.back()),
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Reply only OK."}]})");
  EXPECT_EQ(rl::to_json(*warm.tool_choice), R"("none")");
  EXPECT_EQ(warm.max_output_tokens, 16u);
  EXPECT_EQ(warm.instructions, captured.instructions);
  EXPECT_EQ(warm_request_body(captured, std::nullopt).max_output_tokens, std::nullopt);
}

TEST(ResponsesWire, EventRecordsAreStrict) {
  struct Row {
    std::string text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {R"({"type":"response.completed"})", true},
      {R"({"type":"response.failed"})", true},
      {R"({"type":"error"})", true},
      {R"({"type":"response.completed","response":{"usage":{"output_tokens":1}}})", false},
      {R"({"type":"response.completed","response":{"usage":{"input_tokens":1,"output_tokens":1}}})", true},
      {R"({"type":"error","error":{"code":null,"message":"m"}})", true},
      {R"({"type":"error","error":{"code":"c"}})", false},
      {R"({"type":"response.output_text.delta","output_index":-1,"delta":""})", false},
      {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"brand_new"}})", true},
      {R"({"type":"response.output_item.added","output_index":0,"item":{"id":"x"}})", false},
      {R"({"type":"response.output_item.done","output_index":0})", true},
      {R"({"type":"response.reasoning_summary_text.done","output_index":0,"text":"t"})", false},
      {R"({"type":"response.reasoning_summary_part.added","output_index":0})", true},
  };
  for (const Row& row : rows) EXPECT_EQ(rl::try_from_json<OpenAiEvent>(row.text).has_value(), row.ok) << row.text;
}

TEST(ResponsesDiagnostics, DescribesTheBody) {
  TurnRequest request = user_turn({"hi"});
  request.messages.push_back(assistant_message({ContentBlock{ContentBlock::OpenAiReasoningOpaque{"rs", "abcd", ""}}}));
  request.messages.push_back(Message{Message::ToolResult{
      {core::ToolResult{"c", core::ToolResultContent::text("12345"), std::nullopt, std::nullopt, std::nullopt}}, {}, {}}});
  request.tools = core::ToolExposurePlan{};
  request.tools->provider_capability_mode = core::ToolLoading::NativeDeferred;
  request.tools->deferred_catalog = {{"c1", "one"}};
  OpenAiRequest body = build(request, false);
  body.input.push_back(InputItem::raw(parse_json(R"({"type":"compaction","id":"k","encrypted_content":"xyz"})")));
  const ProviderRequestDiagnostics d = responses_request_diagnostics("openai_responses", body);
  EXPECT_EQ(d.collection_status, RequestDiagnosticsCollectionStatus::collected);
  EXPECT_EQ(d.serialized_body_bytes, rl::to_json(body).size());
  EXPECT_EQ(d.input_item_count, 4u);
  EXPECT_EQ(d.message_item_count, 1u);
  EXPECT_EQ(d.reasoning_item_count, 2u);
  EXPECT_EQ(d.function_call_output_item_count, 1u);
  EXPECT_EQ(d.encrypted_content_bytes, 7u);
  EXPECT_EQ(d.function_call_output_text_bytes, 5u);
  EXPECT_EQ(d.tool_schema_count, 2u);
  ASSERT_EQ(d.tool_schema_shapes.size(), 2u);
  EXPECT_EQ(d.tool_schema_shapes[0].name, "tool_search");
  EXPECT_EQ(d.tool_schema_shapes[0].source, "builtin");
  EXPECT_EQ(d.provider_input_shapes[3].kind, "compaction");
  EXPECT_EQ(d.omitted_component_count, 0u);
  std::uint64_t items = body.input.size() + 1;
  for (const auto& s : d.provider_input_shapes) items += *s.serialized_bytes;
  EXPECT_EQ(d.input_serialized_bytes, items);

  // A body that cannot be built answers "unsupported".
  request.instructions = std::string(kInstructionsLimitChars + 1, 'a');
  auto provider = *OpenAiResponsesProvider::new_with_roots(provider_entry(config::ApiType::OpenAi, "http://127.0.0.1:1"), nullptr);
  EXPECT_EQ(provider->request_diagnostics(request), ProviderRequestDiagnostics::unsupported("openai_responses"));
}

}  // namespace
}  // namespace ow::providers::openai_responses
