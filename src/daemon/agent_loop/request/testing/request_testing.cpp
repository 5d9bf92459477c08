#include "daemon/agent_loop/request/testing/request_testing.hpp"

#include "daemon/tool_registry/testing.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/testing/harness.hpp"

namespace ow::daemon::agent_loop::request::testing {

Message user(std::string text) {
  return Message{Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human,
                               rl::Timestamp{1'700'000'000, 0}}};
}

Message assistant(std::vector<ContentBlock> blocks) {
  return Message{Message::Assistant{std::move(blocks), core::PromptId::new_v7(), rl::Timestamp{1'700'000'001, 0},
                                    std::nullopt, false}};
}

ContentBlock text(std::string t) { return ContentBlock{ContentBlock::Text{std::move(t), std::nullopt}}; }

ContentBlock tool_use(std::string id, std::string name) {
  return ContentBlock{ContentBlock::ToolUse{std::move(id), std::move(name), boost::json::object{{"pattern", "x"}}, std::nullopt}};
}

Message results_for(std::vector<std::string> ids) {
  std::vector<core::ToolResult> rs;
  for (auto& id : ids)
    rs.push_back(core::ToolResult{std::move(id), core::ToolResultContent::text("found"), false, std::nullopt, std::nullopt});
  return Message{Message::ToolResult{std::move(rs), core::PromptId::new_v7(), rl::Timestamp{1'700'000'002, 0}}};
}

RequestTest::RequestTest()
    : requests_(0),
      server_([this](const httpc::testing::Recorded&) {
        ++requests_;
        return providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"),
                                              providers::testing::Delivery::whole);
      }) {}

RequestTest::~RequestTest() = default;

void RequestTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  config::EffectiveConfig effective;
  effective.config.providers.push_back(providers::testing::provider_entry(
      config::ApiType::Anthropic, server_.url(""), std::pair{std::string("sk-test"), config::AuthFormat::anthropic_x_api_key}));
  effective.config.providers.back().name = "p1";
  app_->models.config.exchange(std::make_shared<const config::EffectiveConfig>(std::move(effective)));
  runner_->model.model.name = "m1";
  runner_->model.model.provider = "p1";
  runner_->model.model.provider_name = "claude-test";
  runner_->model.model.variant = config::ModelVariant::claude;
  runner_->model.model.context_window = 200000;
  runner_->identity.project_dir = tmp_.path();
  set_facet_tools({"grep", "glob"});
  core::ToolMap tools;
  for (const char* name : {"grep", "glob", "exit_tool", "progress_update"})
    tools.emplace(name, std::make_shared<tool_registry::testing::FakeTool>(name));
  app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(std::move(tools)));
  app_->session.active_facet.set("execute");
}

void RequestTest::set_facet_tools(std::vector<std::string> tools) {
  services::FacetDefinition facet;
  facet.name = "execute";
  facet.effective_tools = std::move(tools);
  app_->services.facet_registry.exchange(std::make_shared<const services::InMemoryFacetRegistry>(
      std::vector<services::FacetDefinition>{std::move(facet)}));
}

void RequestTest::seed_history(std::vector<Message> messages) {
  auto appended = block_on(daemon::history::HistoryTx::for_state(app_).append(std::move(messages)));
  ASSERT_TRUE(appended.has_value()) << appended.error().display();
}

std::shared_ptr<providers::Provider> RequestTest::provider() const {
  return *providers::anthropic::AnthropicGenericProvider::new_with_roots(app_->models.config.load()->config.providers.at(0),
                                                                        nullptr, {});
}

PhaseResult RequestTest::assemble() { return block_on(assemble_request(runner_, &frame_)); }

PhaseResult RequestTest::shape(AttemptPreparationServices services) {
  return block_on(shape_and_commit_request(runner_, &frame_, &preparation_, std::move(services)));
}

std::vector<core::DaemonEvent> RequestTest::drain_events() {
  std::vector<core::DaemonEvent> out;
  while (auto e = next_event()) out.push_back(std::move(*e));
  return out;
}

}  // namespace ow::daemon::agent_loop::request::testing
