#include "daemon/agent_loop/turn_loop/turn_phases.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/agents_context/agents_context.hpp"

namespace ow::daemon::agent_loop {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class AgentsMdChain : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    project_ = fs::canonical(tmp_.path()) / "project";
    write(project_ / "AGENTS.md", "project rules\n");
    runner_->identity.project_dir = project_;
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project_); });
  }
  std::vector<core::SystemReminder> chain_reminders() const {
    std::vector<core::SystemReminder> out;
    for (const core::Message& m : on_disk())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value); r && r->reminder.slug == "agents-md-chain")
        out.push_back(r->reminder);
    return out;
  }
  std::optional<boost::json::value> latch() const {
    return app_->session.session_state.with([](const core::DurableSessionState& s) -> std::optional<boost::json::value> {
      auto found = s.session_scratch.find("builtin.agents_md.chain");
      if (found == s.session_scratch.end()) return std::nullopt;
      return found->second;
    });
  }
  std::set<std::string> inject() {
    auto injected = block_on(inject_agents_md_chain(runner_, nullptr));
    EXPECT_TRUE(injected) << (injected ? "" : injected.error().display());
    return injected ? *injected : std::set<std::string>{};
  }

  fs::path project_;
};

TEST_F(AgentsMdChain, InjectedOncePerDistinctChain) {
  const std::set<std::string> paths = inject();
  EXPECT_TRUE(paths.contains((project_ / "AGENTS.md").string()));
  (void)inject();   // the next iteration, same directory
  ASSERT_EQ(chain_reminders().size(), 1u);
  EXPECT_NE(chain_reminders()[0].body.find("project rules"), std::string::npos);
  ASSERT_TRUE(latch());
  EXPECT_TRUE(latch()->is_string());
  EXPECT_TRUE(chain_latch_matches(*runner_, latch()->get_string()));
  EXPECT_FALSE(chain_latch_matches(*runner_, "0000000000000000"));

  // A pushd into a directory with its own file: the new chain, once.
  write(project_ / "sub" / "AGENTS.md", "sub rules\n");
  app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(project_ / "sub"); });
  (void)inject();
  (void)inject();
  ASSERT_EQ(chain_reminders().size(), 2u);
  const std::string& body = chain_reminders()[1].body;
  EXPECT_LT(body.find("project rules"), body.find("sub rules")) << body;
  // A fresh turn over the same chain finds the latch.
  runner_->loop = turn_runner::TurnLoopState::make();
  (void)inject();
  EXPECT_EQ(chain_reminders().size(), 2u);
}

TEST_F(AgentsMdChain, NothingLoadedMeansNoReminderAndNoLatch) {
  const agents_context::AgentsLoader finder;
  for (const fs::path& dir : agents_context::ancestor_directories(project_))
    if (finder.discover_in_directory(dir)) GTEST_SKIP() << "a real context file in " << dir;
  write(project_ / "AGENTS.md", std::string("not \xff utf-8"));
  const std::set<std::string> paths = inject();
  EXPECT_TRUE(paths.contains((project_ / "AGENTS.md").string()));   // resolved, but nothing to load
  EXPECT_TRUE(chain_reminders().empty());
  EXPECT_FALSE(latch());
}

TEST_F(AgentsMdChain, ARunnerWithoutStateSkipsIt) {
  auto sub = subagent_runner("sub:1");
  auto injected = block_on(inject_agents_md_chain(sub, nullptr));
  ASSERT_TRUE(injected);
  EXPECT_TRUE(injected->empty());
  EXPECT_TRUE(chain_reminders().empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop
