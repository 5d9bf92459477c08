// Turn preparation as pure tables: histories in, import events, trigger input and refusals out.
#include "providers/copilot/preparation.hpp"

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/record/json_writer.hpp"
#include "providers/copilot/provider_testing.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ow::providers::copilot {
namespace {

namespace json = boost::json;
using M = core::Message;
using testing::describe;

M user(std::string text) { return M{M::User{std::move(text), {}, {}, {}}}; }
M assistant(std::vector<core::ContentBlock> blocks) { return M{M::Assistant{std::move(blocks), {}, {}, std::nullopt, false}}; }
core::ContentBlock text_block(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}; }
core::ContentBlock call(std::string id, std::string name, std::string input = R"({"path":"a.txt"})") {
  return core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), std::move(name), json::parse(input), std::nullopt}};
}
core::ToolResult result(std::string id, core::ToolResultContent content, bool error = false) {
  core::ToolResult out;
  out.tool_use_id = std::move(id);
  out.content = std::move(content);
  if (error) out.is_error = true;
  return out;
}
M results(std::vector<core::ToolResult> list) { return M{M::ToolResult{std::move(list), {}, {}}}; }
M image(std::string path = "/tmp/shot.png") {
  M::ImageReference reference;
  reference.path = std::move(path);
  reference.media_type = "image/png";
  reference.data.data = {1, 2, 3};
  return M{std::move(reference)};
}
M empty_notification() { return M{M::Notification{}}; }
M unshared_command() {
  M::LocalCommand command;
  command.command = "ls";
  command.stdout = "a\n";
  return M{std::move(command)};
}
M context_cleared() { return M{M::ContextCleared{}}; }

core::CopilotSelectionV1 selection() {
  return core::CopilotModelBindingV1{*core::CopilotUpstreamModelIdV1::make("gpt-5")}.with_account(*core::CopilotAccountLoginV1::make("octo"));
}

config::ModelConfig model() {
  config::ModelConfig config;
  config.name = "copilot/gpt-5";
  config.provider_name = "gpt-5";
  config.provider = "gh";
  config.context_window = 128000;
  config.supports_vision = true;
  return config;
}

TurnRequest request(std::vector<M> messages, config::ModelConfig config = model()) {
  auto out = TurnRequest::make(std::move(messages), std::move(config), std::nullopt);
  out.selection_route = selection();
  return out;
}

std::string compact(const json::value& value) {
  std::string text;
  rl::JsonWriter writer(text);
  rl::serialize_dom(value, writer);
  return text;
}

std::vector<std::string> events_of(const PreparedTurn& turn) {
  std::vector<std::string> out;
  for (const auto& event : turn.import_events) out.push_back(compact(event));
  return out;
}

std::string trigger_of(const PreparedTurn& turn) {
  if (!turn.trigger_input) return "none";
  return (turn.trigger_input->agent_authored ? "agent: " : "prompt: ") + turn.trigger_input->text;
}

TEST(CopilotTurnPreparation, TheRequestChecksRefuseInTheirOrder) {
  core::ToolResultContent picture = core::ToolResultContent::image({"image/png", {}, "a picture"});
  core::ToolResult shown = result("c1", core::ToolResultContent::text("ok"));
  shown.live_display = rl::Box<core::ToolLiveDisplayContent>(core::ToolLiveDisplayContent{picture});
  auto blind = model();
  blind.supports_vision = false;
  auto unselected = request({user("hi")});
  unselected.selection_route.reset();
  struct Row {
    const char* name;
    TurnRequest request;
    std::string expected;
  };
  const std::string unreplayable =
      "copilot_tool_result_image_unreplayable | the retained history contains a tool result image that the Copilot runtime cannot "
      "import; choose an image-capable provider or start from history without that image";
  Row rows[] = {
      {"no selection", std::move(unselected),
       "copilot_selection_requires_reselection | copilot model 'copilot/gpt-5' has no frozen account and model selection; reselect "
       "the model before sending a turn"},
      {"image result", request({assistant({call("c1", "shot")}), results({result("c1", picture)}), user("hi")}), unreplayable},
      {"image display", request({assistant({call("c1", "shot")}), results({shown}), user("hi")}), unreplayable},
      {"blind model", request({image(), user("what is this")}, blind),
       "image_requires_vision | model 'gpt-5' is configured with supports_vision: false, but its request history carries an image "
       "attachment. Ostrawind refuses to send an image to a model that cannot see it. Switch to a vision-capable model or remove the "
       "image-bearing history."},
  };
  for (const Row& row : rows) {
    auto prepared = prepare_turn(row.request);
    ASSERT_FALSE(prepared.has_value()) << row.name;
    EXPECT_EQ(describe(prepared.error()), row.expected) << row.name;
  }
}

TEST(CopilotTurnPreparation, HistoriesBecomeImportEventsAndATriggerInput) {
  const std::string unavailable = R"({"success":false,"toolCallId":"c1","error":{"message":"result unavailable"}})";
  const std::string attachment = R"({"data":"AQID","displayName":"shot.png","mimeType":"image/png","type":"blob"})";
  struct Row {
    const char* name;
    std::vector<M> history;
    std::vector<std::string> events;
    std::string trigger;
    std::uint64_t assistants;
  };
  const std::vector<Row> rows = {
      {"a whole exchange",
       {user("read a"), assistant({text_block("reading"), text_block("now"), call("c1", "read"), call("c2", "read", "[]")}),
        results({result("c2", core::ToolResultContent::text("no such file"), true), result("c1", core::ToolResultContent::text("A"))}),
        assistant({text_block("done")}), user("thanks")},
       {R"({"type":"user.message","data":{"content":"read a"}})",
        R"({"type":"assistant.message","data":{"content":"reading\n\nnow","messageId":"ostrafold-a-1","toolRequests":[{"arguments":{"path":"a.txt"},"name":"read","toolCallId":"c1"},{"arguments":[],"name":"read","toolCallId":"c2"}]}})",
        R"({"type":"tool.execution_start","data":{"arguments":{"path":"a.txt"},"toolCallId":"c1","toolName":"read"}})",
        R"({"type":"tool.execution_start","data":{"arguments":[],"toolCallId":"c2","toolName":"read"}})",
        R"({"type":"tool.execution_complete","data":{"success":true,"toolCallId":"c1","result":{"content":"A"}}})",
        R"({"type":"tool.execution_complete","data":{"success":false,"toolCallId":"c2","error":{"message":"no such file"}}})",
        R"({"type":"assistant.message","data":{"content":"done","messageId":"ostrafold-a-2","toolRequests":[]}})"},
       "prompt: thanks",
       2},
      {"calls still waiting for their results",
       {user("go"), assistant({call("c1", "read")})},
       {R"({"type":"user.message","data":{"content":"go"}})",
        R"({"type":"assistant.message","data":{"content":"","messageId":"ostrafold-a-1","toolRequests":[{"arguments":{"path":"a.txt"},"name":"read","toolCallId":"c1"}]}})",
        R"({"type":"tool.execution_start","data":{"arguments":{"path":"a.txt"},"toolCallId":"c1","toolName":"read"}})",
        R"({"type":"tool.execution_complete","data":)" + unavailable + "}"},
       "none",
       1},
      {"results of unknown and already completed calls are dropped",
       {assistant({call("c1", "read")}),
        results({result("c9", core::ToolResultContent::text("stray")), result("c1", core::ToolResultContent::text("first")),
                 result("c1", core::ToolResultContent::text("second"))})},
       {R"({"type":"assistant.message","data":{"content":"","messageId":"ostrafold-a-1","toolRequests":[{"arguments":{"path":"a.txt"},"name":"read","toolCallId":"c1"}]}})",
        R"({"type":"tool.execution_start","data":{"arguments":{"path":"a.txt"},"toolCallId":"c1","toolName":"read"}})",
        R"({"type":"tool.execution_complete","data":{"success":true,"toolCallId":"c1","result":{"content":"first"}}})"},
       "none",
       1},
      {"an empty assistant message is not counted",
       {user("a"), assistant({}), assistant({text_block("b")}), user("c")},
       {R"({"type":"user.message","data":{"content":"a"}})",
        R"({"type":"assistant.message","data":{"content":"b","messageId":"ostrafold-a-1","toolRequests":[]}})"},
       "prompt: c",
       1},
      {"trailing texts join with a blank line",
       {assistant({text_block("hi")}), user("a"), empty_notification(), user("b")},
       {R"({"type":"assistant.message","data":{"content":"hi","messageId":"ostrafold-a-1","toolRequests":[]}})"},
       "prompt: a\n\nb",
       1},
      {"white space and an image continue as the agent",
       {user("  "), image()},
       {R"({"type":"user.message","data":{"content":"","attachments":[)" + attachment + "]}}"},
       "agent: The user attached these images without any text.",
       0},
      {"an empty notification in the prefix still is a user message",
       {empty_notification(), assistant({text_block("ok")}), user("next")},
       {R"({"type":"user.message","data":{"content":""}})",
        R"({"type":"assistant.message","data":{"content":"ok","messageId":"ostrafold-a-1","toolRequests":[]}})"},
       "prompt: next",
       1},
      {"an unshared command in the prefix leaves calls pending",
       {assistant({call("c1", "read")}), unshared_command(), results({result("c1", core::ToolResultContent::text("late"))}),
        context_cleared(), user("go on")},
       {R"({"type":"assistant.message","data":{"content":"","messageId":"ostrafold-a-1","toolRequests":[{"arguments":{"path":"a.txt"},"name":"read","toolCallId":"c1"}]}})",
        R"({"type":"tool.execution_start","data":{"arguments":{"path":"a.txt"},"toolCallId":"c1","toolName":"read"}})",
        R"({"type":"tool.execution_complete","data":{"success":true,"toolCallId":"c1","result":{"content":"late"}}})"},
       "prompt: go on",
       1},
      {"a trailing image flushes the pending calls first",
       {assistant({call("c1", "read")}), image(), user("see")},
       {R"({"type":"assistant.message","data":{"content":"","messageId":"ostrafold-a-1","toolRequests":[{"arguments":{"path":"a.txt"},"name":"read","toolCallId":"c1"}]}})",
        R"({"type":"tool.execution_start","data":{"arguments":{"path":"a.txt"},"toolCallId":"c1","toolName":"read"}})",
        R"({"type":"tool.execution_complete","data":)" + unavailable + "}",
        R"({"type":"user.message","data":{"content":"","attachments":[)" + attachment + "]}}"},
       "prompt: see",
       1},
  };
  for (const Row& row : rows) {
    auto prepared = prepare_turn(request(row.history));
    ASSERT_TRUE(prepared.has_value()) << row.name << ": " << describe(prepared.error());
    const auto events = events_of(*prepared);
    EXPECT_EQ(events, row.events) << row.name;
    EXPECT_EQ(trigger_of(*prepared), row.trigger) << row.name;
    EXPECT_EQ(prepared->imported_assistant_messages, row.assistants) << row.name;
  }
}

TEST(CopilotTurnPreparation, AStrayToolResultIsLoggedAtDebug) {
  base::log::Capture capture;
  ASSERT_TRUE(prepare_turn(request({assistant({text_block("a")}), results({result("c9", core::ToolResultContent::text("x"))})})).has_value());
  const auto lines = capture.lines_with_message("skipping a tool result whose tool call is not imported");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"tool_use_id\":\"c9\""), std::string::npos) << lines[0];
}

TEST(CopilotTurnPreparation, KindsNeverImportedAfterThePromptLeaveItThePrompt) {
  const M state = M{M::StateUpdate{}};
  auto prepared = prepare_turn(request({assistant({text_block("a")}), user("hello"), state, context_cleared()}));
  ASSERT_TRUE(prepared.has_value()) << describe(prepared.error());
  EXPECT_EQ(trigger_of(*prepared), trigger_of(*prepare_turn(request({assistant({text_block("a")}), user("hello")}))));
  EXPECT_EQ(events_of(*prepared).size(), 1u);  // the earlier reply
}

TEST(CopilotTurnPreparation, NothingToStartAnInferenceIsRefused) {
  const std::string refusal =
      "copilot_trigger_input_unavailable | the conversation offers no human prompt or host tool result to start a Copilot inference";
  struct Row {
    const char* name;
    std::vector<M> history;
  } rows[] = {
      {"empty history", {}},
      {"only an unshared command", {assistant({text_block("a")}), unshared_command()}},
      {"another kind after the reply", {user("a"), assistant({text_block("b")}), context_cleared()}},
      {"only white space", {user(" \n ")}},
  };
  for (const Row& row : rows) {
    auto prepared = prepare_turn(request(row.history));
    ASSERT_FALSE(prepared.has_value()) << row.name;
    EXPECT_EQ(describe(prepared.error()), refusal) << row.name;
  }
}

core::ToolDefinition definition(std::string name, std::string schema) {
  core::ToolDefinition out;
  out.name = std::move(name);
  out.description = "d-" + out.name;
  out.input_schema = json::parse(schema);
  return out;
}

TEST(CopilotTurnPreparation, ToolSpecificationsKeepTheFirstOfEachNameAndObjectSchemas) {
  core::ToolExposurePlan plan;
  plan.full_schema = {definition("read", R"({"type":"object","required":["path"]})"), definition("list", "[1]"),
                      definition("read", R"({"type":"string"})")};
  plan.deferred_catalog = {core::ToolCatalogEntry{"search", "find tools"}, core::ToolCatalogEntry{"list", "again"}};
  auto with_tools = request({user("hi")});
  with_tools.tools = plan;
  auto specs = tool_specifications(with_tools);
  std::vector<std::string> shown;
  for (const auto& spec : specs) shown.push_back(spec.name + " " + spec.description + " " + compact(spec.parameters));
  EXPECT_EQ(shown, (std::vector<std::string>{R"(read d-read {"type":"object","required":["path"]})",
                                             R"(list d-list {"type":"object","properties":{}})",
                                             R"(search find tools {"type":"object","properties":{}})"}));
  auto prepared = prepare_turn(with_tools);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->offers_tools);

  struct Row {
    const char* name;
    TurnRequest request;
  };
  auto choice_none = with_tools;
  choice_none.tool_choice = core::ToolChoice{core::ToolChoice::None{}};
  auto loading_off = with_tools;
  loading_off.tools->provider_capability_mode = core::ToolLoading::NoTools;
  auto only_deferred = with_tools;
  only_deferred.tools->full_schema.clear();
  Row none[] = {{"no plan", request({user("hi")})}, {"choice none", choice_none}, {"no tools", loading_off}, {"no definitions", only_deferred}};
  for (const Row& row : none) {
    EXPECT_TRUE(tool_specifications(row.request).empty()) << row.name;
    auto turn = prepare_turn(row.request);
    ASSERT_TRUE(turn.has_value()) << row.name;
    EXPECT_FALSE(turn->offers_tools) << row.name;
  }
}

TEST(CopilotTurnPreparation, TheContextWindowBoundsTheRequest) {
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "word ";
  const std::string unknown =
      "copilot_context_window_unknown | copilot model 'copilot/gpt-5' declares no context window, so Ostrawind cannot check that the "
      "prompt fits the model's budget before the Copilot runtime would truncate it; give the model a context window or reselect it";
  struct Row {
    const char* name;
    std::optional<std::uint32_t> window;
    std::optional<std::uint32_t> reserve;
    std::string text;
    std::optional<std::uint64_t> refused_limit;  // the limit the refusal names
    std::string refusal;                         // a typed refusal
  };
  const Row rows[] = {
      {"no window", std::nullopt, std::nullopt, "hi", std::nullopt, unknown},
      {"window 0", 0, std::nullopt, "hi", std::nullopt, unknown},
      {"fits", 128000, 4096, long_text, std::nullopt, ""},
      {"over the effective limit", 4000, std::nullopt, long_text, 4000 - 1024, ""},
      // The reserve leaves no usable limit: the raw window bounds the request.
      {"raw window", 2000, 1500, long_text, 2000, ""},
      {"raw window fits", 2000, 1500, "hello there", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto config = model();
    config.context_window = row.window;
    config.max_output_tokens_per_turn = row.reserve;
    auto checked = check_context_window(request({user(row.text)}, config));
    if (!row.refusal.empty()) {
      ASSERT_FALSE(checked.has_value()) << row.name;
      EXPECT_EQ(describe(checked.error()), row.refusal) << row.name;
    } else if (row.refused_limit) {
      ASSERT_FALSE(checked.has_value()) << row.name;
      const auto* too_large = std::get_if<ProviderError::ContextTooLarge>(&checked.error().v);
      ASSERT_TRUE(too_large && too_large->upstream && too_large->upstream->capacity) << row.name;
      EXPECT_EQ((*too_large->upstream->capacity)->effective_input_limit_tokens, *row.refused_limit) << row.name;
      EXPECT_GT((*too_large->upstream->capacity)->estimated_input_tokens, *row.refused_limit) << row.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << row.name;
    }
  }
}

TEST(CopilotTurnPreparation, TheSessionEffortFollowsTheModelsCapability) {
  using C = config::ModelReasoningCapability;
  const C effort{C::Effort{"openai", false, {"low", "high"}, "medium"}};
  const C effort_off{C::Effort{"openai", true, {"low", "high"}, std::nullopt}};
  const C thinking{C::Thinking{false}};
  const C thinking_off{C::Thinking{true}};
  struct Row {
    std::optional<std::string> requested;
    std::optional<C> capability;
    std::optional<std::string> expected;
  } rows[] = {
      {std::nullopt, effort, std::nullopt},          {"high", std::nullopt, std::nullopt},
      {"high", C{C::NoReasoning{}}, std::nullopt},   {"high", effort, "high"},
      {"xhigh", effort, "medium"},                   {"none", effort, "medium"},
      {"none", effort_off, "none"},                  {"xhigh", effort_off, std::nullopt},
      {"t", thinking, "t"},                          {"none", thinking, std::nullopt},
      {"none", thinking_off, "none"},
  };
  for (const Row& row : rows) {
    std::optional<core::ReasoningEffort> requested;
    if (row.requested) requested = core::ReasoningEffort::from_wire(*row.requested);
    EXPECT_EQ(session_reasoning_effort(requested, row.capability), row.expected) << row.requested.value_or("-");
  }

  auto turn = request({user("hi")});
  turn.instructions = "be brief";
  turn.reasoning_effort = core::ReasoningEffort::from_wire("high");
  turn.model.reasoning = effort;
  auto tiered = selection();
  tiered.binding.tier = core::CopilotContextTier::LongContext;
  const auto spec = session_spec(turn, tiered, {}, "/tmp/w");
  EXPECT_EQ(spec.model, "gpt-5");
  EXPECT_EQ(spec.system_prompt, "be brief");
  EXPECT_EQ(spec.context_tier, core::CopilotContextTier::LongContext);
  EXPECT_EQ(spec.reasoning_effort, "high");
  EXPECT_EQ(spec.working_directory, "/tmp/w");
}

// The digest by its definition: SipHash-1-3, zero keys, over the length and the compact text.
std::uint64_t expected_digest(std::string_view text) {
  std::string input;
  for (int i = 0; i < 8; ++i) input += static_cast<char>((text.size() >> (8 * i)) & 0xff);
  input += text;
  return base::siphash_1_3(base::SipKey{}, input);
}

TEST(CopilotTurnPreparation, HistoryDigestsHashTheMessagesCompactValue) {
  struct Row {
    const char* name;
    M message;
    std::string value;
  };
  const Row rows[] = {
      {"assistant", assistant({text_block("a"), call("c1", "read"), text_block("b")}),
       R"({"text":"a\n\nb","calls":[["c1","read",{"path":"a.txt"}]]})"},
      {"tool result",
       results({result("c1", core::ToolResultContent::text("ok")),
                result("c2", core::ToolResultContent::blocks({text_block("x")}), true)}),
       R"([["c1",false,"ok"],["c2",true,"[{\"type\":\"text\",\"text\":\"x\"}]"]])"},
      {"user", user("hi"), R"(["text","hi"])"},
      {"image", image("/a/b.png"), R"(["attachment",{"data":"AQID","displayName":"b.png","mimeType":"image/png","type":"blob"}])"},
      {"unshared command", unshared_command(), "null"},
      {"other kind", context_cleared(), "null"},
  };
  for (const Row& row : rows) EXPECT_EQ(history_digest(row.message), expected_digest(row.value)) << row.name;
  EXPECT_NE(history_digest(user("hi")), history_digest(user("hi ")));
}

TEST(CopilotTurnPreparation, AToolResultReadsAsText) {
  EXPECT_EQ(tool_result_text(core::ToolResultContent::text("plain")), "plain");
  EXPECT_EQ(tool_result_text(core::ToolResultContent::image({"image/png", {}, "a chart"})), "a chart");
  EXPECT_EQ(tool_result_text(core::ToolResultContent::blocks({})), "[]");
}

}  // namespace
}  // namespace ow::providers::copilot
