#include "daemon/permissions/tool_path_metadata.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ow::daemon::permissions {
namespace {

TEST(ToolPathMetadata, GlobSearchSpec) {
  struct Case {
    std::optional<std::string_view> path;
    std::string_view pattern;
    GlobSearchSpec expected;
  };
  const Case cases[] = {
      {std::nullopt, "src/**/*.rs", {"src", "**/*.rs"}},
      {std::nullopt, "*.md", {".", "*.md"}},
      {std::nullopt, "/etc/*.conf", {"/etc", "*.conf"}},
      {std::nullopt, "/*.conf", {"/", "*.conf"}},
      {std::nullopt, "docs/README.md", {"docs", "README.md"}},
      {std::nullopt, "README.md", {".", "README.md"}},
      {std::nullopt, "/etc/hosts", {"/etc/hosts", "hosts"}},
      {"  ", "*.md", {".", "*.md"}},
      {"lib", "x/*.rs", {"lib", "x/*.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_search_spec(c.path, c.pattern), c.expected) << c.pattern;
}

TEST(ToolPathMetadata, InputShapes) {
  EXPECT_EQ(tool_path_argument("grep"), "path");
  EXPECT_FALSE(tool_path_argument("patch_edit"));
  EXPECT_EQ(raw_path_strings(boost::json::parse(R"({"path":["a",1,"b"]})")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(raw_path_strings(boost::json::parse(R"({"path":1})")).empty());
  EXPECT_TRUE(is_flag_important_remove("flag_important", boost::json::parse(R"({"remove":true})")));
  EXPECT_FALSE(is_flag_important_remove("flag_important", boost::json::parse(R"({"remove":"true"})")));
  EXPECT_EQ(shell_exec_commands(boost::json::parse(R"({"command":"ls"})")), std::vector<std::string>{"ls"});
  EXPECT_TRUE(shell_exec_commands(boost::json::parse(R"({"command":["ls"]})")).empty());
}

}  // namespace
}  // namespace ow::daemon::permissions
