#include "copilot/options.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string create_params(SessionSpec spec) {
  auto built = build_session_options(std::move(spec));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
  return built ? session_create_params(built->first, std::vector<std::string>{"github-mcp-server"}) : std::string();
}

SessionSpec with_effort(std::string model, std::optional<std::string> effort) {
  SessionSpec spec(std::move(model));
  spec.reasoning_effort = std::move(effort);
  return spec;
}

constexpr std::string_view kHead =
    R"({"model":"auto","streaming":true,"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[],)";

TEST(CopilotSessionOptions, TheSessionCreateParametersOfEachSpecification) {
  struct Row {
    const char* name;
    SessionSpec spec;
    std::string params;
  };
  SessionSpec byok("auto");
  byok.reasoning_effort = "high";
  byok.byok = ByokProvider{1000, 200, "https://llm.example/v1", "openai", "responses", "m-1", "wire-m", "sk-1"};
  SessionSpec everything("gpt-5");
  everything.system_prompt = "Be brief.";
  everything.working_directory = "/tmp/w";
  everything.context_tier = core::CopilotContextTier::LongContext;
  everything.infinite_sessions = true;
  everything.websocket_responses = true;
  Row rows[] = {
      {"the Fusion model with high sends tier 1 and no effort", with_effort("auto", "high"),
       std::string(kHead) + R"("inference":{},"copilotApi":{"enableWebSocketResponses":false,"fusionTier":1},"disabledMcpServers":["github-mcp-server"]})"},
      {"the Fusion model without an effort sends neither", with_effort("auto", std::nullopt),
       std::string(kHead) + R"("inference":{},"copilotApi":{"enableWebSocketResponses":false},"disabledMcpServers":["github-mcp-server"]})"},
      {"another model sends the effort and no tier", with_effort("gpt-5", "high"),
       R"({"model":"gpt-5","streaming":true,"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[],"inference":{"reasoningEffort":"high"},"copilotApi":{"enableWebSocketResponses":false},"disabledMcpServers":["github-mcp-server"]})"},
      {"Auto with a capital A is not the Fusion model", with_effort("Auto", "high"),
       R"({"model":"Auto","streaming":true,"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[],"inference":{"reasoningEffort":"high"},"copilotApi":{"enableWebSocketResponses":false},"disabledMcpServers":["github-mcp-server"]})"},
      {"a byok provider turns the Copilot API off and drops the tier", std::move(byok),
       std::string(kHead) +
           R"("inference":{"customProviders":{"byok":{"baseUrl":"https://llm.example/v1","type":"openai","wireApi":"responses","modelId":"m-1","wireModel":"wire-m","apiKey":"sk-1"}},"customModels":[{"id":"m-1","provider":"byok","maxPromptTokens":1000,"maxOutputTokens":200}],"defaultProvider":"byok"},"copilotApi":{"enabled":false},"disabledMcpServers":["github-mcp-server"]})"},
      {"system prompt, working directory, long context and the CLI's own defaults", std::move(everything),
       R"({"model":"gpt-5","streaming":true,"requestPermission":true,"availableTools":[],"tools":[],"systemMessage":{"mode":"replace","content":"Be brief."},"workingDirectory":"/tmp/w","inference":{"contextTier":"long_context"},"copilotApi":{"enableWebSocketResponses":true},"disabledMcpServers":["github-mcp-server"]})"},
  };
  for (Row& row : rows) EXPECT_EQ(create_params(std::move(row.spec)), row.params) << row.name;
}

TEST(CopilotSessionOptions, HostToolsAreCustomToolsInOrderAndTheGateAllowsExactlyThem) {
  SessionSpec spec("gpt-5");
  spec.tools = {{"read", "Reads a file.", boost::json::parse(R"({"type":"object"})")}, {"edit", "Edits a file.", boost::json::object{}}};
  auto gate = spec.permissions;
  auto built = build_session_options(std::move(spec));
  ASSERT_TRUE(built.has_value());
  const std::string params = session_create_params(built->first, std::vector<std::string>{});
  EXPECT_NE(params.find(R"("availableTools":["custom:read","custom:edit"],"tools":[{"name":"read","description":"Reads a file.","parameters":{"type":"object"},"overridesBuiltInTool":true},{"name":"edit","description":"Edits a file.","parameters":{},"overridesBuiltInTool":true}])"),
            std::string::npos)
      << params;
  EXPECT_THAT(gate->allowed(), ::testing::UnorderedElementsAre("read", "edit"));
  EXPECT_FALSE(gate->allows("shell"));

  SessionSpec none("gpt-5");
  auto nobody = none.permissions;
  ASSERT_TRUE(build_session_options(std::move(none)).has_value());
  EXPECT_THAT(nobody->allowed(), IsEmpty());
}

TEST(CopilotSessionOptions, RefusalsNameTheTierOrTheTool) {
  auto medium = build_session_options(with_effort("auto", "medium"));
  ASSERT_FALSE(medium.has_value());
  EXPECT_EQ(medium.error().debug(), R"(Sdk("Copilot Fusion has no tier `medium`; use standard, high, or max"))");

  SessionSpec spec("gpt-5");
  spec.tools = {{"ok", "", {}}, {"bad name", "", {}}};
  auto gate = spec.permissions;
  auto refused = build_session_options(std::move(spec));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Copilot SDK error: invalid custom tool name `bad name`: a tool name holds only letters, digits, '_' and '-'");
  EXPECT_THAT(gate->allowed(), ElementsAre("ok"));  // what was added before the refusal stays
}

TEST(CopilotSessionOptions, FusionTiersAndTheOrchestratedRoute) {
  struct Row {
    const char* model;
    std::optional<std::string> effort;
    std::optional<int> tier;
    bool orchestrated;
  } rows[] = {
      {"auto", "standard", 0, false}, {"auto", "high", 1, true}, {"auto", "max", 2, true},
      {"auto", std::nullopt, std::nullopt, false}, {"gpt-5", "max", std::nullopt, false},
  };
  for (const Row& row : rows) {
    const SessionSpec spec = with_effort(row.model, row.effort);
    EXPECT_EQ(fusion_tier(spec).value(), row.tier) << row.model;
    EXPECT_EQ(runs_orchestrated(spec), row.orchestrated) << row.model;
  }
}

TEST(CopilotSessionOptions, AProbeSessionOffersNoToolAndSetsOnlyTheCompactionOff) {
  EXPECT_EQ(session_create_params(probe_session_options(), std::nullopt),
            R"({"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1.0,"bufferExhaustionThreshold":1.0},"availableTools":[],"tools":[]})");
  EXPECT_THAT(probe_session_options().permissions->allowed(), IsEmpty());
}

}  // namespace
}  // namespace ow::copilot
