#include "daemon/agent_loop/turn_loop/turn_phases.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"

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
  const std::string body = chain_reminders()[1].body;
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

// What a compaction left: the chain's own file, another one, one that vanished, and a tail.
TEST_F(AgentsMdChain, PostBoundaryBodiesOutsideTheChainComeBackOnce) {
  write(project_ / "pkg" / "AGENTS.md", "pkg rules\n");
  const std::vector<fs::path> bodies = {project_ / "AGENTS.md", project_ / "pkg" / "AGENTS.md", project_ / "gone" / "AGENTS.md"};
  const std::vector<fs::path> tail = {project_ / "old" / "AGENTS.md"};
  const core::StateDelta payload = agents_md::post_boundary_payload_delta(bodies, tail, true);
  app_->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta(s, payload, base::now_utc()); });
  const auto slugs = [&] {
    std::vector<std::string> out;
    for (const core::Message& m : on_disk())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) out.push_back(r->reminder.slug);
    return out;
  };
  for (int iteration = 0; iteration < 2; ++iteration) {
    const std::set<std::string> chain = inject();
    auto delivered = block_on(deliver_agents_md_post_boundary(runner_, chain));
    ASSERT_TRUE(delivered) << delivered.error().display();
  }
  EXPECT_EQ(slugs(), (std::vector<std::string>{"agents-md-chain", "agents-md-discovery", "agents-md-reattach-paths"}));
  bool pkg = false;
  for (const core::Message& m : on_disk())
    if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value); r && r->reminder.slug == "agents-md-discovery")
      pkg = r->reminder.body.find("pkg rules") != std::string::npos;
  EXPECT_TRUE(pkg);
}

// Answers every boundary with the carriers given.
class CarryingRecords final : public provider_history::NativeContextRecords {
 public:
  std::expected<std::vector<core::Message>, std::string> carriers;
  std::expected<std::vector<core::Message>, std::string> project_carriers(const core::NativeCompactionBoundaryV1&) const override {
    return carriers;
  }
  std::expected<std::vector<core::Message>, std::string> project_manifest(const core::PortableContextTransitionV1&) const override {
    return std::vector<core::Message>{};
  }
  provider_history::NativeOccupancy native_occupancy(std::span<const core::Message>) const override { return {}; }
  bool portable_need_for_history(std::span<const core::Message>, const config::ModelConfig&,
                                 const config::ProviderConfig&) const override {
    return false;
  }
};

TEST(NativeBoundaryCarriedAgentsMd, TheNewestBoundaryDecides) {
  CarryingRecords records;
  records.carriers = std::vector<core::Message>{
      core::Message{core::Message::SystemReminder{agents_md::chain_injection_message({{"/p/AGENTS.md", "a"}, {"/p/s/AGENTS.md", "b"}})}},
      core::Message{core::Message::SystemReminder{agents_md::discovery_injection_message({"/p/d/AGENTS.md", "c"})}}};
  const core::Message boundary{core::Message::NativeCompactionBoundaryV1{}};
  const core::Message fencepost{core::Message::CompactionFencepost{}};
  EXPECT_EQ(native_boundary_carried_agents_md_paths(std::vector<core::Message>{boundary}, records),
            (std::set<std::string>{"/p/AGENTS.md", "/p/s/AGENTS.md", "/p/d/AGENTS.md"}));
  EXPECT_TRUE(native_boundary_carried_agents_md_paths(std::vector<core::Message>{boundary, fencepost}, records).empty())
      << "a fencepost after the boundary carries nothing";
  records.carriers = std::unexpected(std::string("bad manifest"));
  EXPECT_TRUE(native_boundary_carried_agents_md_paths(std::vector<core::Message>{boundary}, records).empty());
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

namespace ow::daemon::agent_loop {
namespace {

TEST(ContextPressureBand, BelowTheThresholdAndAtLeastFourFifthsOfIt) {
  struct Row {
    std::string name;
    std::uint64_t occupancy;
    std::optional<std::uint32_t> window;
    std::optional<float> threshold;
    bool in_band;
  };
  const std::vector<Row> rows = {
      {"67 % of the default threshold's window", 67'000, 100'000, std::nullopt, false},
      {"68 % lies below 0.8 times the stored 0.85", 68'000, 100'000, std::nullopt, false},
      {"just above the lower edge", 68'001, 100'000, std::nullopt, true},
      {"75 %", 75'000, 100'000, std::nullopt, true},
      {"exactly 0.85 is below the stored threshold", 85'000, 100'000, std::nullopt, true},
      {"86 % is past the threshold", 86'000, 100'000, std::nullopt, false},
      {"an unknown window counts as 200000 tokens", 150'000, std::nullopt, std::nullopt, true},
      {"the same occupancy in a known window of 300000", 150'000, 300'000, std::nullopt, false},
      {"a configured threshold", 45'000, 100'000, 0.5F, true},
      {"at the configured threshold", 50'000, 100'000, 0.5F, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(in_context_pressure_band(row.occupancy, row.window, row.threshold), row.in_band) << row.name;
}

class ContextPressure : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    runner_->model.model.context_window = 100'000;
  }
  void occupy(std::uint32_t tokens) {
    usage::UsageSnapshot snapshot;
    snapshot.input_tokens = tokens;
    runner_->attempt.last_usage->set(snapshot);
  }
  std::expected<void, TurnError> prepare() { return block_on(prepare_pre_request_context(runner_, &frame_)); }
  std::size_t reminders() const {
    std::size_t n = 0;
    for (const core::Message& m : on_disk())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value); r && r->reminder.slug == "context-pressure")
        ++n;
    return n;
  }
  bool latched() const {
    return app_->session.session_state.get().session_scratch.contains("builtin.reminders.context_pressure.fired");
  }
  TurnLoopFrame frame_;
};

TEST_F(ContextPressure, OneReminderWhileItsLatchIsSet) {
  occupy(75'000);
  ASSERT_TRUE(prepare());
  ASSERT_EQ(reminders(), 1u);
  EXPECT_TRUE(latched());
  // Durable first: the reminder, then its latch, then the event.
  const std::vector<core::Message> log = on_disk();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<core::Message::SystemReminder>(log[log.size() - 2].value));
  EXPECT_TRUE(std::holds_alternative<core::Message::StateUpdate>(log.back().value));
  std::optional<core::DaemonEvent> event;
  while (auto next = next_event())
    if (next->get_if<core::DaemonEvent::SystemReminder>()) event = std::move(next);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->get_if<core::DaemonEvent::SystemReminder>()->slug, "context-pressure");

  occupy(76'000);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(reminders(), 1u) << "latched";

  app_->session.session_state.with([](core::DurableSessionState& s) {
    s.session_scratch["builtin.reminders.context_pressure.fired"] = boost::json::object{{"__ostrawind_clear_latch", true}};
  });
  ASSERT_TRUE(prepare());
  EXPECT_EQ(reminders(), 2u) << "a cleared latch lets it fire again";
}

TEST_F(ContextPressure, NoReminderWhenSkippedDisabledOrOutOfTheBand) {
  struct Row {
    std::string name;
    std::uint32_t occupancy;
    bool forcing_exit_tool;
    bool forcing_progress;
    bool disabled;
  };
  const std::vector<Row> rows = {
      {"67 %", 67'000, false, false, false},
      {"86 %", 86'000, false, false, false},
      {"forcing the exit_tool wrap-up", 75'000, true, false, false},
      {"forcing a progress report", 75'000, false, true, false},
      {"disabled in the configuration", 75'000, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    occupy(row.occupancy);
    frame_.wrap_up.force_exit_tool = row.forcing_exit_tool;
    frame_.force_progress = row.forcing_progress;
    auto effective = std::make_shared<config::EffectiveConfig>();
    if (row.disabled) {
      effective->config.daemon.emplace();
      effective->config.daemon->system_reminders.disabled = {"context-pressure"};
    }
    runner_->session.config = effective;
    ASSERT_TRUE(prepare());
    EXPECT_EQ(reminders(), 0u);
    EXPECT_FALSE(latched());
  }
}

TEST_F(ContextPressure, AFailedAppendEndsTheStepBeforeTheLatch) {
  occupy(75'000);
  history::testing::FaultyFileSystem faulty({history::testing::FsFault{history::testing::FsOp::write, "log.jsonl", 1}});
  std::expected<void, TurnError> done;
  {
    base::ScopedFileSystem installed(faulty);
    done = prepare();
  }
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().display().find("failed to persist context-pressure reminder: "), std::string::npos)
      << done.error().display();
  EXPECT_FALSE(latched());
  EXPECT_EQ(reminders(), 0u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
