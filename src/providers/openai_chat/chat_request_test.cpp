// The Chat Completions request side and chunk records: golden bodies, chunk decoding, the
// conversation conversion and the generic builder.
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "providers/openai_chat/request.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers::openai_chat {
namespace {

using core::ContentBlock;
using core::Message;
using providers::testing::user_turn;

rl::Json json(std::string_view text) { return boost::json::parse(text); }
Message user(std::string text) { return Message{Message::User{std::move(text), {}, {}, {}}}; }
Message assistant(std::vector<ContentBlock> blocks) { return Message{Message::Assistant{std::move(blocks), {}, {}, {}, false}}; }
ContentBlock text_block(std::string text) { return ContentBlock{ContentBlock::Text{std::move(text), std::nullopt}}; }
ContentBlock thinking(std::string text) { return ContentBlock{ContentBlock::Thinking{std::move(text), "sig"}}; }
core::ToolDefinition tool(std::string name) { return {std::move(name), "d", json(R"({"type":"object"})"), true, {}}; }

std::string wire(const std::vector<ChatMessage>& messages) {
  boost::json::array array;
  for (const auto& m : messages) array.push_back(rl::to_value(m));
  return rl::to_json(rl::Json(std::move(array)));
}

TEST(ChatWire, GoldenBodies) {
  ChatCompletionsRequest minimal;
  minimal.model = "m-1";
  EXPECT_EQ(rl::to_json(minimal), R"({"model":"m-1","messages":[],"stream":true})");

  ChatCompletionsRequest full = minimal;
  full.messages = {
      ChatMessage{"user", ChatContent{std::vector<ChatContentPart>{ChatContentPart{ChatContentPart::Text{"see"}},
                                                                   ChatContentPart{ChatContentPart::ImageUrl{{"data:image/png;base64,AA==", "auto"}}}}},
                  std::nullopt, {}, std::nullopt},
      ChatMessage{"assistant", std::nullopt, "why", {ChatToolCallMessage{"c1", "function", json(R"({"k":1})"), {"grep", "{}"}}}, std::nullopt},
      ChatMessage{"tool", ChatContent{"out"}, std::nullopt, {}, "c1"},
  };
  full.max_tokens = 4096;
  full.stop = {"END"};
  full.service_tier = "flex";
  full.fail_fast = true;
  full.tools = std::vector<ChatTool>{ChatTool{"function", ChatFunction{"grep", "d", json("{}"), false}}};
  full.tool_choice = ChatToolChoice::from(core::ToolChoice{core::ToolChoice::Tool{"grep"}});
  full.reasoning_effort = "high";
  full.extra_body = ChatExtraBody{ChatThinkingConfig{"enabled"}, ChatTemplateKwargs{true}, false};
  full.stream_options = ChatStreamOptions{true};
  EXPECT_EQ(rl::to_json(full),
            R"({"model":"m-1","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"see"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"auto"}}]},)"
            R"({"role":"assistant","reasoning_content":"why","tool_calls":[{"id":"c1","type":"function","extra_content":{"k":1},"function":{"name":"grep","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"out","tool_call_id":"c1"}],)"
            R"("stream":true,"max_tokens":4096,"stop":["END"],"service_tier":"flex","fail_fast":true,)"
            R"("tools":[{"type":"function","function":{"name":"grep","description":"d","parameters":{},"strict":false}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"grep"}},"reasoning_effort":"high",)"
            R"("thinking":{"type":"enabled"},"chat_template_kwargs":{"enable_thinking":true},"enable_thinking":false,)"
            R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(rl::to_json(ChatToolChoice::from(core::ToolChoice{core::ToolChoice::Auto{}})), R"("auto")");
  EXPECT_EQ(rl::to_json(ChatToolChoice::from(core::ToolChoice{core::ToolChoice::None{}})), R"("none")");
}

TEST(ChatWire, ChunkDecoding) {
  struct Row {
    std::string data;
    std::string expected;   // "content|reasoning_content|reasoning" of the first choice, "empty", or the error
  };
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  const std::vector<Row> rows = {
      {"{}", "empty"},
      {R"({"id":"x","object":"chat.completion.chunk","weird":[1]})", "empty"},
      {R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":[{"text":"a"},{"text":"b"}]},{"type":"text","text":"x"},{"type":"image","url":"u"}]}}]})",
       "x|ab|-"},
      {R"({"choices":[{"delta":{"reasoning_content":"r","content":[{"type":"thinking","thinking":[{"text":"t"}]}]}}]})", "-|rt|-"},
      {R"({"choices":[{"delta":{"reasoning":"q"}}]})", "-|-|q"},
      {R"({"choices":[{"delta":{"content":""}}]})", "|-|-"},
      {R"({"choices":[{"delta":{"content":[{"type":"unknown"}]}}]})", "-|-|-"},
      {R"({"choices":[{"delta":{"content":null,"reasoning_content":null}}]})", "-|-|-"},
      {R"({"choices":[{"index":0,"finish_reason":"stop"}]})", "missing field `delta`"},
      {R"({"choices":[{"delta":null,"finish_reason":"stop"}]})", "fail"},
      {R"({"choices":null})", "fail"},
      {R"({"choices":[{"delta":{"content":5}}]})", "data did not match any variant of untagged enum ChatDeltaContent"},
      {R"({"choices":[{"delta":{"content":[{"text":"x"}]}}]})", "data did not match any variant of untagged enum ChatDeltaContent"},
      {R"({"choices":[{"delta":{"content":[{"type":"text","type":"text","text":"x"}]}}]})",
       "data did not match any variant of untagged enum ChatDeltaContent"},
      {R"({"usage":{"prompt_tokens":-1}})", "fail"},
      {R"({"usage":{"prompt_tokens":1.5}})", "fail"},
      {R"({"choices":[],"choices":[]})", "fail"},
  };
  for (const Row& row : rows) {
    auto chunk = rl::try_from_json<ChatCompletionsChunk>(row.data);
    std::string got;
    if (!chunk) {
      got = chunk.error().display();
      if (row.expected == "fail") got = "fail";
      else if (got.find(row.expected) == 0) got = row.expected;
    } else if (chunk->choices.empty()) {
      got = "empty";
    } else {
      ChatDelta d = ChatDelta::from_fields(chunk->choices[0].delta);
      got = opt(d.content) + "|" + opt(d.reasoning_content) + "|" + opt(d.reasoning);
    }
    EXPECT_EQ(got, row.expected) << row.data;
  }
  auto usage = rl::try_from_json<ChatCompletionsChunk>(
      R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage, (ChatUsage{10, 2, ChatPromptTokensDetails{4}}));
  ChatDelta reasoning{std::nullopt, std::nullopt, "q", std::nullopt};
  EXPECT_EQ(reasoning.take_reasoning(), "q");
  EXPECT_EQ(reasoning.reasoning, std::nullopt);
}

TEST(ChatConversionTest, MessagesAndCounts) {
  core::ToolResultContent::Image image{"image/png", rl::Bytes{{1, 2, 3}}, "a chart"};
  Message results{Message::ToolResult{
      {core::ToolResult{"a", core::ToolResultContent::text("out"), std::nullopt, std::nullopt, std::nullopt},
       core::ToolResult{"b", core::ToolResultContent::image(image), true, std::nullopt, std::nullopt},
       core::ToolResult{"c", core::ToolResultContent::blocks({text_block("x"), thinking("no"), text_block("y")}), std::nullopt,
                        std::nullopt, std::nullopt}},
      {},
      {}}};
  const std::vector<Message> history = {
      user("  "),
      user("go"),
      assistant({thinking("only")}),
      assistant({text_block(""), ContentBlock{ContentBlock::ToolUse{"t1", "glob", json("{}"), json(R"({"extra_content":{"s":1}})")}}}),
      assistant({text_block("a"), thinking("b"), text_block("c"), ContentBlock{ContentBlock::RedactedThinking{"r"}}}),
      results,
      Message{Message::LocalCommand{"ls", "a", "", 0, false, {}, {}}},
      Message{Message::ToolExposureReminder{"<t>", {}}},
  };
  ChatConversion plain = to_chat_messages_default(history, "");
  EXPECT_EQ(plain.messages_considered, 3u);
  EXPECT_EQ(plain.thinking_messages_stripped, 2u);
  EXPECT_EQ(wire(plain.messages),
            R"([{"role":"user","content":"go"},)"
            R"({"role":"assistant","tool_calls":[{"id":"t1","type":"function","extra_content":{"s":1},"function":{"name":"glob","arguments":"{}"}}]},)"
            R"({"role":"assistant","content":"ac"},)"
            R"({"role":"tool","content":"out","tool_call_id":"a"},{"role":"tool","content":"a chart","tool_call_id":"b"},)"
            R"({"role":"tool","content":"xy","tool_call_id":"c"},)"
            R"({"role":"user","content":"<system-reminder><t></system-reminder>"}])");

  ChatConversion both = to_chat_messages(history, "sys", true, true);
  EXPECT_EQ(both.thinking_messages_stripped, 0u);
  EXPECT_EQ(wire(both.messages),
            R"([{"role":"system","content":"sys"},{"role":"user","content":"go"},)"
            R"({"role":"assistant","reasoning_content":"only"},)"
            R"({"role":"assistant","tool_calls":[{"id":"t1","type":"function","extra_content":{"s":1},"function":{"name":"glob","arguments":"{}"}}]},)"
            R"({"role":"assistant","content":"ac","reasoning_content":"b"},)"
            R"({"role":"tool","content":"out","tool_call_id":"a"},{"role":"tool","content":"a chart","tool_call_id":"b"},)"
            R"({"role":"tool","content":"xy","tool_call_id":"c"},)"
            R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AQID","detail":"auto"}}]},)"
            R"({"role":"user","content":"<system-reminder><t></system-reminder>"}])");
  EXPECT_TRUE(history_has_tool_result_image(history));
  EXPECT_FALSE(history_has_tool_result_image({user("x")}));
  EXPECT_EQ(to_chat_messages_with_reasoning(history, "").size(), 8u);
}

TEST(ChatBuilder, GenericRequest) {
  base::log::Capture capture;
  TurnRequest request = user_turn({"hi"});
  request.messages.push_back(assistant({thinking("t"), text_block("a")}));
  request.model.max_tokens = 32000;
  request.model.max_output_tokens_per_turn = 4096;
  request.tools = core::ToolExposurePlan{};
  request.tools->provider_capability_mode = core::ToolLoading::NativeDeferred;
  request.tools->full_schema = {tool("a")};
  request.tools->revealed = {tool("b")};
  request.tools->deferred_catalog = {{"never", "offered"}};
  request.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"a"}};
  request.resolved_selection->effective_options.map.insert(
      *core::RequestOptionKey::make("colour"), core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("red")));
  auto built = build_chat_request(request, config::ApiType::OpenAiChatCompletions);
  ASSERT_TRUE(built) << built.error().display();   // a forced tool lowers nothing, options or not
  EXPECT_EQ(rl::to_json(*built),
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"a"}],"stream":true,)"
            R"("max_tokens":4096,"tools":[{"type":"function","function":{"name":"a","description":"d","parameters":{"type":"object"},"strict":false}},)"
            R"({"type":"function","function":{"name":"b","description":"d","parameters":{"type":"object"},"strict":false}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"a"}}})");
  const auto warned = capture.lines_with_message("stripped thinking blocks from assistant chat history");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"dialect\":\"generic\""), std::string::npos);

  request.tool_choice.reset();
  EXPECT_EQ(build_chat_request(request, config::ApiType::OpenAiChatCompletions).error().display(),
            "provider error request_option_lowering: unknown request option colour for route chat_completions_generic");

  TurnRequest none = user_turn({"hi"});
  none.model.reasoning = config::ModelReasoningCapability{config::ModelReasoningCapability::Thinking{true}};
  none.reasoning_effort = core::ReasoningEffort::from_wire("none");
  EXPECT_EQ(build_chat_request(none, config::ApiType::OpenAiChatCompletions).error().display(),
            "provider error thinking_disable_unsupported: model m-1 has Thinking reasoning (can_disable: true) but this "
            "adapter has no wire-level thinking-disable mechanism; reasoning cannot be disabled");
  none.model.reasoning = config::ModelReasoningCapability{config::ModelReasoningCapability::Thinking{false}};
  none.tools = core::ToolExposurePlan{};
  none.tools->full_schema = {tool("x")};
  none.tools->provider_capability_mode = core::ToolLoading::NoTools;
  EXPECT_EQ(rl::to_json(*build_chat_request(none, config::ApiType::OpenAiChatCompletions)),
            R"({"model":"m-1","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

}  // namespace
}  // namespace ow::providers::openai_chat
