// The selections a compaction makes of what comes back after its summary, and the gathering of
// the plan and the flagged files, over small real directories where files matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>

#include "base/test_temp_dir.hpp"
#include "core/tool/sinks.hpp"
#include "daemon/compaction/agents_reattach.hpp"
#include "daemon/compaction/orchestrator/carried_files.hpp"
#include "daemon/compaction/orchestrator/reattach.hpp"

namespace ow::daemon::compaction {
namespace {

namespace fs = std::filesystem;
using agents_reattach::AgentsMdReattachment;
using agents_reattach::AgentsMdReattachmentSelection;
using agents_reattach::select_agents_md_reattachment;

agents_ledger::AgentsMdLedgerEntry hit(std::string path) { return {fs::path(path), "h", false, std::nullopt}; }

TEST(AgentsMdReattachment, Selection) {
  struct Row {
    std::string name;
    agents_ledger::Ledger ledger;
    std::optional<fs::path> base;
    std::map<fs::path, std::string> loaded;
    std::map<fs::path, std::string> tail;
    std::vector<AgentsMdReattachment> selected;
    std::vector<fs::path> others;
  };
  const std::string a = "rules a", b = "rules b", c = "rules c", root = "root rules";
  const std::vector<Row> rows = {
      {"no base and an empty ledger", {}, std::nullopt, {}, {}, {}, {}},
      {"base first, the two newest ledger files after it, the third named",
       {hit("/p/AGENTS.md"), hit("/p/a/AGENTS.md"), hit("/p/b/AGENTS.md"), hit("/p/c/AGENTS.md")},
       fs::path("/p/AGENTS.md"),
       {{"/p/AGENTS.md", root}, {"/p/a/AGENTS.md", a}, {"/p/b/AGENTS.md", b}, {"/p/c/AGENTS.md", c}},
       {},
       {{"/p/AGENTS.md", root}, {"/p/c/AGENTS.md", c}, {"/p/b/AGENTS.md", b}},
       {"/p/a/AGENTS.md"}},
      {"identical texts: the newer one selected, the older named",
       {hit("/p/a/AGENTS.md"), hit("/p/b/AGENTS.md")},
       std::nullopt,
       {{"/p/a/AGENTS.md", a}, {"/p/b/AGENTS.md", a}},
       {},
       {{"/p/b/AGENTS.md", a}},
       {"/p/a/AGENTS.md"}},
      {"a file the tail shows unchanged is neither selected nor named",
       {hit("/p/a/AGENTS.md"), hit("/p/b/AGENTS.md")},
       std::nullopt,
       {{"/p/a/AGENTS.md", a}, {"/p/b/AGENTS.md", b}},
       {{"/p/b/AGENTS.md", core::content_hash(b)}},
       {{"/p/a/AGENTS.md", a}},
       {}},
      {"a tail hash of an older text does not cover the file",
       {hit("/p/b/AGENTS.md")},
       std::nullopt,
       {{"/p/b/AGENTS.md", b}},
       {{"/p/b/AGENTS.md", core::content_hash("old")}},
       {{"/p/b/AGENTS.md", b}},
       {}},
      {"an unloaded base is an ordinary ledger path",
       {hit("/p/AGENTS.md")},
       fs::path("/p/AGENTS.md"),
       {},
       {},
       {},
       {"/p/AGENTS.md"}},
      {"a ledger file that failed to load is named",
       {hit("/p/a/AGENTS.md")},
       std::nullopt,
       {},
       {},
       {},
       {"/p/a/AGENTS.md"}},
  };
  for (const Row& row : rows) {
    const AgentsMdReattachmentSelection got = select_agents_md_reattachment(row.ledger, row.base, row.loaded, row.tail);
    EXPECT_EQ(got.selected, row.selected) << row.name;
    EXPECT_EQ(got.other_paths, row.others) << row.name;
  }
}

TEST(SkillReinjectionIndex, TextWithAndWithoutAPrefix) {
  const rl::Timestamp at = base::now_utc();
  const core::Message plain = skill_reinjection_index_message({"zeta", "alpha", "zeta"}, at, std::nullopt);
  const auto& reminder = std::get<core::Message::SystemReminder>(plain.value).reminder;
  EXPECT_EQ(reminder.slug, "skill-reinjection");
  EXPECT_EQ(reminder.display_name, "Skill reinjection index");
  EXPECT_EQ(reminder.emitted_at, at);
  EXPECT_EQ(reminder.body,
            "These skills were activated earlier in this session (chained references included):\n\n- alpha\n- zeta\n\n"
            "Compaction no longer reloads these skills' instruction bodies automatically.\n"
            "When a listed skill's guidance is relevant to the work ahead, call the `skill`\n"
            "tool with its name to read the instructions again.");
  const auto& reason = std::get<core::KnownSystemReminderReason::SkillReferenceIndex>(reminder.reason.known()->value);
  EXPECT_EQ(reason.names, (std::vector<std::string>{"alpha", "zeta"}));

  const core::Message prefixed = skill_reinjection_index_message({"alpha"}, at, std::string("ow_"));
  EXPECT_NE(std::get<core::Message::SystemReminder>(prefixed.value).reminder.body.find("call the `ow_skill`\n"),
            std::string::npos);
}

core::Message completion(std::string handle) {
  return core::Message{core::Message::SubagentComplete{std::move(handle), {}, "done", base::now_utc()}};
}
core::Message delivery(std::string handle) {
  core::Notification n;
  n.notification_type.v = core::NotificationType::SubagentComplete{std::move(handle), {}};
  return core::Message{core::Message::Notification{{n}, base::now_utc()}};
}
core::Message fencepost_entry() { return core::Message{core::Message::CompactionFencepost{}}; }

TEST(UndeliveredSubagentCompletions, OnlyTheCurrentWindowAndOnlyLaterDeliveries) {
  struct Row {
    std::string name;
    std::vector<core::Message> history;
    std::vector<std::string> handles;
  };
  const std::vector<Row> rows = {
      {"undelivered", {completion("a")}, {"a"}},
      {"delivered later", {completion("a"), delivery("a")}, {}},
      {"a notification before the completion does not deliver it", {delivery("a"), completion("a")}, {"a"}},
      {"another handle's delivery", {completion("a"), delivery("b")}, {"a"}},
      {"before the last fencepost", {completion("a"), fencepost_entry(), completion("b")}, {"b"}},
      {"twice, both undelivered", {completion("a"), completion("a")}, {"a", "a"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> got;
    for (const auto& c : select_undelivered_subagent_completions(row.history)) got.push_back(c.handle);
    EXPECT_EQ(got, row.handles) << row.name;
  }
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

core::Message read_call(std::string tool, boost::json::value input) {
  core::Message::Assistant a;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"t1", std::move(tool), std::move(input), std::nullopt}});
  return core::Message{std::move(a)};
}

// Relative paths are the working directory's, as the read tools take them.
TEST(LiteralReadPaths, OnlyTheTwoReadToolsOfFilesThatStillExist) {
  base::TempDir tmp;
  const fs::path project = fs::canonical(tmp.path());
  write_file(project / "src/a.txt", "a");
  write_file(project / "b.txt", "b");
  const std::vector<core::Message> tail = {
      read_call("file_read", boost::json::parse(R"({"path":"a.txt"})")),
      read_call("file_read_hashline", boost::json::object{{"path", (project / "b.txt").string()}}),
      read_call("file_read", boost::json::parse(R"({"path":"gone.txt"})")),
      read_call("file_write", boost::json::parse(R"({"path":"b.txt"})")),
      read_call("file_read", boost::json::parse(R"({"path":7})")),
  };
  EXPECT_EQ(literal_read_paths(tail, project, project / "src"),
            (std::set<fs::path>{project / "src/a.txt", project / "b.txt"}));
}

class CarriedFilesTest : public ::testing::Test {
 protected:
  CarriedFilesTest() { fs::create_directories(project_); }
  base::TempDir tmp_;
  fs::path project_ = fs::canonical(tmp_.path()) / "project";
};

TEST_F(CarriedFilesTest, ThePlanEndsTheCompactionOnlyWhenItCannotBeCarried) {
  struct Row {
    std::string name;
    std::optional<std::string> plan_text;   // none: no file
    std::string error;                      // empty: gathered
  };
  const fs::path plan = project_ / "plan.md";
  const std::vector<Row> rows = {
      {"a plan", "step one", ""},
      {"white space only", " \n\t", "active plan file " + plan.string() + " is empty; compaction cannot carry the plan"},
      {"missing", std::nullopt, "failed to read active plan file " + plan.string() + ": No such file or directory"},
  };
  for (const Row& row : rows) {
    fs::remove(plan);
    if (row.plan_text) write_file(plan, *row.plan_text);
    CarriedFilesInputs inputs{{}, project_, plan, std::nullopt};
    auto got = gather_carried_files(inputs);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << row.name << ": " << got.error();
      ASSERT_TRUE(got->plan) << row.name;
      EXPECT_EQ(got->plan->text, *row.plan_text) << row.name;
      EXPECT_EQ(got->plan->canonical, plan) << row.name;
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error(), row.error) << row.name;
    }
  }
}

TEST_F(CarriedFilesTest, FlagsAreReadNamedOrSkipped) {
  const fs::path outside = fs::canonical(tmp_.path()) / "outside";
  write_file(project_ / "plan.md", "the plan");
  write_file(project_ / "src/main.cpp", "int main() {}");
  write_file(outside / "secret.txt", "not carried");
  write_file(outside / "goal.md", "the goal");
  fs::create_directories(project_ / "dir");
  CarriedFilesInputs inputs;
  inputs.project_dir = project_;
  inputs.plan_path = project_ / "plan.md";
  inputs.goal_path = outside / "goal.md";
  inputs.flags = {
      {"src/main.cpp", core::FlagMode::included},          // relative to the project, not the working directory
      {"plan.md", core::FlagMode::included},               // the plan is carried on its own
      {"missing.txt", core::FlagMode::referenced},         // named without reading
      {(outside / "secret.txt").string(), core::FlagMode::included},
      {(outside / "goal.md").string(), core::FlagMode::included},
      {"nowhere.txt", core::FlagMode::included},
      {"dir", core::FlagMode::included},
  };
  auto got = gather_carried_files(inputs);
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> included;
  for (const auto& f : got->included) included.push_back(f.path.string() + "=" + f.content);
  EXPECT_EQ(included, (std::vector<std::string>{"src/main.cpp=int main() {}", (outside / "goal.md").string() + "=the goal"}));
  EXPECT_EQ(got->included[0].full_size_bytes, 13u);
  EXPECT_EQ(got->referenced, (std::vector<fs::path>{"missing.txt"}));
  EXPECT_EQ(got->project_root, project_);
}

TEST_F(CarriedFilesTest, WithoutAProjectRootOnlyThePlanOrGoalIsAllowed) {
  const fs::path outside = fs::canonical(tmp_.path()) / "outside";
  write_file(outside / "goal.md", "the goal");
  write_file(outside / "other.md", "other");
  CarriedFilesInputs inputs;
  inputs.project_dir = tmp_.path() / "no-such-project";
  inputs.goal_path = outside / "goal.md";
  inputs.flags = {{(outside / "goal.md").string(), core::FlagMode::included},
                  {(outside / "other.md").string(), core::FlagMode::included}};
  auto got = gather_carried_files(inputs);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->project_root);
  ASSERT_EQ(got->included.size(), 1u);
  EXPECT_EQ(got->included[0].content, "the goal");
}

}  // namespace
}  // namespace ow::daemon::compaction
