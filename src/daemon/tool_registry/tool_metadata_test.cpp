#include "daemon/tool_registry/tool_metadata.hpp"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tool_registry {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

TEST(ToolMetadata, DiscoveryDirectories) {
  struct Case {
    std::string tool;
    std::string input;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {"file_read", R"({"path":"src/lib/a.rs"})", {"/p", "/p/src", "/p/src/lib"}},
      {"grep", R"({"path":"src/lib"})", {"/p", "/p/src", "/p/src/lib"}},
      {"file_read", R"({"path":"a.rs"})", {"/p"}},
      {"file_read", R"({"path":"../other/a.rs"})", {}},
      {"file_read", R"({"path":"src/../../x"})", {}},
      {"file_read", R"({"path":"/etc/passwd"})", {}},
      // Duplicates across texts are kept.
      {"file_write", R"({"path":["a/x","a/y"]})", {"/p", "/p/a", "/p", "/p/a"}},
      {"flag_important", R"({"path":"a/x","remove":true})", {}},
      {"flag_important", R"({"path":"a/x","remove":"true"})", {"/p", "/p/a"}},
      {"shell_exec", R"({"command":"ls"})", {"/p"}},
      {"glob", R"({"path":"src"})", {}},
      {"file_delete", R"({"path":"src/a"})", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(discovery_dirs_for_tool(c.tool, parse(c.input), "/p"), c.expected) << c.tool << " " << c.input;
}

TEST(ToolMetadata, TouchedFiles) {
  struct Case {
    std::string tool;
    std::string input;
    bool failed;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"file_write", R"({"path":"src/./a.rs"})", false, fs::path("src/a.rs")},
      {"file_write", R"({"path":"src/a.rs"})", true, std::nullopt},
      {"file_delete", R"({"path":"../a.rs"})", false, std::nullopt},
      {"file_delete", R"({"path":"/p/a.rs"})", false, std::nullopt},
      {"grep", R"({"path":"src"})", false, std::nullopt},
      {"file_read", R"({"path":7})", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(successful_touched_file_for_tool(c.tool, parse(c.input), "/p", c.failed), c.expected) << c.input;
}

TEST(ToolMetadata, GlobSearchSpec) {
  struct Case {
    std::optional<std::string> path;
    std::string pattern;
    std::string root, rest;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "src/**/*.rs", "src", "**/*.rs"},
      {std::nullopt, "*.md", ".", "*.md"},
      {std::nullopt, "/etc/*.conf", "/etc", "*.conf"},
      {std::nullopt, "docs/readme.md", "docs", "readme.md"},
      {"   ", "*.md", ".", "*.md"},
      {"lib", "**/*.c", "lib", "**/*.c"},
  };
  for (const Case& c : cases) {
    const auto spec = glob_search_spec(c.path, c.pattern);
    EXPECT_EQ(spec.root, c.root) << c.pattern;
    EXPECT_EQ(spec.pattern, c.rest) << c.pattern;
  }
}

class ReadPathTest : public ::testing::Test {
 protected:
  base::TempDir project;
  base::TempDir outside;
  ReadPathContext context;
  void SetUp() override {
    fs::create_directories(project / "src");
    std::ofstream(project / "src" / "a.txt") << "a";
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_symlink(outside / "secret.txt", project / "link.txt");
    context.project_root = project.path();
    context.working_directory = project / "src";
  }
};

TEST_F(ReadPathTest, ResolvesInsideTheProjectOnly) {
  const fs::path a = fs::canonical(project / "src" / "a.txt");
  struct Case {
    std::string path;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"a.txt", a},                                  // relative to the working directory
      {(project / "src" / "a.txt").string(), a},     // absolute inside
      {(project / "src" / ".." / "src" / "a.txt").string(), a},
      {(outside / "secret.txt").string(), std::nullopt},
      {(project / "link.txt").string(), std::nullopt},   // a link out of the project
      {"../link.txt", std::nullopt},
      {"missing.txt", std::nullopt},
      {"../../escape.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_existing_read_path(context, c.path), c.expected) << c.path;
  const auto outside_error = try_resolve_existing_read_path(context, (outside / "secret.txt").string());
  ASSERT_FALSE(outside_error);
  EXPECT_EQ(outside_error.error().kind, ReadPathError::Kind::outside_project);
}

TEST_F(ReadPathTest, SuccessfulReadsOnTheBlockingPool) {
  rt::Runtime runtime;
  const auto input = parse(R"({"path":"a.txt"})");
  EXPECT_EQ(runtime.block_on(successful_read_path_for_tool_async("file_read", input, context, false)),
            fs::canonical(project / "src" / "a.txt"));
  EXPECT_EQ(runtime.block_on(successful_read_path_for_tool_async("file_read", input, context, true)), std::nullopt);
  EXPECT_EQ(runtime.block_on(successful_read_path_for_tool_async("file_write", input, context, false)), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::tool_registry
