#include "daemon/tools/glob.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_other_user.hpp"
#include "base/test_peers.hpp"
#include "daemon/project_walk/project_walk.hpp"
#include "daemon/project_walk/test_stepping_clock.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using project_fs::ScopedEnv;
using project_walk::SteppingClock;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  auto out = lines(text);
  std::sort(out.begin(), out.end());
  return out;
}



class GlobTest : public ::testing::Test {
 protected:
  GlobTest()
      : config_(p.tree().mkdir("config")),
        xdg_("XDG_CONFIG_HOME", config_.string()),
        home_("HOME", p.tree().mkdir("home").string()) {}

  std::string run(std::string_view input) { return text_of(p.run(tool, input, p.context())); }

  TestProject p;
  GlobTool tool;

 private:
  fs::path config_;
  ScopedEnv xdg_;
  ScopedEnv home_;
};

// Every ignore source, hidden entries, links inside, outside and back up, a non-UTF-8 name.
void build_fixture(const TestProject& p) {
  p.write("a.txt", "a");
  p.write("debug.log", "");
  p.write("notes.md", "");
  p.write(".gitignore", "*.log\n*.md\nbuild/\n!build/keep.txt\n");
  p.write("src/main.cpp", "");
  p.write("src/keep.log", "");
  p.write("src/gen/out.cpp", "");
  p.write("src/.gitignore", "gen/\n!keep.log\n");
  p.write("build/x.o", "");
  p.write("build/keep.txt", "");
  p.write("docs/guide.md", "");
  p.write("docs/.ignore", "!guide.md\n");
  p.write(".git/info/exclude", "excluded.txt\n");
  p.write("excluded.txt", "");
  p.tree().write("config/git/ignore", "*.tmp\n");
  p.write("global.tmp", "");
  p.write(".ostrawindignore", "secret.dat\n");
  p.write(".claudeignore", "claude.dat\n");
  p.write("secret.dat", "");
  p.write("claude.dat", "");
  p.write(".hidden/h.txt", "");
  p.write(".env", "");
  p.write("bad\xff.txt", "");
  p.tree().write("outside/o.txt", "");
  p.tree().symlink("p/link_in", p.root() / "a.txt");
  p.tree().symlink("p/link_out", p.tree().path("outside/o.txt"));
  p.tree().symlink("p/loop", p.root());
  p.tree().symlink("p/src/back", "..");
}

TEST_F(GlobTest, ListingPerOptionSet) {
  build_fixture(p);
  const std::vector<std::string> listed{"a.txt", "bad\xef\xbf\xbd.txt", "docs/guide.md", "src/keep.log",
                                        "src/main.cpp"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), listed.begin(), listed.end());
    std::sort(extra.begin(), extra.end());
    return extra;
  };
  const std::vector<std::string> ignored{"build/keep.txt", "build/x.o",   "claude.dat", "debug.log", "excluded.txt",
                                         "global.tmp",     "notes.md",    "secret.dat", "src/gen/out.cpp"};
  const std::vector<std::string> hidden{".claudeignore", ".env",     ".git/info/exclude", ".gitignore",
                                        ".hidden/h.txt",  ".ostrawindignore", "docs/.ignore", "src/.gitignore"};
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  std::vector<std::string> everything = with(ignored);
  everything.push_back("link_in");
  std::sort(everything.begin(), everything.end());
  const std::vector<Case> cases{
      {"defaults", R"({"pattern":"**/*"})", with({"link_in"})},
      {"ignore files off", R"({"pattern":"**/*","respect_ignore_files":false})", everything},
      {"hidden", R"({"pattern":"**/*","include_hidden":true})", with([&] {
         auto h = hidden;
         h.push_back("link_in");
         return h;
       }())},
      {"links none", R"({"pattern":"**/*","symlink_mode":"none"})", listed},
      {"links all", R"({"pattern":"**/*","symlink_mode":"all"})", with({"link_in", "link_out"})},
      {"any depth", R"({"pattern":"*.cpp"})", {"src/main.cpp"}},
      {"static prefix", R"({"pattern":"src/**/*.cpp"})", {"src/main.cpp"}},
      {"file as root", R"({"pattern":"*.cpp","path":"src/main.cpp"})", {"src/main.cpp"}},
      {"overlapping roots", R"({"pattern":"*.cpp","path":["src","."]})", {"src/main.cpp"}},
      {"root as text array", R"({"pattern":"*.md","path":"[\"docs\", \"build\"]"})", {"docs/guide.md"}},
      // A root named through a link resolves to its real place; the second root adds nothing.
      {"root through a link", R"({"pattern":"*.cpp","path":["src/back/src","src"]})", {"src/main.cpp"}},
      {"non-UTF-8 matched on bytes", R"({"pattern":"bad*"})", {"bad\xef\xbf\xbd.txt"}},
  };
  for (const auto& c : cases) {
    const std::string text = run(c.input);
    EXPECT_EQ(sorted_lines(text), c.expected) << c.name << "\n" << text;
  }
}

// Outside a repository glob keeps to .ignore and the custom names; the project listing honours
// git's ignore files there too.
TEST_F(GlobTest, GitIgnoreSourcesOutsideARepository) {
  p.write(".gitignore", "a.log\n");
  p.tree().write("config/git/ignore", "*.tmp\n");
  p.write(".ignore", "b.txt\n");
  p.write("a.log", "");
  p.write("b.txt", "");
  p.write("c.tmp", "");
  p.write("d.txt", "");
  EXPECT_EQ(sorted_lines(run(R"({"pattern":"*"})")), (std::vector<std::string>{"a.log", "c.tmp", "d.txt"}));
  EXPECT_EQ(project_walk::enumerate_project_files(p.root(), true, nullptr, false, {}).files,
            std::vector<std::string>{"d.txt"});
  p.write(".git/HEAD", "");
  EXPECT_EQ(sorted_lines(run(R"({"pattern":"*"})")), std::vector<std::string>{"d.txt"});
}

TEST_F(GlobTest, RootResolutionAndChecksInOrder) {
  p.write("src/a.rs", "");
  p.write("src/b.rs", "");
  p.write("c.rs", "");
  struct Case {
    const char* input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"pattern":"*.rs","path":[],"max_results":10})", "listing"},
      {R"({"pattern":"*.rs","path":""})", R"(glob invalid input: search root entries invalid: "" is empty)"},
      {R"({"pattern":"*.rs","path":["  ","nope"]})",
       R"(glob invalid input: search root entries invalid: "  " is empty, "nope" does not exist)"},
      {R"({"pattern":"*.rs","path":"nope","max_results":0})", "search root entries invalid"},
      {R"({"pattern":"[","path":"nope"})", R"(glob invalid input: `pattern` "[" is not a valid glob: )"},
      {R"({"pattern":"*.rs","max_results":0})", "glob invalid input: `max_results` must be at least 1"},
      {R"({"pattern":"*.rs","path":7})",
       "data did not match any variant of untagged enum GlobPathInput"},
      {R"({"pattern":"*.none"})", ""},
      {R"({"pattern":"*.rs","unknown":1})", "listing"},
      {R"({"pattern":"*.rs","symlink_mode":"some"})", "input does not match the tool schema"},
  };
  for (const auto& c : cases) {
    const std::string text = run(c.input);
    if (std::string_view(c.expected) == "listing") {
      EXPECT_EQ(sorted_lines(text), (std::vector<std::string>{"c.rs", "src/a.rs", "src/b.rs"})) << c.input;
    } else if (c.expected.empty()) {
      EXPECT_EQ(text, "") << c.input;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.input << "\n" << text;
    }
  }
}

TEST_F(GlobTest, NewestFirstThenPathAndTheCap) {
  p.write("old.txt", "");
  p.write("b/same.txt", "");
  p.write("a/same.txt", "");
  p.write("new.txt", "");
  const std::string root = p.root().string();
  for (const auto& [file, when] : std::vector<std::pair<std::string, std::string>>{
           {"old.txt", "2001-01-01 00:00:00"},
           {"a/same.txt", "2010-01-01 00:00:00"},
           {"b/same.txt", "2010-01-01 00:00:00"},
           {"new.txt", "2020-01-01 00:00:00.5"}}) {
    ASSERT_EQ(std::system(fmt::format("touch -d '{}' '{}/{}'", when, root, file).c_str()), 0);
  }
  EXPECT_EQ(run(R"({"pattern":"*.txt"})"), "new.txt\na/same.txt\nb/same.txt\nold.txt");
  EXPECT_EQ(run(R"({"pattern":"*.txt","max_results":4})"), "new.txt\na/same.txt\nb/same.txt\nold.txt");
  EXPECT_EQ(run(R"({"pattern":"*.txt","max_results":3})"), "new.txt\na/same.txt\nb/same.txt\n\n(1 more results not shown)");
}

TEST_F(GlobTest, BudgetCutIsReportedEvenWithoutMatches) {
  for (int i = 0; i < 50; ++i) p.write(fmt::format("f{}.txt", i), "");
  GlobTool slow(std::make_shared<SteppingClock>(std::chrono::seconds(1)));
  const std::string partial = text_of(p.run(slow, R"({"pattern":"*.txt"})", p.context()));
  EXPECT_TRUE(partial.ends_with("\n\nwalk budget exhausted; results are partial")) << partial;
  EXPECT_LT(lines(partial).size(), 51u);
  GlobTool stopped(std::make_shared<SteppingClock>(std::chrono::seconds(31)));
  EXPECT_EQ(text_of(p.run(stopped, R"({"pattern":"*.none"})", p.context())),
            "\n\nwalk budget exhausted; results are partial");
}

TEST_F(GlobTest, ContextWithoutFileAccessResolvesBelowTheProject) {
  p.write("src/a.rs", "");
  p.tree().write("outside/o.rs", "");
  p.tree().symlink("p/out", p.tree().path("outside"));
  auto context = p.context();
  context.file_access = nullptr;
  context.working_dir = p.root() / "src";
  auto run_bare = [&](std::string_view input) { return text_of(p.run(tool, input, context)); };
  EXPECT_EQ(run_bare(R"({"pattern":"*.rs"})"), "src/a.rs");
  EXPECT_EQ(run_bare(R"({"pattern":"*.rs","path":"."})"), "src/a.rs");
  EXPECT_NE(run_bare(R"({"pattern":"*.rs","path":"../.."})").find("escapes the project root"), std::string::npos);
  EXPECT_NE(run_bare(R"({"pattern":"*.rs","path":"../out"})").find("escapes the project root"), std::string::npos);
  EXPECT_EQ(run_bare(R"({"pattern":"*.rs","path":"../out","symlink_mode":"all"})"), "out/o.rs");
  const auto absolute = fmt::format(R"({{"pattern":"*.rs","path":"{}"}})", (p.root() / "src").string());
  EXPECT_NE(run_bare(absolute).find("invalid input"), std::string::npos);
}

TEST_F(GlobTest, ExternalRootsListAbsolutePaths) {
  p.tree().write("outside/o.rs", "");
  auto context = p.context();
  context.file_access = nullptr;
  const fs::path outside = p.tree().path("outside");
  const std::vector<GlobSearchRoot> roots{{outside, p.root(), outside, false}};
  auto glob = core::CharGlobMatcher::make("*.rs", false);
  ASSERT_TRUE(glob);
  auto found = collect_unique_matches(roots, *glob, true, false, SymlinkMode::internal, nullptr,
                                      project_walk::WalkBudget::with_timeout(std::chrono::seconds(30)));
  ASSERT_EQ(found.matches.size(), 1u);
  EXPECT_EQ(found.matches[0].display_path, (outside / "o.rs").string());
}

TEST_F(GlobTest, UnreadableDirectoryIsSkippedAndRecorded) {
  OW_SKIP_WITHOUT_PEER(base::can_run_as_unprivileged() || ::geteuid() != 0, "a way to lose read access");
  p.write("open/a.txt", "");
  p.write("locked/b.txt", "");
  ::chmod(p.tree().root().c_str(), 0755);
  ::chmod(p.root().c_str(), 0755);
  ::chmod(p.root().c_str(), 0755);
  ::chmod((p.root() / "locked").c_str(), 0000);
  const fs::path root = p.root();
  auto body = [root] {
    auto denied = std::make_shared<core::DeniedAccessCache>();
    auto no_go = std::make_shared<const core::NoGoDirSet>("/nonexistent-home", denied);
    auto glob = core::CharGlobMatcher::make("**/*", false);
    const std::vector<GlobSearchRoot> roots{{root, root, root, false}};
    auto found = collect_unique_matches(roots, *glob, true, false, SymlinkMode::internal, no_go,
                                        project_walk::WalkBudget::with_timeout(std::chrono::seconds(30)));
    std::string out;
    for (const auto& m : found.matches) out += m.display_path + "\n";
    out += denied->is_denied(root / "locked") ? "denied" : "not recorded";
    return out;
  };
  const auto out = base::can_run_as_unprivileged() ? base::run_as_unprivileged(body) : std::optional(body());
  ::chmod((p.root() / "locked").c_str(), 0755);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "open/a.txt\ndenied");
}

TEST(GlobPathTest, CurrentDirectoryForms) {
  for (const char* yes : {"", ".", "./", "././", "./."}) EXPECT_TRUE(is_current_dir_path(yes)) << yes;
  for (const char* no : {"..", "src", "./src", "/"}) EXPECT_FALSE(is_current_dir_path(no)) << no;
}

TEST(GlobWorkspaceTest, ListsTheProjectUpToTheLimit) {
  project_fs::TestTree tree;
  tree.write("a.cpp", "");
  tree.write("b/c.cpp", "");
  tree.write(".hidden/d.cpp", "");
  tree.write(".ignore", "b/\n");
  const auto far = rt::system_clock()->now() + std::chrono::seconds(30);
  auto all = expand_workspace_file_set(tree.root(), nullptr, nullptr, std::nullopt, far);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->paths, std::vector<fs::path>{"a.cpp"});
  EXPECT_FALSE(all->truncated);
  tree.write(".ignore", "");
  auto one = expand_workspace_file_set(tree.root(), nullptr, nullptr, 1, far);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->paths.size(), 1u);
  EXPECT_TRUE(one->truncated);
  auto missing = expand_workspace_file_set(tree.path("nope"), nullptr, nullptr, 1, far);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), core::ToolError{core::ToolError::PermissionDenied{}});
}

}  // namespace
}  // namespace ow::daemon::tools
