// AGENTS.md discovery after a call, over a real project on disk: which directories a call
// searches, what it defers (reminder, inventory and latch), the ledger hits of known files and
// of the model's own reads, the confinement warnings, and how a failed event send ends the batch.
#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.hpp"
#include "daemon/agent_loop/tool_batch/testing/tool_batch_test_support.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

namespace fs = std::filesystem;
using testing::use;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One call of a row: tool, input, failure flag, and whether to hand the read's provenance.
struct Call {
  std::string tool;
  std::string input;   // JSON
  bool failed = false;
  std::optional<std::string> read_of;   // project-relative file the read tool "returned"
};

class PostToolDiscoveryTest : public testing::ToolBatchTest {
 protected:
  void SetUp() override {
    ToolBatchTest::SetUp();
    write(root() / "AGENTS.md", "root rules");
    write(root() / "src" / "a" / "AGENTS.md", "a rules");
    write(root() / "src" / "a" / "b.rs", "fn b() {}");
    write(root() / "src" / "a" / "c.rs", "fn c() {}");
    write(root() / "src" / "real" / "AGENTS.md", "real rules");
    write(root() / "src" / "real" / "x.rs", "x");
    fs::create_directory_symlink(root() / "src" / "real", root() / "src" / "link");
    write(elsewhere_.path() / "AGENTS.md", "elsewhere rules");
    fs::create_directory_symlink(elsewhere_.path(), root() / "out");
    for (const char* name : {"file_read", "grep", "file_write", "shell_exec"}) script_tool({.name = name});
  }

  fs::path root() const { return tmp_.path(); }
  fs::path canonical_root() const { return fs::canonical(root()); }

  std::expected<void, TurnError> discover(const Call& call, std::vector<DeferredBatchItem>* deferred) {
    std::optional<core::ReadRecord> provenance;
    if (call.read_of) provenance = core::ReadRecord{canonical_root() / *call.read_of, "read-hash-1", true};
    std::string tool = call.tool;
    boost::json::value input = boost::json::parse(call.input);
    std::shared_ptr<const core::ToolMap> map = std::make_shared<const core::ToolMap>(tools_);
    const std::shared_ptr<PostToolContextDiscovery> discovery = project_context_discovery();
    rt::Task<std::expected<void, TurnError>> task = discovery->discover_post_tool_context(
        runner_, std::move(tool), std::move(input), call.failed, std::move(provenance), std::move(map), deferred);
    return block_on(std::move(task));
  }

  // "R <path>" for a record with a reminder, inventory write and latch; "I <path>" for an
  // inventory write alone. Paths relative to the project.
  std::vector<std::string> describe(const std::vector<DeferredBatchItem>& deferred) const {
    std::vector<std::string> out;
    for (const DeferredBatchItem& item : deferred) {
      std::string path;
      bool latch = false;
      for (const core::StateDelta& delta : item.deltas) {
        const auto* write = std::get_if<core::StateDelta::ScratchWrite>(&delta.v);
        if (!write) continue;
        if (write->key.starts_with("builtin.agents_md.inventory.") && write->pad == core::ScratchPad::session)
          path = fs::path(std::string(write->value.as_string())).lexically_relative(root()).string();
        if (write->key.starts_with("builtin.agents_md.discovery.") && write->pad == core::ScratchPad::context &&
            write->value == boost::json::value(true))
          latch = true;
      }
      EXPECT_EQ(item.message.has_value(), latch) << path;
      EXPECT_FALSE(item.event.has_value());
      out.push_back(std::string(item.message ? "R " : "I ") + path);
    }
    return out;
  }

  agents_ledger::Ledger ledger() const {
    return agents_ledger::parse_ledger(app_->session.session_state.with(
        [](const core::DurableSessionState& s) -> std::optional<boost::json::value> {
          auto found = s.session_scratch.find(std::string(agents_ledger::kLedgerKey));
          if (found == s.session_scratch.end()) return std::nullopt;
          return boost::json::value(found->second);
        }));
  }
  std::vector<std::string> ledger_paths() const {
    std::vector<std::string> out;
    for (const auto& entry : ledger()) out.push_back(entry.path.lexically_relative(root()).string());
    return out;
  }
  std::vector<std::string> loaded_paths() {
    std::vector<std::string> out;
    for (const auto& event : of<core::DaemonEvent::ContextLoaded>(drain_events()))
      out.push_back(fs::path(event.path).lexically_relative(root()).string());
    return out;
  }
  void set_context_latch(const fs::path& file, bool present) {
    const std::string key = agents_md::path_latch_key(file);
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      if (present) s.context_scratch[key] = rl::Json(boost::json::value(true));
      else s.context_scratch.erase(key);
    });
  }

  base::TempDir elsewhere_;
};

struct Row {
  std::string name;
  std::vector<Call> calls;
  std::vector<std::string> records;
  std::vector<std::string> ledger;
  std::vector<std::string> context_loaded;
  std::string warning;   // a WARN message the calls must log, once
};

TEST_F(PostToolDiscoveryTest, EdgeCasesOverARealProject) {
  const std::string symlinked = "skipping AGENTS.md discovery through symlinked path component";
  const std::string outside = "skipping AGENTS.md discovery outside project root";
  const std::vector<Row> rows = {
      {"a read below src/a: root first, then src/a",
       {{"file_read", R"({"path":"src/a/b.rs"})"}},
       {"R AGENTS.md", "R src/a/AGENTS.md"},
       {},
       {"AGENTS.md", "src/a/AGENTS.md"},
       ""},
      {"a second read in src/a: known files, their hits refreshed",
       {{"file_read", R"({"path":"src/a/b.rs"})"}, {"file_read", R"({"path":"src/a/c.rs"})"}},
       {"R AGENTS.md", "R src/a/AGENTS.md"},
       {"AGENTS.md", "src/a/AGENTS.md"},
       {"AGENTS.md", "src/a/AGENTS.md"},
       ""},
      {"a successful read of src/a/AGENTS.md: no reminder for it",
       {{"file_read", R"({"path":"src/a/AGENTS.md"})", false, "src/a/AGENTS.md"}},
       {"R AGENTS.md"},
       {"src/a/AGENTS.md"},
       {"AGENTS.md"},
       ""},
      {"a failed read of src/a/AGENTS.md: injected like any other",
       {{"file_read", R"({"path":"src/a/AGENTS.md"})", true}},
       {"R AGENTS.md", "R src/a/AGENTS.md"},
       {},
       {"AGENTS.md", "src/a/AGENTS.md"},
       ""},
      {"grep of src searches the root and src", {{"grep", R"({"pattern":"x","path":"src"})"}}, {"R AGENTS.md"}, {},
       {"AGENTS.md"}, ""},
      {"grep of src/a searches src/a itself",
       {{"grep", R"({"pattern":"x","path":"src/a"})"}},
       {"R AGENTS.md", "R src/a/AGENTS.md"},
       {},
       {"AGENTS.md", "src/a/AGENTS.md"},
       ""},
      {"file_write of src/new.rs searches the root and src",
       {{"file_write", R"({"path":"src/new.rs","content":"x"})"}},
       {"R AGENTS.md"},
       {},
       {"AGENTS.md"},
       ""},
      {"two paths in one directory: the second pass finds both known",
       {{"file_read", R"({"path":["src/a/b.rs","src/a/c.rs"]})"}},
       {"R AGENTS.md", "R src/a/AGENTS.md"},
       {"AGENTS.md", "src/a/AGENTS.md"},
       {"AGENTS.md", "src/a/AGENTS.md"},
       ""},
      {"an absolute path and an escaping path touch nothing",
       {{"file_read", R"({"path":"/etc/hostname"})"}, {"file_read", R"({"path":"src/../../x.rs"})"}},
       {},
       {},
       {},
       ""},
      {"a directory reached through a link inside the project",
       {{"file_read", R"({"path":"src/link/x.rs"})"}},
       {"R AGENTS.md"},
       {},
       {"AGENTS.md"},
       symlinked},
      {"a link that leads out of the project", {{"file_read", R"({"path":"out/x.rs"})"}}, {"R AGENTS.md"}, {},
       {"AGENTS.md"}, outside},
      {"shell_exec searches the root alone", {{"shell_exec", R"({"command":"ls src/a"})"}}, {"R AGENTS.md"}, {},
       {"AGENTS.md"}, ""},
      {"a grep without a path and another tool search nothing",
       {{"grep", R"({"pattern":"x"})"}, {"todo_write", R"({"path":"src/a/b.rs"})"}},
       {},
       {},
       {},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app_->agents_md.loaded_set->with([](auto& set) { set.clear(); });
    app_->session.session_state.with([](core::DurableSessionState& s) {
      s.session_scratch.erase(std::string(agents_ledger::kLedgerKey));
      s.context_scratch.clear();
    });
    drain_events();
    base::log::Capture log;
    std::vector<DeferredBatchItem> deferred;
    for (const Call& call : row.calls) ASSERT_TRUE(discover(call, &deferred));
    EXPECT_EQ(describe(deferred), row.records);
    EXPECT_EQ(ledger_paths(), row.ledger);
    EXPECT_EQ(loaded_paths(), row.context_loaded);
    for (const std::string& message : {symlinked, outside})
      EXPECT_EQ(log.lines_with_message(message).size(), message == row.warning ? 1u : 0u) << message;
  }
}

TEST_F(PostToolDiscoveryTest, TheModelsOwnReadMarksItsLedgerHit) {
  base::log::Capture log;
  std::vector<DeferredBatchItem> deferred;
  ASSERT_TRUE(discover({"file_read", R"({"path":"src/a/AGENTS.md"})", false, "src/a/AGENTS.md"}, &deferred));
  const agents_ledger::Ledger hits = ledger();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, canonical_root() / "src/a/AGENTS.md");
  EXPECT_EQ(hits[0].hash, "read-hash-1");
  EXPECT_TRUE(hits[0].complete_read);
  EXPECT_EQ(hits[0].read_hash, "read-hash-1");
  const auto lines = log.lines_with_message("skipping AGENTS.md injection because the read tool already returned this file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("src/a/AGENTS.md"), std::string::npos) << lines[0];
}

TEST_F(PostToolDiscoveryTest, AKnownFilesHitCarriesItsDedupKey) {
  std::vector<DeferredBatchItem> deferred;
  ASSERT_TRUE(discover({"shell_exec", R"({"command":"true"})"}, &deferred));
  ASSERT_TRUE(discover({"shell_exec", R"({"command":"true"})"}, &deferred));
  const auto events = of<core::DaemonEvent::ContextLoaded>(drain_events());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subagent_handle, std::nullopt);
  const agents_ledger::Ledger hits = ledger();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].hash, events[0].hash);
  EXPECT_FALSE(hits[0].complete_read);
  EXPECT_EQ(hits[0].read_hash, std::nullopt);
}

TEST_F(PostToolDiscoveryTest, TheLatchDecidesWhetherAFileLoadedAnewIsShownAgain) {
  const fs::path file = root() / "AGENTS.md";
  const Call shell{"shell_exec", R"({"command":"true"})"};
  std::vector<DeferredBatchItem> deferred;
  ASSERT_TRUE(discover(shell, &deferred));
  set_context_latch(file, true);   // as the batch commit leaves it
  write(file, "root rules, edited");
  ASSERT_TRUE(discover(shell, &deferred));
  set_context_latch(file, false);   // a compaction cleared the context pad
  write(file, "root rules, edited again");
  ASSERT_TRUE(discover(shell, &deferred));
  EXPECT_EQ(describe(deferred), (std::vector<std::string>{"R AGENTS.md", "I AGENTS.md", "R AGENTS.md"}));
  ASSERT_TRUE(deferred[2].message);
  const auto* reminder = std::get_if<core::Message::SystemReminder>(&deferred[2].message->value);
  ASSERT_NE(reminder, nullptr);
  EXPECT_EQ(loaded_paths(), (std::vector<std::string>{"AGENTS.md", "AGENTS.md", "AGENTS.md"}));
}

TEST_F(PostToolDiscoveryTest, AnOversizedFileIsSkippedByTheLoader) {
  write(root() / "src" / "a" / "AGENTS.md", std::string(1'048'577, 'a'));
  base::log::Capture log;
  std::vector<DeferredBatchItem> deferred;
  ASSERT_TRUE(discover({"file_read", R"({"path":"src/a/b.rs"})"}, &deferred));
  EXPECT_EQ(describe(deferred), std::vector<std::string>{"R AGENTS.md"});
  EXPECT_EQ(log.lines_with_message("skipping AGENTS.md larger than the template input limit").size(), 1u);
}

TEST_F(PostToolDiscoveryTest, AFailedEventSendEndsTheCallAndKeepsItsRecords) {
  events_.reset();   // every send now fails
  std::vector<DeferredBatchItem> deferred;
  const auto found = discover({"file_read", R"({"path":"src/a/b.rs"})"}, &deferred);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), TurnError::event_dispatch_failed());
  EXPECT_EQ(describe(deferred), std::vector<std::string>{"R AGENTS.md"});   // src/a never reached
}

// The driver ends the batch with the discovery's failure; what was deferred stays.
class FailingDiscovery final : public PostToolContextDiscovery {
 public:
  rt::Task<std::expected<void, TurnError>> discover_post_tool_context(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      std::string, boost::json::value, bool,
                                                                      std::optional<core::ReadRecord>,
                                                                      std::shared_ptr<const core::ToolMap>,
                                                                      std::vector<DeferredBatchItem>* deferred) override {
    ++calls;
    deferred->push_back(DeferredBatchItem{{agents_md::inventory_delta("/p/AGENTS.md")}, std::nullopt, std::nullopt});
    co_return std::unexpected(TurnError::event_dispatch_failed());
  }
  int calls = 0;
};

TEST_F(PostToolDiscoveryTest, TheDriverEndsTheBatchWithTheDiscoveryFailure) {
  auto discovery = std::make_shared<FailingDiscovery>();
  std::vector<core::ContentBlock::ToolUse> uses{use("c1", "file_read", boost::json::parse(R"({"path":"src/a/b.rs"})")),
                                                use("c2", "file_read", boost::json::parse(R"({"path":"src/a/c.rs"})"))};
  app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(tools_));
  ToolBatchPlan plan = plan_tool_batch(uses, tools_, 16, "");
  ToolBatchInput input{uses, std::nullopt, std::move(plan)};
  input.context_discovery = discovery;
  ++frame_.retry.iteration;
  ToolBatchOutcome outcome = block_on(execute_tool_batch_sequentially(runner_, &frame_, std::move(input), &state_));
  auto* failed = std::get_if<ToolBatchOutcome::Failed>(&outcome.v);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, TurnError::event_dispatch_failed());
  EXPECT_EQ(discovery->calls, 1);
  EXPECT_EQ(state_.deferred.size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch
