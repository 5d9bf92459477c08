#include "daemon/agents_context/agents_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/templating/templating.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agents_context::agents_loader_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What the real xxhsum prints for the file.
std::string xxhsum(const fs::path& file) {
  const std::string command = "xxhsum -H1 '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::string out(buffer, n);
  return out.substr(0, out.find(' '));
}

templating::TemplateContext context() {
  templating::TemplateContext c;
  c.kind = templating::TemplateContextKind::agents_md;
  return c;
}

class LoaderTest : public ::testing::Test {
 protected:
  template <class T>
  T block_on(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  AgentsLoadOutcome load(const AgentsLoader& loader, const fs::path& p) { return block_on(loader.load_if_new(p, context())); }
  fs::path root() const { return fs::canonical(tmp_.path()); }

  base::TempDir tmp_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(LoaderTest, DiscoveryPicksByLowerCasedNameInPriority) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows{
      {"agents over claude", {"AGENTS.md", "CLAUDE.md"}, "AGENTS.md"},
      {"claude over gemini", {"CLAUDE.md", "GEMINI.md"}, "CLAUDE.md"},
      {"a mixed-case gemini keeps its spelling", {"GeMiNi.Md"}, "GeMiNi.Md"},
      {"a directory named like one counts", {"agents.md/"}, "agents.md"},
      {"no candidate", {"README.md", "agents.md.bak"}, std::nullopt},
  };
  AgentsLoader loader;
  int n = 0;
  for (const Row& row : rows) {
    const fs::path dir = tmp_ / ("d" + std::to_string(n++));
    fs::create_directories(dir);
    for (const std::string& f : row.files) {
      if (f.ends_with('/')) fs::create_directories(dir / f.substr(0, f.size() - 1));
      else write(dir / f, "x");
    }
    const auto found = loader.discover_in_directory(dir);
    if (!row.want) {
      EXPECT_FALSE(found) << row.name;
      continue;
    }
    ASSERT_TRUE(found) << row.name;
    EXPECT_EQ(*found, dir / *row.want) << row.name;
  }
  EXPECT_FALSE(loader.discover_in_directory(tmp_ / "missing"));
}

TEST_F(LoaderTest, LoadsOncePerCanonicalFileAndContent) {
  const fs::path file = root() / "p" / "AGENTS.md";
  write(file, "one");
  AgentsLoader loader(root());
  const AgentsLoadOutcome first = load(loader, file);
  ASSERT_TRUE(first.loaded());
  EXPECT_EQ(first.loaded()->content, "one");
  EXPECT_EQ(first.loaded()->dedup, xxhsum(file));
  EXPECT_EQ(load(loader, file), AgentsLoadOutcome{AgentsLoadOutcome::AlreadyLoaded{}});
  // Another spelling of the same file, through a relative path and a dot component.
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  const AgentsLoadOutcome relative = load(loader, "p/./AGENTS.md");
  fs::current_path(cwd);
  EXPECT_EQ(relative, AgentsLoadOutcome{AgentsLoadOutcome::AlreadyLoaded{}});
  // load_always hands it out again and leaves it known.
  const AgentsLoadOutcome always = block_on(loader.load_always(file, context()));
  ASSERT_TRUE(always.loaded());
  EXPECT_EQ(always.loaded()->dedup, first.loaded()->dedup);
  EXPECT_EQ(load(loader, file), AgentsLoadOutcome{AgentsLoadOutcome::AlreadyLoaded{}});
  // New bytes: loaded again under the new key.
  write(file, "two");
  const AgentsLoadOutcome changed = load(loader, file);
  ASSERT_TRUE(changed.loaded());
  EXPECT_NE(changed.loaded()->dedup, first.loaded()->dedup);
  EXPECT_EQ(changed.loaded()->dedup, xxhsum(file));
  // Copies of the handle share the set; a fresh loader does not.
  AgentsLoader copy = loader;
  EXPECT_EQ(load(copy, file), AgentsLoadOutcome{AgentsLoadOutcome::AlreadyLoaded{}});
  EXPECT_TRUE(load(AgentsLoader(root()), file).loaded());
  // Two files with the same bytes are two files.
  write(root() / "p" / "CLAUDE.md", "two");
  EXPECT_TRUE(load(loader, root() / "p" / "CLAUDE.md").loaded());
}

TEST_F(LoaderTest, RelativeSpellingIsReturnedAsGiven) {
  write(root() / "AGENTS.md", "x");
  AgentsLoader loader(root());
  const fs::path cwd = fs::current_path();
  fs::current_path(root());
  const AgentsLoadOutcome first = load(loader, "AGENTS.md");
  fs::current_path(cwd);
  ASSERT_TRUE(first.loaded());
  EXPECT_EQ(first.loaded()->path, fs::path("AGENTS.md"));
  EXPECT_EQ(load(loader, root() / "AGENTS.md"), AgentsLoadOutcome{AgentsLoadOutcome::AlreadyLoaded{}});
}

TEST_F(LoaderTest, DedupKeysMatchXxhsum) {
  const std::vector<std::string> texts{"", "a", "# Rules\n\nBe brief.\n", std::string(100000, 'z')};
  AgentsLoader loader(root());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path file = root() / ("k" + std::to_string(i)) / "AGENTS.md";
    write(file, texts[i]);
    const AgentsLoadOutcome out = load(loader, file);
    ASSERT_TRUE(out.loaded()) << i;
    EXPECT_EQ(out.loaded()->dedup, xxhsum(file)) << i;
  }
  EXPECT_EQ(xxhsum(root() / "k0" / "AGENTS.md"), "ef46db3751d8e999");   // XXH64 of nothing
}

TEST_F(LoaderTest, UnreadableFilesAreSkippedSilently) {
  write(root() / "bad" / "AGENTS.md", std::string("ok \xff\xfe not utf-8"));
  fs::create_directories(root() / "dir" / "AGENTS.md");
  ASSERT_EQ(::mkfifo((root() / "AGENTS.md").c_str(), 0600), 0);   // opened without waiting for a writer
  base::log::Capture log;
  AgentsLoader loader(root());
  for (const fs::path& p : {root() / "bad" / "AGENTS.md", root() / "dir" / "AGENTS.md", root() / "AGENTS.md",
                            root() / "missing" / "AGENTS.md"})
    EXPECT_EQ(load(loader, p), AgentsLoadOutcome{AgentsLoadOutcome::Skipped{}}) << p;
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("\"level\":\"WARN\""), std::string::npos) << line;
  EXPECT_TRUE(loader.loaded_set_copy().empty());
}

TEST_F(LoaderTest, SizeLimitIsCheckedBeforeReading) {
  const std::size_t limit = templating::kTemplateMaxBytes;
  write(root() / "fits" / "AGENTS.md", std::string(limit, 'a'));
  write(root() / "over" / "AGENTS.md", std::string(limit + 1, 'a'));
  base::log::Capture log;
  AgentsLoader loader(root());
  const AgentsLoadOutcome fits = load(loader, root() / "fits" / "AGENTS.md");
  ASSERT_TRUE(fits.loaded());
  EXPECT_EQ(fits.loaded()->content.size(), limit);
  EXPECT_EQ(load(loader, root() / "over" / "AGENTS.md"), AgentsLoadOutcome{AgentsLoadOutcome::Skipped{}});
  const auto lines = log.lines_with_message("skipping AGENTS.md larger than the template input limit");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"size\":1048577"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"limit\":1048576"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("over/AGENTS.md"), std::string::npos) << lines[0];
}

TEST_F(LoaderTest, AnotherUsersFileOutsideTheProjectIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  // outer/AGENTS.md belongs to nobody, outer/mid/AGENTS.md to root; the project is outer/mid/proj.
  const fs::path outer = root() / "outer";
  write(outer / "AGENTS.md", "nobody's");
  write(outer / "mid" / "AGENTS.md", "root's");
  write(outer / "mid" / "proj" / "AGENTS.md", "own");
  write(outer / "mid" / "proj" / "sub" / "AGENTS.md", "inside");
  ASSERT_EQ(::chown((outer / "AGENTS.md").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((outer / "mid" / "proj" / "sub" / "AGENTS.md").c_str(), 65534, 65534), 0);
  base::log::Capture log;
  AgentsLoader loader(outer / "mid" / "proj");
  EXPECT_EQ(load(loader, outer / "AGENTS.md"), AgentsLoadOutcome{AgentsLoadOutcome::Skipped{}});
  EXPECT_TRUE(load(loader, outer / "mid" / "AGENTS.md").loaded());
  EXPECT_TRUE(load(loader, outer / "mid" / "proj" / "sub" / "AGENTS.md").loaded());   // inside: not checked
  const auto lines = log.lines_with_message("skipping AGENTS.md owned by another user");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"owner_uid\":65534"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find((outer / "AGENTS.md").string()), std::string::npos) << lines[0];
}

// The whole start-up context over one fixture: a global directory, files in two ancestors,
// the project three levels down with links of every kind.
class StartupFixture : public LoaderTest {
 protected:
  void SetUp() override {
    t_ = root();
    write(t_ / "global" / "AGENTS.md", "global rules");
    write(t_ / "a" / "AGENTS.md", "ancestor a");
    write(t_ / "a" / "CLAUDE.md", "not this one");
    write(t_ / "a" / "b" / "CLAUDE.md", "ancestor b");
    write(t_ / "a" / "b" / "GeMiNi.md", "not this one either");
    project_ = t_ / "a" / "b" / "c";
    write(project_ / "AGENTS.md", "Project. See @one.md and @chain/f00.md, also @../escape.md and (@linked/inner.md).\n");
    write(project_ / "one.md", "one, then @two.md");
    write(project_ / "two.md", "two, back to @one.md");
    // With the project's file at depth 0 the chain holds 18 files; the last is one too deep.
    for (int i = 0; i < 17; ++i)
      write(project_ / "chain" / fmt(i), i < 16 ? "next @" + fmt(i + 1) : std::string("last"));
    write(t_ / "a" / "b" / "escape.md", "outside");
    write(project_ / "realdir" / "inner.md", "through a link");
    fs::create_directory_symlink("realdir", project_ / "linked");
  }
  static std::string fmt(int i) { return (i < 10 ? "f0" : "f") + std::to_string(i) + ".md"; }

  // Global, ancestors, project root; only what lies under the fixture.
  std::vector<fs::path> load_all(bool follow) {
    AgentsLoader loader(project_);
    std::vector<fs::path> out;
    const auto keep = [&](const ContextLoad& load) {
      for (const AgentsContextFile& f : load.files)
        if (path_within(f.path, t_)) out.push_back(f.path);
    };
    keep(block_on(load_global_agents_context(loader, t_ / "global", context(), follow)));
    keep(block_on(load_ancestor_agents_context(loader, project_, context(), follow)));
    keep(block_on(load_project_root_agents_context(loader, project_, context(), follow)));
    return out;
  }
  std::vector<fs::path> expected_prefix() const {
    std::vector<fs::path> want{t_ / "global" / "AGENTS.md", t_ / "a" / "AGENTS.md", t_ / "a" / "b" / "CLAUDE.md",
                               project_ / "AGENTS.md", project_ / "one.md", project_ / "two.md"};
    for (int i = 0; i <= 15; ++i) want.push_back(project_ / "chain" / fmt(i));
    return want;
  }

  fs::path t_;
  fs::path project_;
};

TEST_F(StartupFixture, FollowingOffRefusesTheLinkedComponent) {
  base::log::Capture log;
  EXPECT_EQ(load_all(false), expected_prefix());
  const auto depth = log.lines_with_message("AGENTS.md linked-context depth limit reached");
  ASSERT_EQ(depth.size(), 1u);
  EXPECT_NE(depth[0].find("\"path\":\"" + (project_ / "chain" / fmt(16)).string() + "\""), std::string::npos) << depth[0];
  const auto outside = log.lines_with_message("skipping AGENTS.md context file outside project root");
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_NE(outside[0].find("\"canonical\":\"" + (t_ / "a" / "b" / "escape.md").string() + "\""), std::string::npos)
      << outside[0];
  EXPECT_NE(outside[0].find("\"project\":\"" + project_.string() + "\""), std::string::npos) << outside[0];
  const auto through = log.lines_with_message("skipping AGENTS.md context file through symlinked path component");
  ASSERT_EQ(through.size(), 1u);
  EXPECT_NE(through[0].find("linked/inner.md"), std::string::npos) << through[0];
}

TEST_F(StartupFixture, FollowingOnLoadsThroughTheLink) {
  base::log::Capture log;
  std::vector<fs::path> want = expected_prefix();
  want.push_back(project_ / "linked" / "inner.md");
  EXPECT_EQ(load_all(true), want);
  EXPECT_TRUE(log.lines_with_message("skipping AGENTS.md context file through symlinked path component").empty());
  EXPECT_EQ(log.lines_with_message("skipping AGENTS.md context file outside project root").size(), 1u);
}

TEST_F(StartupFixture, ASymlinkedRootFileIsSkippedWhenNotFollowing) {
  const fs::path dir = t_ / "linkroot";
  write(t_ / "elsewhere.md", "x");
  fs::create_directories(dir);
  fs::create_symlink(t_ / "elsewhere.md", dir / "AGENTS.md");
  AgentsLoader loader(dir);
  const ContextLoad off = block_on(load_project_root_agents_context(loader, dir, context(), false));
  EXPECT_TRUE(off.files.empty());
  ASSERT_EQ(off.skipped_symlinks.size(), 1u);
  EXPECT_EQ(off.skipped_symlinks[0].description, "AGENTS.md context file");
  // Following on, the target still lies outside the directory.
  const ContextLoad on = block_on(load_project_root_agents_context(loader, dir, context(), true));
  EXPECT_TRUE(on.files.empty());
  EXPECT_TRUE(on.skipped_symlinks.empty());
}

TEST_F(StartupFixture, AFileAlreadyLoadedContributesNothing) {
  AgentsLoader loader(project_);
  ASSERT_TRUE(load(loader, project_ / "one.md").loaded());
  write(project_ / "two.md", "changed since");
  const ContextTree tree = block_on(loader.load_context_tree(project_ / "one.md", project_, context(), false));
  EXPECT_TRUE(tree.loaded.empty());
}

TEST(AncestorDirectories, RootFirstWithoutTheProject) {
  EXPECT_EQ(ancestor_directories("/a/b/c"), (std::vector<fs::path>{"/", "/a", "/a/b"}));
  EXPECT_TRUE(ancestor_directories("/").empty());
}

TEST(PathWithin, WholeComponents) {
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace ow::daemon::agents_context::agents_loader_test
