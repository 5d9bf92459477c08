#include "core/tool/tool_paths.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ow::core {
namespace {

TEST(RawPathStrings, PathAsStringOrStringElements) {
  const std::pair<std::string_view, std::vector<std::string>> rows[] = {
      {R"({"path": "a"})", {"a"}},
      {R"({"path": ["a", 1, "b", null]})", {"a", "b"}},
      {R"({"path": 3})", {}},
      {R"({"pattern": "x"})", {}},
      {R"(["a"])", {}},
  };
  for (const auto& [json, expected] : rows) EXPECT_EQ(raw_path_strings(boost::json::parse(json)), expected) << json;
}

TEST(GlobSearchSpec, SplitsAtTheFirstGlobComponent) {
  struct Row {
    std::optional<std::string_view> root;
    std::string_view pattern;
    GlobSearchSpec expected;
  };
  const Row rows[] = {
      {std::nullopt, "src/**/*.rs", {"src", "**/*.rs"}},
      {std::nullopt, "*.rs", {".", "*.rs"}},
      {std::nullopt, "/abs/dir/{a,b}/x", {"/abs/dir", "{a,b}/x"}},
      {std::nullopt, "a/b?/c", {"a", "b?/c"}},
      {std::nullopt, "/etc/passwd", {"/etc/passwd", "passwd"}},
      {std::nullopt, "src/main.rs", {"src", "main.rs"}},
      {std::nullopt, "main.rs", {".", "main.rs"}},
      {"lib", "src/**/*.rs", {"lib", "src/**/*.rs"}},
      {"  ", "src/*.rs", {"src", "*.rs"}},   // a blank root counts as none
  };
  for (const Row& row : rows) EXPECT_EQ(glob_search_spec(row.root, row.pattern), row.expected) << row.pattern;
}

}  // namespace
}  // namespace ow::core
