#include "daemon/facet_registry/plan_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "base/fs_seam.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/tools/plan_tools.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace fs = std::filesystem;
using core::EditPlanError;
using core::PlanEpoch;

std::string read_plan_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void put_plan_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string plan_output_text(const core::ToolOutput& out) {
  const auto* text = std::get_if<core::ToolResultContent::kText>(&out.content.value);
  return text ? *text : "<not text>";
}
std::set<std::string> plan_dir_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

class PlanWriterTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "plans"; }
  std::shared_ptr<PlanWriterImpl> writer() const {
    return std::make_shared<PlanWriterImpl>(PlanWriterParts{{}, {}, dir(), epoch_, nullptr, lock_});
  }
  void set_epoch(PlanEpoch::Phase phase, const std::string& name) {
    epoch_->set(PlanEpoch{phase, (dir() / name).string(), {}});
  }
  std::expected<fs::path, core::ToolError> write_plan(const std::string& text) {
    return runtime_.block_on(writer()->write_plan_entry(text));
  }
  std::expected<fs::path, EditPlanError> edit_plan(const std::string& old_text, const std::string& new_text) {
    return runtime_.block_on(writer()->edit_plan_entry(old_text, new_text));
  }

  base::TempDir tmp_;
  rt::TestRuntime runtime_;
  std::shared_ptr<rt::Locked<PlanEpoch>> epoch_ = std::make_shared<rt::Locked<PlanEpoch>>();
  rt::Mutex<std::monostate> lock_;
};

TEST(PlanFileNames, NumbersAndNames) {
  struct Row {
    std::string_view name;
    std::optional<std::uint32_t> number;
    bool plan_name;
  };
  const Row rows[] = {
      {"plan.md", 1, true},          {"plan-001.md", 1, true},         {"plan-7.md", 7, true},
      {"plan-4294967295.md", 4294967295u, true},                      {"plan-4294967296.md", std::nullopt, true},
      {"plan-99999999999.md", std::nullopt, true},                    {"plan-notes.md", std::nullopt, true},
      {"plan-.md", std::nullopt, true},                               {"plan-+1.md", std::nullopt, true},
      {"plan-003.md.tmp-1", std::nullopt, false},                     {"notes.md", std::nullopt, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(plan_file_number(row.name), row.number) << row.name;
    EXPECT_EQ(is_plan_file_name(row.name), row.plan_name) << row.name;
  }
  EXPECT_EQ(plan_file_name(1), "plan-001.md");
  EXPECT_EQ(plan_file_name(999), "plan-999.md");
  EXPECT_EQ(plan_file_name(1000), "plan-1000.md");
  EXPECT_TRUE(is_orphan_plan_temp_name(".plan-003.md.tmp-77-123-0"));
  EXPECT_TRUE(is_orphan_plan_temp_name(".plan.md.tmp-1"));
  EXPECT_FALSE(is_orphan_plan_temp_name(".notes.md.tmp-1"));
  EXPECT_FALSE(is_orphan_plan_temp_name("plan-003.md.tmp-1"));
  EXPECT_FALSE(is_orphan_plan_temp_name(".plan-notes.md.tmp-1"));
}

// The next number over real directories and epochs.
TEST_F(PlanWriterTest, TheNextPlanNumber) {
  struct Row {
    std::string name;
    std::vector<std::string> files;   // created before the write; none and no directory: missing
    std::optional<std::pair<PlanEpoch::Phase, std::string>> epoch;
    std::string expected;   // the new file, or "" for the exhaustion refusal
  };
  const std::vector<Row> rows = {
      {"missing directory", {}, std::nullopt, "plan-001.md"},
      {"empty directory", {"."}, std::nullopt, "plan-001.md"},
      {"only plan.md", {"plan.md"}, std::nullopt, "plan-002.md"},
      {"short and padded numbers", {"plan-7.md", "plan-010.md"}, std::nullopt, "plan-011.md"},
      {"names without a number", {"plan-notes.md", "plan-.md", "plan-99999999999.md"}, std::nullopt, "plan-001.md"},
      {"deleted active plan", {}, std::pair{PlanEpoch::Phase::draft, std::string("plan-005.md")}, "plan-006.md"},
      {"sealed plan", {"plan-003.md"}, std::pair{PlanEpoch::Phase::sealed, std::string("plan-003.md")}, "plan-004.md"},
      {"the maximum", {"plan-4294967295.md"}, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir());
    epoch_->set(PlanEpoch{});
    for (const std::string& f : row.files) {
      if (f == ".") fs::create_directories(dir());
      else put_plan_file(dir() / f, "old " + f);
    }
    if (row.epoch) set_epoch(row.epoch->first, row.epoch->second);
    const auto before = plan_dir_names(dir());
    auto written = write_plan("# Plan\n");
    if (row.expected.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), "operation not available in this context: " + std::string(kPlanNumberingExhausted));
      EXPECT_EQ(plan_dir_names(dir()), before);
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, dir() / row.expected);
    EXPECT_EQ(read_plan_file(*written), "# Plan\n");
    EXPECT_EQ(epoch_->get(), (PlanEpoch{PlanEpoch::Phase::draft, (dir() / row.expected).string(), {}}));
    for (const std::string& f : row.files) {
      if (f != ".") {
        EXPECT_EQ(read_plan_file(dir() / f), "old " + f) << "never replaced";
      }
    }
  }
}

TEST_F(PlanWriterTest, AnExhaustedNumberingStillEditsTheActivePlan) {
  put_plan_file(dir() / "plan-4294967295.md", "step one\n");
  set_epoch(PlanEpoch::Phase::draft, "plan-4294967295.md");
  EXPECT_FALSE(write_plan("another"));
  ASSERT_TRUE(edit_plan("one", "two"));
  EXPECT_EQ(read_plan_file(dir() / "plan-4294967295.md"), "step two\n");
}

TEST_F(PlanWriterTest, TheWriteSweepsOrphanedTemporariesOnly) {
  for (const char* f : {".plan-003.md.tmp-77-123-0", ".notes.md.tmp-1", "plan-003.md.tmp-1"}) put_plan_file(dir() / f, "x");
  ASSERT_TRUE(write_plan("  the plan, untrimmed \n"));
  EXPECT_EQ(plan_dir_names(dir()), (std::set<std::string>{".notes.md.tmp-1", "plan-003.md.tmp-1", "plan-001.md"}));
  EXPECT_EQ(read_plan_file(dir() / "plan-001.md"), "  the plan, untrimmed \n");
}

TEST_F(PlanWriterTest, BlankContentWritesNothing) {
  auto written = write_plan(" \n\t ");
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::holds_alternative<core::ToolError::InvalidInput>(written.error().v));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(PlanWriterTest, Edits) {
  struct Row {
    std::string name;
    std::string plan, old_text, new_text;
    std::string expected_file;                      // the file afterwards
    std::optional<std::size_t> error_index;         // the EditPlanError alternative
    std::uint64_t count = 0;                        // for an ambiguous one
    std::string diagnostics;                        // its exact diagnostic, when given
  };
  constexpr std::string_view kWiden =
      "\nto target one site, widen old_string with surrounding context until it appears exactly once; for an "
      "intentional repeated change, repeat the edit once per occurrence with a widened anchor";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "- step\n";
  const std::vector<Row> rows = {
      {"unique", "a\nb\n", "b", "c", "a\nc\n", std::nullopt},
      {"twice", "a\nx\nb\nx\n", "x", "y", "a\nx\nb\nx\n", 4, 2, "\nmatches on lines: 2, 4" + std::string(kWiden)},
      {"ten times", ten, "step", "s", ten, 4, 10,
       "\nmatches on lines: 1, 2, 3, 4, 5, 6, 7, 8, …and 2 more" + std::string(kWiden)},
      {"no overlaps", "aaa", "aa", "b", "ba", std::nullopt},
      {"empty old_string", "abc", "", "x", "abc", 4, 4},
      {"blank result", "abc", "abc", "   ", "abc", 5},
      {"not found", "abc", "zzz", "y", "abc", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put_plan_file(dir() / "plan-001.md", row.plan);
    set_epoch(PlanEpoch::Phase::draft, "plan-001.md");
    auto edited = edit_plan(row.old_text, row.new_text);
    EXPECT_EQ(read_plan_file(dir() / "plan-001.md"), row.expected_file);
    if (!row.error_index) {
      ASSERT_TRUE(edited) << edited.error().display();
      EXPECT_EQ(*edited, dir() / "plan-001.md");
      continue;
    }
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().v.index(), *row.error_index) << edited.error().display();
    if (const auto* many = std::get_if<EditPlanError::OldStringAmbiguous>(&edited.error().v)) {
      EXPECT_EQ(many->count, row.count);
      if (!row.diagnostics.empty()) {
        EXPECT_EQ(many->diagnostics, row.diagnostics);
      }
    }
    if (const auto* missing = std::get_if<EditPlanError::OldStringNotFound>(&edited.error().v)) {
      EXPECT_TRUE(missing->diagnostics.starts_with('\n')) << missing->diagnostics;
    }
  }
  EXPECT_EQ(plan_dir_names(dir()), std::set<std::string>{"plan-001.md"}) << "no temporary left";
}

TEST_F(PlanWriterTest, EpochsThatRefuseEdits) {
  auto none = edit_plan("a", "b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no active plan has been written; call write_plan first");

  put_plan_file(dir() / "plan-001.md", "approved\n");
  set_epoch(PlanEpoch::Phase::sealed, "plan-001.md");
  auto sealed = edit_plan("approved", "changed");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(),
            "the active plan has been approved and sealed; start a new plan with write_plan instead");
  EXPECT_EQ(read_plan_file(dir() / "plan-001.md"), "approved\n");

  set_epoch(PlanEpoch::Phase::draft, "plan-009.md");
  auto missing_file = edit_plan("a", "b");
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(std::holds_alternative<EditPlanError::ReadFailed>(missing_file.error().v));
}

// The session's lock: overlapping writes take distinct numbers, overlapping edits both land.
TEST_F(PlanWriterTest, OverlappingWritesAndEditsAreSerialised) {
  // Each task its own writer, as each call has; the writers outlive their tasks.
  std::vector<std::shared_ptr<PlanWriterImpl>> writers;
  std::vector<rt::JoinHandle<std::expected<fs::path, core::ToolError>>> writes;
  for (int i = 0; i < 16; ++i) {
    writers.push_back(writer());
    writes.push_back(runtime_.spawn(writers.back()->write_plan_entry("plan " + std::to_string(i) + "\n")));
  }
  std::set<fs::path> paths;
  std::set<std::string> contents;
  for (auto& w : writes) {
    auto joined = runtime_.block_on(w.join());
    ASSERT_TRUE(joined);
    ASSERT_TRUE(*joined) << joined->error().display();
    paths.insert(**joined);
    contents.insert(read_plan_file(**joined));
  }
  EXPECT_EQ(paths.size(), 16u);
  EXPECT_EQ(contents.size(), 16u) << "none overwritten";
  EXPECT_EQ(paths.count(dir() / "plan-016.md"), 1u);

  put_plan_file(dir() / "plan-020.md", "alpha\nbeta\n");
  set_epoch(PlanEpoch::Phase::draft, "plan-020.md");
  const auto one = writer(), two = writer();
  auto first = runtime_.spawn(one->edit_plan_entry("alpha", "ALPHA"));
  auto second = runtime_.spawn(two->edit_plan_entry("beta", "BETA"));
  EXPECT_TRUE(runtime_.block_on(first.join()).value());
  EXPECT_TRUE(runtime_.block_on(second.join()).value());
  EXPECT_EQ(read_plan_file(dir() / "plan-020.md"), "ALPHA\nBETA\n");
}

// A file system that refuses one call.
class Refusing final : public base::FileSystem {
 public:
  explicit Refusing(std::string_view call) : call_(call) {}
  int rename(const char* from, const char* to) override {
    return call_ == "rename" ? fail() : base::FileSystem::rename(from, to);
  }
  int link(const char* from, const char* to) override { return call_ == "link" ? fail() : base::FileSystem::link(from, to); }
  int fsync(int fd) override { return call_ == "fsync" ? fail() : base::FileSystem::fsync(fd); }

 private:
  int fail() {
    errno = EXDEV;
    return -1;
  }
  std::string call_;
};

TEST_F(PlanWriterTest, AFailedStepLeavesTheOldPlanAndNoTemporary) {
  put_plan_file(dir() / "plan-001.md", "old\n");
  set_epoch(PlanEpoch::Phase::draft, "plan-001.md");
  for (const char* call : {"rename", "fsync"}) {
    SCOPED_TRACE(call);
    Refusing refusing(call);
    base::ScopedFileSystem scoped(refusing);
    auto edited = edit_plan("old", "new");
    ASSERT_FALSE(edited);
    EXPECT_TRUE(std::holds_alternative<EditPlanError::WriteFailed>(edited.error().v));
    EXPECT_EQ(read_plan_file(dir() / "plan-001.md"), "old\n");
    EXPECT_EQ(plan_dir_names(dir()), std::set<std::string>{"plan-001.md"});
  }
  Refusing refusing("link");
  base::ScopedFileSystem scoped(refusing);
  auto written = write_plan("next");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "edit failed to apply");
  EXPECT_EQ(epoch_->get().path, (dir() / "plan-001.md").string()) << "the epoch stays";
  EXPECT_EQ(plan_dir_names(dir()), std::set<std::string>{"plan-001.md"});
}

// The two tools over the real writer.
class PlanToolsTest : public PlanWriterTest {
 protected:
  core::ToolOutput run(const core::Tool& tool, std::string_view input, bool with_writer = true) {
    core::ToolContext context(tmp_.path(), {}, nullptr, "s", "a");
    if (with_writer) context.plan_writer = writer();
    return runtime_.block_on(tool.execute(boost::json::parse(input), context));
  }
  tools::WritePlanTool write_tool;
  tools::EditPlanTool edit_tool;
};

TEST_F(PlanToolsTest, WriteReturnsItsDeltasInOrder) {
  using D = core::StateDelta;
  const auto first = run(write_tool, R"({"content":"\n# Plan\nstep one\n"})");
  ASSERT_FALSE(first.is_error) << plan_output_text(first);
  const std::string p1 = (dir() / "plan-001.md").string();
  EXPECT_EQ(plan_output_text(first), "plan written: " + p1);
  EXPECT_EQ(first.deltas, (std::vector<D>{D{D::FlagImportant{p1, core::FlagMode::included}}, D{D::ActivePlanSet{p1}}}));
  EXPECT_EQ(read_plan_file(p1), "\n# Plan\nstep one\n");

  const auto second = run(write_tool, R"({"content":"# Plan two"})");
  const std::string p2 = (dir() / "plan-002.md").string();
  EXPECT_EQ(second.deltas, (std::vector<D>{D{D::UnflagImportant{p1}}, D{D::FlagImportant{p2, core::FlagMode::included}},
                                           D{D::ActivePlanSet{p2}}}));

  const auto edited = run(edit_tool, R"({"old_string":"two","new_string":"2"})");
  EXPECT_EQ(plan_output_text(edited), "plan updated: " + p2);
  EXPECT_TRUE(edited.deltas.empty());
  EXPECT_EQ(read_plan_file(p2), "# Plan 2");
  EXPECT_EQ(read_plan_file(p1), "\n# Plan\nstep one\n");
}

TEST_F(PlanToolsTest, FailuresReachTheModelAsTheirTexts) {
  struct Row {
    std::string name;
    bool write;
    std::string input;
    bool with_writer;
    std::string text_start;
  };
  const std::string no_writer = "operation not available in this context: plan writer is unavailable in this context";
  const std::vector<Row> rows = {
      {"no writer, write", true, R"({"content":"x"})", false, no_writer},
      {"no writer, edit", false, R"({"old_string":"a","new_string":"b"})", false, no_writer},
      {"no active plan", false, R"({"old_string":"a","new_string":"b"})", true,
       "operation not available in this context: no active plan has been written; call write_plan first"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = run(row.write ? static_cast<const core::Tool&>(write_tool) : edit_tool, row.input, row.with_writer);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(plan_output_text(out), row.text_start);
  }
  const auto blank = run(write_tool, R"({"content":" \n "})");
  EXPECT_TRUE(blank.is_error);
  EXPECT_NE(plan_output_text(blank).find("content must contain non-whitespace plan text"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_FALSE(run(write_tool, R"({"content":"a x b x"})").is_error);
  const auto twice = run(edit_tool, R"({"old_string":"x","new_string":"y"})");
  EXPECT_TRUE(twice.is_error);
  EXPECT_NE(plan_output_text(twice).find("old_string appeared 2 times in the active plan; it must appear exactly once\n"
                                       "matches on lines: 1, 1\n"),
            std::string::npos)
      << plan_output_text(twice);
  const auto emptied = run(edit_tool, R"({"old_string":"a x b x","new_string":" "})");
  EXPECT_NE(plan_output_text(emptied).find("the edited active plan must contain non-whitespace content"), std::string::npos);
}

}  // namespace
}  // namespace ow::daemon::facet_registry
