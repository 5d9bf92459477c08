#include "daemon/tools/grep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/project_walk/test_stepping_clock.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using project_fs::ScopedEnv;
using project_walk::SteppingClock;

class GrepTest : public ::testing::Test {
 protected:
  GrepTest()
      : config_(p.tree().mkdir("config")),
        xdg_("XDG_CONFIG_HOME", config_.string()),
        home_("HOME", p.tree().mkdir("home").string()) {}

  std::string run(std::string_view input) { return text_of(p.run(tool, input, p.context())); }
  std::string run(std::string_view input, const core::ToolContext& context) {
    return text_of(p.run(tool, input, context));
  }

  TestProject p;
  GrepTool tool;

 private:
  fs::path config_;
  ScopedEnv xdg_;
  ScopedEnv home_;
};

TEST_F(GrepTest, FailuresInTheOrderOfTheChecks) {
  p.write("src/a.rs", "fn main\n");
  struct Case {
    const char* input;
    const char* expected;  // the whole text, or its start when it ends in "…"
  };
  const Case cases[] = {
      {R"({"pattern":""})",
       "grep invalid input: `pattern` must be a non-empty regex string or contain at least one non-empty regex…"},
      {R"({"pattern":[]})", "grep invalid input: `pattern` must be a non-empty regex string…"},
      {R"({"pattern":["",""]})", "grep invalid input: `pattern` must be a non-empty regex string…"},
      {R"({"pattern":"(a)\\1","max_results":0})", "grep invalid input: `max_results` must be at least 1…"},
      {R"({"pattern":["x","(a)\\1"]})",
       "grep invalid input: `pattern` [\"x\", \"(a)\\\\1\"] is not a valid regex: invalid escape sequence: \\1…"},
      {R"j({"pattern":"a(?=b)"})j", "grep invalid input: `pattern` [\"a(?=b)\"] is not a valid regex: invalid perl operator: (?=…"},
      // Each pattern is checked alone: two halves do not make a valid alternation.
      {R"({"pattern":["x)|(?:y","z"]})", "grep invalid input: `pattern` [\"x)|(?:y\", \"z\"] is not a valid regex: …"},
      {R"({"pattern":"fn","path":["src",""]})", "grep invalid input: `path` entries invalid: \"\" is empty…"},
      {R"({"pattern":"fn","path":["  ","nope"]})",
       "grep invalid input: `path` entries invalid: \"  \" is empty, \"nope\" does not exist: file not found…"},
      {R"({"pattern":"fn","include":"[a"})", "grep invalid input: `include` must be a valid glob pattern: error parsing glob '[a'…"},
      {R"({"pattern":7})", "grep invalid input: input does not match the tool schema: data did not match any variant of untagged enum GrepPatternInput…"},
      {R"({"pattern":"fn","path":{"a":1}})", "grep invalid input: input does not match the tool schema: data did not match any variant of untagged enum GrepPathInput…"},
      {R"({"path":"src"})", "grep invalid input: input does not match the tool schema: …"},
      // A lone empty path is the working directory; unknown members are ignored.
      {R"({"pattern":"fn","path":"","other":1})", "src/a.rs:1:1:fn main"},
      {R"({"pattern":"fn","path":"  "})", "src/a.rs:1:1:fn main"},
      {R"({"pattern":"fn","path":[]})", "src/a.rs:1:1:fn main"},
      {R"({"pattern":"fn","path":"[\"src\"]"})", "src/a.rs:1:1:fn main"},
      {R"({"pattern":"nothing"})", ""},
  };
  for (const auto& c : cases) {
    const std::string text = run(c.input);
    std::string_view expected(c.expected);
    if (expected.ends_with("…")) {
      expected.remove_suffix(std::string_view("…").size());
      EXPECT_TRUE(std::string_view(text).starts_with(expected)) << c.input << "\n" << text;
    } else {
      EXPECT_EQ(text, expected) << c.input;
    }
  }
  auto gone = p.context();
  gone.project_root = p.root() / "missing";
  EXPECT_EQ(run(R"({"pattern":"fn"})", gone), "permission denied");
}

TEST_F(GrepTest, PatternsFormOneAlternation) {
  p.write("a.txt", "one two\nthree\n a b\nfour\n");
  EXPECT_EQ(run(R"({"pattern":["","thr"]})"), "a.txt:2:1:three");
  EXPECT_EQ(run(R"({"pattern":["four","two"]})"), "a.txt:1:5:one two\na.txt:4:1:four");
  // One space is a pattern like any other.
  EXPECT_EQ(run(R"({"pattern":" "})"), "a.txt:1:4:one two\na.txt:3:1: a b");
  // No match crosses a line: neither "." nor a class nor an escape reaches the newline.
  EXPECT_EQ(run(R"({"pattern":["two.three","two[^x]three","two\\sthree","two\\nthree"]})"), "");
  EXPECT_EQ(run(R"({"pattern":"^t.*e$"})"), "a.txt:2:1:three");
}

// The limit counts matching lines across files; the first line beyond it stops the search.
TEST_F(GrepTest, LimitRules) {
  p.write("a.txt", "x\n");
  p.write("b.txt", "x\n");
  p.write("c.txt", "1\n2\nx\n3\n4\n5\n6\nx\n7\n");
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"pattern":"x","path":["a.txt","b.txt"],"max_results":1})", "a.txt:1:1:x\n\n(results truncated at 1 match)"},
      {R"({"pattern":"x","path":["a.txt","b.txt"],"max_results":2})", "a.txt:1:1:x\nb.txt:1:1:x"},
      {R"({"pattern":"x","max_results":3})",
       "a.txt:1:1:x\nb.txt:1:1:x\nc.txt:3:1:x\n\n(results truncated at 3 matches)"},
      // After-context of the last allowed match is printed; the before-context of the next is not.
      {R"({"pattern":"x","path":"c.txt","context_lines":2,"max_results":1})",
       "c.txt-1-1\nc.txt-2-2\nc.txt:3:1:x\nc.txt-4-3\nc.txt-5-4\n\n(results truncated at 1 match)"},
      {R"({"pattern":"x","path":"c.txt","context_lines":2,"max_results":2})",
       "c.txt-1-1\nc.txt-2-2\nc.txt:3:1:x\nc.txt-4-3\nc.txt-5-4\nc.txt-6-5\nc.txt-7-6\nc.txt:8:1:x\nc.txt-9-7"},
      // Overlapping groups merge; groups that are not adjacent are separated, also across files.
      {R"({"pattern":"x","path":["b.txt","c.txt"],"context_lines":1})",
       "b.txt:1:1:x\n--\nc.txt-2-2\nc.txt:3:1:x\nc.txt-4-3\n--\nc.txt-7-6\nc.txt:8:1:x\nc.txt-9-7"},
      {R"({"pattern":"x","path":"c.txt","context_lines":3})",
       "c.txt-1-1\nc.txt-2-2\nc.txt:3:1:x\nc.txt-4-3\nc.txt-5-4\nc.txt-6-5\nc.txt-7-6\nc.txt:8:1:x\nc.txt-9-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.expected) << c.input;
}

TEST_F(GrepTest, LongLinesAreCutAtACharacterBoundary) {
  // 159 bytes, then "é" (2 bytes) over byte 160: the cut keeps 159 bytes.
  const std::string cut_inside = "m" + std::string(158, 'a') + "\xc3\xa9" + "tail";
  const std::string exact = "n" + std::string(159, 'b');
  p.write("long.txt", cut_inside + "\n" + exact + "\n");
  const std::string prefix_m = "long.txt:1:1:";
  const std::string prefix_n = "long.txt:2:1:";
  const std::string line_m = prefix_m + cut_inside;
  const std::string line_n = prefix_n + exact;
  const std::string text = run(R"({"pattern":["^m","^n"]})");
  std::string expected_m = line_m.substr(0, 160);
  while ((static_cast<unsigned char>(line_m[expected_m.size()]) & 0xC0) == 0x80) expected_m.pop_back();
  EXPECT_EQ(text, expected_m + "...\n" + line_n.substr(0, 160) + "...");
  EXPECT_EQ(truncate_result_lines(std::string(160, 'x') + "\r\n" + std::string(161, 'y') + "\n"),
            std::string(160, 'x') + "\n" + std::string(160, 'y') + "...");
  // A 2-byte character straddling byte 160 goes whole.
  EXPECT_EQ(truncate_result_lines(std::string(159, 'z') + "\xc3\xa9"), std::string(159, 'z') + "...");
}

TEST_F(GrepTest, SecretFilesAndSecretWords) {
  rt::TestRuntime runtime;
  p.write("src/a.rs", "token here\nplain line\nSECRET_KEY=1\n");
  p.write("config/.env.local", "token in a secret file\n");
  p.write("keys/id.pem", "token pem\n");
  p.write("b.txt", "token b\n");
  const auto filter = std::make_shared<protections::GrepFilter>(protections::GrepFilter{
      {"./config/.env.local", "keys/*.pem", "[unclosed"}, {"SECRET_KEY", ""}});
  const auto filtered = [&](std::string_view input) {
    return text_of(runtime.block_on(tool.execute_filtered(boost::json::parse(input), p.context(), filter)));
  };
  EXPECT_EQ(filtered(R"({"pattern":["token","line","SECRET"]})"),
            "b.txt:1:1:token b\nsrc/a.rs:1:1:token here\nsrc/a.rs:2:7:plain line");
  // The word filter runs before the cut: a word beyond byte 160 still removes the line.
  p.write("wide.txt", "token " + std::string(200, 'w') + "SECRET_KEY\n");
  EXPECT_EQ(filtered(R"({"pattern":"token","path":"wide.txt"})"), "");
  EXPECT_EQ(filter_protected_grep_lines("a\r\nsecret b\nc\n", {{}, {"secret"}}), "a\nc");
}

// As a streaming searcher: the read that brings the first NUL ends the file unsearched, so a
// NUL in the first 64 KiB leaves nothing, while matches of earlier reads stay.
TEST_F(GrepTest, BinaryFilesStopAtTheFirstNul) {
  std::string filler;
  for (int i = 0; i < 7000; ++i) filler += "filler line\n";  // 84 000 bytes
  p.write("a_head.bin", std::string("x\0 match\nmatch\n", 15));
  p.write("b_tail.bin", "match one\nother\n" + filler + std::string("match \0two\nmatch three\n", 25));
  p.write("c_limit.bin", "match one\nmatch two\n" + filler + std::string("x\0\n", 3));
  p.write("d_near.bin", "match one\n" + std::string("match \0two\n", 11));
  // The first read takes 3 bytes: a line inside them is searched before the NUL turns up.
  p.write("e_sniff.bin", std::string("m\nx\0match\n", 11));
  const std::string warning =
      "b_tail.bin: WARNING: stopped searching binary file after match (found \"\\0\" byte around offset 84022)";
  struct Case {
    const char* input;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"pattern":"match","path":["a_head.bin","d_near.bin"]})", ""},
      {R"({"pattern":"match","path":"b_tail.bin","context_lines":1})",
       "b_tail.bin:1:1:match one\nb_tail.bin-2-other\n" + warning},
      {R"({"pattern":"match","path":["b_tail.bin","a_head.bin"],"max_results":1})",
       "b_tail.bin:1:1:match one\n" + warning},
      // The limit stopped the file before its NUL: no warning.
      {R"({"pattern":"match","path":"c_limit.bin","max_results":1})",
       "c_limit.bin:1:1:match one\n\n(results truncated at 1 match)"},
      {R"({"pattern":"^m"})",
       "b_tail.bin:1:1:match one\n" + warning + "\nc_limit.bin:1:1:match one\nc_limit.bin:2:1:match two\n"
       "c_limit.bin: WARNING: stopped searching binary file after match (found \"\\0\" byte around offset 84021)\n"
       "e_sniff.bin:1:1:m\n"
       "e_sniff.bin: WARNING: stopped searching binary file after match (found \"\\0\" byte around offset 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.expected) << c.input;
}

TEST_F(GrepTest, RootsAreMergedInPathOrderAndFilesSearchedOnce) {
  p.write("a/b", "hit\n");
  p.write("a-b", "hit\n");
  p.write("a.b", "hit\n");
  p.write("z/inner/f.txt", "hit\n");
  EXPECT_EQ(run(R"({"pattern":"hit","path":["z","a.b","a","a-b",".","z/inner","z/inner/f.txt"]})"),
            "a/b:1:1:hit\na-b:1:1:hit\na.b:1:1:hit\nz/inner/f.txt:1:1:hit");
  // The working directory and a project path reaching the same file.
  auto context = p.context();
  context.file_access = nullptr;  // relative roots from the context's working directory
  context.working_dir = p.root() / "z";
  const std::string absolute = (p.root() / "z/inner/f.txt").string();
  EXPECT_EQ(run(R"({"pattern":"hit","path":[".","inner",")" + absolute + R"("]})", context),
            "z/inner/f.txt:1:1:hit");
}

TEST_F(GrepTest, IncludeMatchesTheRelativePathOrTheFileName) {
  p.write("src/lib.rs", "x\n");
  p.write("src/main.c", "x\n");
  p.write("lib.rs.bak", "x\n");
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"pattern":"x","include":"*.rs"})", "src/lib.rs:1:1:x"},
      {R"({"pattern":"x","include":"lib.rs"})", "src/lib.rs:1:1:x"},
      {R"({"pattern":"x","include":"src/*"})", "src/lib.rs:1:1:x\nsrc/main.c:1:1:x"},
      {R"({"pattern":"x","include":"main.c","path":"src/main.c"})", "src/main.c:1:1:x"},
      {R"({"pattern":"x","include":"*.py"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.expected) << c.input;
}

TEST_F(GrepTest, DeniedPathsHiddenAndIgnoredFiles) {
  p.write("seen.txt", "x\n");
  p.write("denied.txt", "x\n");
  p.write(".hidden.txt", "x\n");
  p.write(".ostrawindignore", "ignored.txt\n");
  p.write("ignored.txt", "x\n");
  auto context = p.context();
  auto denied = std::make_shared<core::DeniedAccessCache>();
  denied->record("denied.txt");
  context.denied_access = denied;
  EXPECT_EQ(run(R"({"pattern":"^x$"})", context), "seen.txt:1:1:x");
  EXPECT_EQ(run(R"({"pattern":"^x$","include_hidden":true,"respect_ignore_files":false})", context),
            ".hidden.txt:1:1:x\nignored.txt:1:1:x\nseen.txt:1:1:x");
}

// A fenced file is searched neither as the path named nor inside the project's walk, in every
// mode (no protection filter bound).
TEST_F(GrepTest, FencedFilesAreNeverSearched) {
  p.write(".agentblock", "vault.txt\n");
  p.write("vault.txt", "x fenced\n");
  p.write("sub/vault.txt", "x fenced below\n");
  p.write("open.txt", "x open\n");
  auto context = p.context();
  context.agentblock = protections::LazyAgentBlockChecker::make(p.root(), true, nullptr);
  EXPECT_EQ(run(R"({"pattern":"^x"})", context), "open.txt:1:1:x open");
  EXPECT_EQ(run(R"({"pattern":"^x","path":"vault.txt"})", context), "");
  EXPECT_EQ(run(R"({"pattern":"^x","path":["sub","open.txt"]})", context), "open.txt:1:1:x open");
}

TEST_F(GrepTest, FifoAndLinksAreNotSearched) {
  p.write("a.txt", "x\n");
  p.tree().fifo("p/pipe");
  p.tree().write("outside.txt", "x\n");
  p.tree().symlink("p/link.txt", p.tree().path("outside.txt"));
  // A FIFO without a writer would block a plain open or read forever.
  EXPECT_EQ(run(R"({"pattern":"x"})"), "a.txt:1:1:x");
  EXPECT_EQ(run(R"({"pattern":"x","path":"pipe"})").find(":1:1:x"), std::string::npos);
}

TEST_F(GrepTest, ContextWithoutFileAccessResolvesBelowTheProject) {
  p.write("src/a.rs", "x\n");
  p.tree().write("outside/o.rs", "x\n");
  auto context = p.context();
  context.file_access = nullptr;
  context.working_dir = p.root() / "src";
  EXPECT_EQ(run(R"({"pattern":"x"})", context), "src/a.rs:1:1:x");
  EXPECT_EQ(run(R"({"pattern":"x","path":"a.rs"})", context), "src/a.rs:1:1:x");
  EXPECT_NE(run(R"({"pattern":"x","path":"../../outside"})", context).find("`path` entries invalid: "),
            std::string::npos);
}

TEST_F(GrepTest, WalkBudgetRunsOut) {
  for (int i = 0; i < 50; ++i) p.write("f" + std::to_string(i) + ".txt", "x\n");
  GrepTool slow(std::make_shared<SteppingClock>(std::chrono::seconds(1)));
  const std::string partial = text_of(p.run(slow, R"({"pattern":"x"})", p.context()));
  EXPECT_TRUE(partial.ends_with("\n\nwalk budget exhausted; results are partial")) << partial;
  EXPECT_TRUE(partial.starts_with("f0.txt:1:1:x\n")) << partial;
}

TEST_F(GrepTest, Definition) {
  rt::TestRuntime runtime;
  const auto definition = runtime.block_on(tool.definition());
  EXPECT_EQ(definition.name, "grep");
  EXPECT_EQ(boost::json::serialize(definition.input_schema.at("required")), R"(["pattern"])");
  EXPECT_EQ(boost::json::serialize(definition.input_schema.at("properties").at("max_results")),
            R"({"type":"integer","minimum":1,"default":500})");
  EXPECT_EQ(definition.examples.size(), 3u);
  EXPECT_TRUE(tool.is_read_only());
  EXPECT_TRUE(tool.callable_from_tool_flow());
}

}  // namespace
}  // namespace ow::daemon::tools
