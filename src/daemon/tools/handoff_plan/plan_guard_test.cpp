#include "daemon/tools/handoff_plan/plan_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/tool/tool_result.hpp"
#include "daemon/tools/handoff_plan/handoff_completion.hpp"
#include "daemon/tools/handoff_plan/plan_seal.hpp"

namespace ow::daemon::handoff_plan {
namespace {

namespace fs = std::filesystem;

std::string text_of(const core::ToolOutput& output) {
  const auto* text = std::get_if<0>(&output.content.value);
  return text ? *text : std::string();
}

class PlanDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("handoff-guard-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) const { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  fs::path dir_;
};

TEST(PlanFileNames, PlanAndGoalNames) {
  struct Row {
    std::string_view name;
    bool plan;
    bool goal;
  };
  for (const Row& row : std::initializer_list<Row>{{"plan.md", true, false},
                                                   {"plan-7.md", true, false},
                                                   {"plan-001.md", true, false},
                                                   {"plan-draft.md", true, false},
                                                   {"plan.txt", false, false},
                                                   {"plans.md", false, false},
                                                   {"myplan.md", false, false},
                                                   {"goal-1.md", false, true},
                                                   {"goal-001.md", false, true},
                                                   {"goal.md", false, false},
                                                   {"", false, false}}) {
    EXPECT_EQ(is_plan_file(row.name), row.plan) << row.name;
    EXPECT_EQ(is_goal_file(row.name), row.goal) << row.name;
  }
}

TEST_F(PlanDir, ScanFingerprintsOnlyPlanFilesSortedByName) {
  write("plan-002.md", "two");
  write("plan-001.md", "one");
  write("goal-001.md", "goal");
  write("notes.md", "notes");
  write("log.jsonl", "{}");
  auto scan = scan_plan_dir_fingerprints(dir_);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->size(), 2u);
  EXPECT_EQ((*scan)[0].name, "plan-001.md");
  EXPECT_EQ((*scan)[1].name, "plan-002.md");
  EXPECT_EQ((*scan)[0].fingerprint, core::plan_fingerprint("one"));
  EXPECT_EQ((*scan)[0].fingerprint.size(), 64u);
  EXPECT_EQ(scan_goal_files_sync(dir_), std::vector<std::string>{"goal-001.md"});
  EXPECT_TRUE(scan_goal_files_sync(dir_ / "missing").empty());
}

TEST_F(PlanDir, ScanFailuresNameTheEntry) {
  write("elsewhere.md", "x");
  fs::create_symlink(dir_ / "elsewhere.md", dir_ / "plan.md");
  auto linked = scan_plan_dir_fingerprints(dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "plan directory entry `plan.md` is not a regular file");
  EXPECT_EQ(text_of(guard_verification_refusal("", linked.error())),
            "plan handoff guard could not verify the plan directory; call handoff_plan again (plan directory entry "
            "`plan.md` is not a regular file)");
  auto missing = scan_plan_dir_fingerprints(dir_ / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to enumerate plan directory `" + (dir_ / "gone").string() + "`: "))
      << missing.error();
}

TEST(PlanGuard, FindingsAndRefusals) {
  const fs::path active = "/s/plan-002.md";
  const std::string a = core::plan_fingerprint("active");
  const std::string refused_untracked =
      "plan handoff refused because the plan directory contains newer or changed plans:\n- `plan-003.md`: untracked\n\n"
      "Adopt the intended plan with write_plan, or call handoff_plan again with `confirm_plan_path` naming `plan-002.md`.";
  DurablePlanKnowledge sealed_one;
  sealed_one.known_names = {"plan-001.md"};
  sealed_one.sealed_snapshot = PlanSnapshot{{"plan-001.md", core::plan_fingerprint("old")}};
  DurablePlanKnowledge sealed_active;   // the active plan itself was approved before
  sealed_active.known_names = {"plan-002.md"};
  sealed_active.sealed_snapshot = PlanSnapshot{{"plan-002.md", core::plan_fingerprint("approved")}};
  struct Row {
    std::string what;
    PlanSnapshot scan;
    DurablePlanKnowledge known;
    std::optional<std::string> confirm;
    std::optional<std::string> refusal;   // nothing: the guard passes
  };
  const std::vector<Row> rows = {
      {"only the active plan", {{"plan-002.md", a}}, {}, std::nullopt, std::nullopt},
      {"active plan changed since it was read",
       {{"plan-002.md", core::plan_fingerprint("other")}},
       {},
       std::nullopt,
       "plan handoff refused: `plan-002.md` changed while it was being read; call handoff_plan again"},
      {"an untracked numbered plan", {{"plan-002.md", a}, {"plan-003.md", "x"}}, {}, std::nullopt, refused_untracked},
      {"confirmed by base name", {{"plan-002.md", a}, {"plan-003.md", "x"}}, {}, "plan-002.md", std::nullopt},
      {"confirmed by full path", {{"plan-002.md", a}, {"plan-003.md", "x"}}, {}, "/s/plan-002.md", std::nullopt},
      {"confirmation naming the untracked file",
       {{"plan-002.md", a}, {"plan-003.md", "x"}},
       {},
       "plan-003.md",
       "handoff_plan invalid input: confirm_plan_path must name the active plan `plan-002.md`"},
      {"no findings ignores any confirmation", {{"plan-002.md", a}}, {}, "whatever.md", std::nullopt},
      {"a sealed plan edited by hand",
       {{"plan-001.md", core::plan_fingerprint("edited")}, {"plan-002.md", a}},
       sealed_one,
       std::nullopt,
       "plan handoff refused because the plan directory contains newer or changed plans:\n- `plan-001.md`: modified "
       "since seal\n\nAdopt the intended plan with write_plan, or call handoff_plan again with `confirm_plan_path` "
       "naming `plan-002.md`."},
      {"the approved active plan edited by hand",
       {{"plan-002.md", a}},
       sealed_active,
       std::nullopt,
       "plan handoff refused because the plan directory contains newer or changed plans:\n- `plan-002.md`: modified "
       "since approval\n\nAdopt the intended plan with write_plan, or call handoff_plan again with `confirm_plan_path` "
       "naming `plan-002.md`."},
      {"the sealed plan unchanged", {{"plan-001.md", core::plan_fingerprint("old")}, {"plan-002.md", a}}, sealed_one,
       std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    const std::optional<core::ToolOutput> out = judge_guard_scan("", row.scan, active, a, row.known, row.confirm);
    if (!row.refusal) {
      EXPECT_FALSE(out) << row.what << ": " << (out ? text_of(*out) : "");
      continue;
    }
    ASSERT_TRUE(out) << row.what;
    // The framework's invalid-input output goes on with the tool's examples.
    if (row.refusal->find("invalid input: ") != std::string::npos)
      EXPECT_TRUE(text_of(*out).starts_with(*row.refusal + "\n")) << row.what << ": " << text_of(*out);
    else
      EXPECT_EQ(text_of(*out), *row.refusal) << row.what;
    EXPECT_TRUE(out->is_error) << row.what;
  }
  // Findings sort by name, then label.
  EXPECT_EQ(guard_findings({{"plan-b.md", "1"}, {"plan-a.md", "2"}}, "plan-c.md", {}),
            (std::vector<GuardFinding>{{"plan-a.md", "untracked"}, {"plan-b.md", "untracked"}}));
}

TEST(PlanGuard, PreSealVerification) {
  const fs::path active = "/s/plan-001.md";
  const std::string a = core::plan_fingerprint("active");
  const PlanSnapshot guarded{{"plan-001.md", a}, {"plan-002.md", "two"}};
  struct Row {
    std::string what;
    PlanSnapshot fresh;
    std::optional<std::string> refusal;
  };
  for (const Row& row : std::vector<Row>{
           {"unchanged", guarded, std::nullopt},
           {"active plan edited during the question",
            {{"plan-001.md", "edited"}, {"plan-002.md", "two"}},
            "plan directory changed during handoff: `plan-001.md`; call handoff_plan again"},
           {"another plan deleted", {{"plan-001.md", a}}, "plan directory changed during handoff: plan-002.md; call handoff_plan again"},
           {"one changed, one added",
            {{"plan-001.md", a}, {"plan-002.md", "2"}, {"plan-003.md", "3"}},
            "plan directory changed during handoff: plan-002.md, plan-003.md; call handoff_plan again"},
       }) {
    const std::optional<core::ToolOutput> out = judge_pre_seal_scan("", guarded, row.fresh, active, a);
    if (!row.refusal) {
      EXPECT_FALSE(out) << row.what;
      continue;
    }
    ASSERT_TRUE(out) << row.what;
    EXPECT_EQ(text_of(*out), *row.refusal) << row.what;
  }
}

TEST(PlanSeal, PreflightOutcomes) {
  auto sealed_record = [](std::string path) {
    return core::Message{core::Message::StateUpdate{
        core::StateDelta{core::StateDelta::PlanEpochSealedV2{std::move(path), {}}}, base::now_utc()}};
  };
  auto draft_record = [](std::string path) {
    return core::Message{
        core::Message::StateUpdate{core::StateDelta{core::StateDelta::ActivePlanSet{std::move(path)}}, base::now_utc()}};
  };
  using Loaded = std::expected<std::vector<core::Message>, std::string>;
  struct Row {
    std::string what;
    Loaded durable;
    int outcome;   // 0 append, 1 already sealed, 2 refuse
  };
  const std::vector<Row> rows = {
      {"no plan history", Loaded(std::vector<core::Message>{}), 0},
      {"a draft of the path", Loaded(std::vector<core::Message>{draft_record("/s/plan-001.md")}), 0},
      {"sealed for the same path", Loaded(std::vector<core::Message>{draft_record("/s/plan-001.md"), sealed_record("/s/plan-001.md")}), 1},
      {"sealed, spelled with a doubled slash", Loaded(std::vector<core::Message>{sealed_record("/s//plan-001.md")}), 1},
      {"sealed for another path", Loaded(std::vector<core::Message>{sealed_record("/s/plan.md")}), 0},
      {"history unreadable", Loaded(std::unexpect, "disk gone"), 2},
  };
  for (const Row& row : rows) {
    const PreflightOutcome got = seal_preflight(row.durable, "/s/plan-001.md");
    EXPECT_EQ(static_cast<int>(got.v.index()), row.outcome) << row.what;
    if (const auto* refused = std::get_if<PreflightOutcome::Refuse>(&got.v)) {
      EXPECT_EQ(refused->error,
                "plan epoch seal preflight could not verify durable seal state; refusing to append (disk gone)");
    }
  }
}

TEST(HandoffCompletion, StaleFlagsAndGoalSummary) {
  using core::FlagMode;
  const std::vector<std::pair<std::string, FlagMode>> flags = {{"/s/plan.md", FlagMode::included},
                                                              {"/s/plan-2.md", FlagMode::included},
                                                              {"/s/goal-001.md", FlagMode::included},
                                                              {"/p/notes.md", FlagMode::included},
                                                              {"/s/plan-3.md", FlagMode::referenced}};
  auto paths = [](const std::vector<core::StateDelta>& deltas) {
    std::vector<std::string> out;
    for (const core::StateDelta& d : deltas) out.push_back(std::get<core::StateDelta::UnflagImportant>(d.v).path);
    return out;
  };
  EXPECT_EQ(paths(stale_flag_deltas(flags, "plan.md", true)), (std::vector<std::string>{"/s/plan-2.md", "/s/goal-001.md"}));
  EXPECT_EQ(paths(stale_flag_deltas(flags, "plan.md", false)), (std::vector<std::string>{"/s/plan-2.md"}));
  EXPECT_TRUE(stale_flag_deltas({{"/s/plan.md", FlagMode::included}}, "plan.md", true).empty());
  EXPECT_EQ(handoff_goal_summary("/p/plan.md"), "Read and implement fully the plan file /p/plan.md");
}

TEST(HandoffContinuation, OneLinePlan) {
  EXPECT_EQ(format_approved_plan_prompt("/s/plan-001.md", "Do the thing."),
            "The plan has already been approved; do not ask for confirmation before starting. The approved plan is "
            "embedded below, so start from this text without first reading the plan file. The durable plan file path "
            "is `/s/plan-001.md` for future compaction or recovery reference.\n"
            "\n"
            "<approved-plan>\n"
            "Do the thing.\n"
            "</approved-plan>\n"
            "\n"
            "Implement the approved plan immediately.");
}

}  // namespace
}  // namespace ow::daemon::handoff_plan
