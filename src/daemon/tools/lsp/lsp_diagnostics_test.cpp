#include "daemon/tools/lsp/lsp_diagnostics.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ow::daemon::tools::lsp {
namespace {
namespace json = boost::json;

std::string diagnostics_output_text(const core::ToolOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output.content.value)) return *text;
  return "<not text>";
}

json::value raw_json(std::string_view text) { return json::parse(text); }

TEST(TargetDiagnostics, ConvertsAndDropsUnusableEntries) {
  const std::vector<json::value> input = {
      raw_json(R"({"range":{"start":{"line":2,"character":1},"end":{"line":2,"character":3}},"message":"no severity"})"),
      raw_json(R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":7,"message":"odd"})"),
      raw_json(R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":1}},"severity":1,"message":"e","source":"cc"})"),
      raw_json(R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":1}},"severity":4,"message":"hint","source":5})"),
      raw_json(R"({"range":{"start":{"line":1,"character":0}},"severity":1,"message":"no end"})"),
      raw_json(R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":1}},"severity":1})"),
      raw_json(R"({"range":{"start":{"line":-1,"character":99999999999},"end":{"line":1,"character":1}},"severity":2,"message":"w"})"),
      raw_json(R"("not an object")"),
  };
  const TargetDiagnostics got = target_diagnostics("a.c", DiagnosticsStatus::complete, input);
  EXPECT_EQ(rl::to_json(got),
            R"({"target":"a.c","status":"complete","diagnostics":[)"
            R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":1}},"severity":1,"message":"e","source":"cc"},)"
            R"({"range":{"start":{"line":0,"character":0},"end":{"line":1,"character":1}},"severity":2,"message":"w"},)"
            R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"severity":3,"message":"odd"},)"
            R"({"range":{"start":{"line":2,"character":1},"end":{"line":2,"character":3}},"severity":3,"message":"no severity"},)"
            R"({"range":{"start":{"line":1,"character":0},"end":{"line":1,"character":1}},"severity":4,"message":"hint"}],)"
            R"("truncated":false})");
}

TEST(HarvestPushed, NewestMatchingBatchAfterNormalising) {
  const std::vector<ow::lsp::PublishedDiagnostics> snapshot = {
      {"file:///p/a%20b.c", {json::value("first")}},
      {"file:///p/other.c", {json::value("other")}},
      {"file://localhost/p/a b.c", {json::value("newest")}},
      {"file://host/p/a b.c", {json::value("elsewhere")}},
  };
  const auto found = harvest_pushed_for_document(snapshot, "file:///p/a%20b.c");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<json::value>{json::value("newest")});
  EXPECT_FALSE(harvest_pushed_for_document(snapshot, "file:///p/missing.c"));
  EXPECT_FALSE(harvest_pushed_for_document({}, "file:///p/a.c"));
}

TEST(AnalysisWaitExhaustion, Table) {
  using S = DiagnosticsStatus;
  const std::vector<json::value> one = {
      raw_json(R"({"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"message":"m"})")};
  struct Row {
    const char* name;
    bool pull_sent, pull_completed;
    S fallback;
    bool stash, harvested;
    S status;
    std::size_t count;
  };
  const std::vector<Row> rows = {
      {"pushed, no pull", false, false, S::complete, false, true, S::complete, 1},
      {"pushed, pull unanswered", true, false, S::complete, false, true, S::partial, 1},
      {"pushed, pull answered", true, true, S::partial, false, true, S::complete, 1},
      {"nothing, pull answered: the fallback and the stash", true, true, S::partial, true, false, S::partial, 1},
      {"nothing, pull answered empty", true, true, S::complete, false, false, S::complete, 0},
      {"nothing, no pull answer", true, false, S::complete, true, false, S::timed_out, 1},
      {"nothing at all", false, false, S::complete, false, false, S::timed_out, 0},
  };
  for (const Row& row : rows) {
    const auto got = diagnostics_after_analysis_wait_exhaustion(
        "t", row.pull_sent, row.pull_completed, row.fallback, row.stash ? std::optional(one) : std::nullopt,
        row.harvested ? std::optional(one) : std::nullopt);
    EXPECT_EQ(got.status, row.status) << row.name;
    EXPECT_EQ(got.diagnostics.size(), row.count) << row.name;
  }
}

TEST(GlobFilteredTargets, MatchesWholeAbsolutePaths) {
  const std::vector<std::string> files = {"/p/src/b.c", "/p/src/a.c", "/p/src/a.c", "/p/README.md", "/p/src/deep/c.c"};
  auto all = glob_filtered_targets("", files, {}, "**/*.c");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->targets, (std::vector<std::string>{"/p/src/a.c", "/p/src/b.c", "/p/src/deep/c.c"}));
  EXPECT_FALSE(all->status.truncated);
  auto relative = glob_filtered_targets("", files, {}, "src/*.c");
  ASSERT_TRUE(relative);
  EXPECT_TRUE(relative->targets.empty());
  auto star_crosses = glob_filtered_targets("", files, {false, true}, "/p/*.c");
  ASSERT_TRUE(star_crosses);
  EXPECT_EQ(star_crosses->targets.size(), 3u);
  EXPECT_TRUE(star_crosses->status.walk_exhausted);
  auto case_sensitive = glob_filtered_targets("", files, {}, "**/*.C");
  ASSERT_TRUE(case_sensitive);
  EXPECT_TRUE(case_sensitive->targets.empty());

  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("/p/f" + std::to_string(100 + i) + ".c");
  auto capped = glob_filtered_targets("", many, {}, "**/*.c");
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->targets.size(), 64u);
  EXPECT_TRUE(capped->status.truncated);
  auto walk_truncated = glob_filtered_targets("", {"/p/a.c"}, {true, false}, "**/*.c");
  ASSERT_TRUE(walk_truncated);
  EXPECT_TRUE(walk_truncated->status.truncated);

  auto invalid = glob_filtered_targets("", files, {}, "[z-a]");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(diagnostics_output_text(invalid.error()).find("`file` \"[z-a]\" is not a valid glob: ") != std::string::npos)
      << diagnostics_output_text(invalid.error());
}

TEST(DiagnosticsTargetsText, GlobDetection) {
  for (const char* glob : {"*", "**/*.c", "a?.c", "[ab].c", "{a,b}.c"}) EXPECT_TRUE(is_diagnostics_glob(glob)) << glob;
  EXPECT_FALSE(is_diagnostics_glob("src/main.c"));
}

TEST(DiagnosticsRendering, NotesAndCaps) {
  const std::string partial = "(diagnostics file set is partial: glob walk budget exhausted; results are partial)";
  EXPECT_EQ(empty_diagnostics_targets_text(false), "No files matched the diagnostics target.");
  EXPECT_EQ(empty_diagnostics_targets_text(true), "No files matched the diagnostics target.\n" + partial);

  DiagnosticsCollection collection;
  collection.targets.push_back(TargetDiagnostics{"a", DiagnosticsStatus::complete, {}, true});
  collection.targets.push_back(TargetDiagnostics{"b", DiagnosticsStatus::timed_out, {}, true});
  collection.target_set = {true, true};
  const std::string notes = append_diagnostics_target_notices({}, true, true);
  EXPECT_EQ(render_diagnostics_collection(collection, notes),
            R"({"targets":[{"target":"a","status":"complete","diagnostics":[],"truncated":true},)"
            R"({"target":"b","status":"timed_out","diagnostics":[],"truncated":true}],)"
            R"("target_set":{"truncated":true,"walk_exhausted":true}})"
            "\n(diagnostics capped at 50 messages)\n(diagnostics target capped at 64 files; more files matched)\n" +
                partial);
  DiagnosticsCollection plain;
  plain.targets.push_back(unavailable_diagnostics("x"));
  EXPECT_EQ(render_diagnostics_collection(plain, ""),
            R"({"targets":[{"target":"x","status":"unavailable","diagnostics":[],"truncated":false}],)"
            R"("target_set":{"truncated":false,"walk_exhausted":false}})");
}

}  // namespace
}  // namespace ow::daemon::tools::lsp
