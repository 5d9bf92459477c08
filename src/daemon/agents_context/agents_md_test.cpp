#include "daemon/agents_context/agents_md.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace ow::daemon::agents_context {
namespace {

namespace fs = std::filesystem;

templating::TemplateContext agents_context() {
  templating::TemplateContext c;
  c.kind = templating::TemplateContextKind::agents_md;
  c.project_path = "/p";
  c.cwd = "/p";
  return c;
}

struct RenderRow {
  const char* name;
  std::string raw;
  std::string want;
  const char* warning;            // the warning's message, or null
  const char* field = nullptr;    // a text the warning line carries
};

TEST(RenderAgentsBody, FrontMatterDecidesWhatEntersTheConversation) {
  const std::string invalid_yaml = "---\nostrawind: [true\n---\nbody {{ kind }}\n";
  const std::vector<RenderRow> rows{
      {"no front matter: byte for byte", "# Rules\r\n{{ kind }} @x\n", "# Rules\r\n{{ kind }} @x\n", nullptr},
      {"enabled: rendered without the block", "---\nostrawind: true\n---\nkind={{ kind }}\n", "kind=agents_md", nullptr},
      {"a mapping also renders", "---\nostrawind:\n  unused: 1\n---\n{{ cwd }}\n", "/p", nullptr},
      {"other keys only: the block goes, nothing renders", "---\ntitle: x\n---\n{{ kind }}\n", "{{ kind }}\n", nullptr},
      {"false: the body with a warning", "---\nostrawind: false\n---\n{{ kind }}\n", "{{ kind }}\n",
       "invalid AGENTS.md ostrawind front matter; using raw body",
       "\"message_2\":\"ostrawind field must be true or a mapping, not false\""},
      {"a text value: the other message", "---\nostrawind: yes please\n---\nb\n", "b\n",
       "invalid AGENTS.md ostrawind front matter; using raw body",
       "\"message_2\":\"ostrawind field must be true or a mapping\""},
      {"no closing line: the whole file", "---\nostrawind: true\nbody\n", "---\nostrawind: true\nbody\n", nullptr},
      {"invalid YAML: the whole file verbatim", invalid_yaml, invalid_yaml, nullptr},
      {"a failed render: the body unrendered", "---\nostrawind: true\n---\n{% if %}x\n", "{% if %}x\n",
       "AGENTS.md template render failed; using raw body", "\"err\":"},
  };
  for (const RenderRow& row : rows) {
    base::log::Capture log;
    EXPECT_EQ(render_agents_body("/p/AGENTS.md", row.raw, agents_context()), row.want) << row.name;
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines())
      if (line.find("\"level\":\"WARN\"") != std::string::npos) warnings.push_back(line);
    if (!row.warning) {
      EXPECT_TRUE(warnings.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << row.name;
    EXPECT_EQ(log.lines_with_message(row.warning).size(), 1u) << row.name;
    EXPECT_NE(warnings[0].find("\"path\":\"/p/AGENTS.md\""), std::string::npos) << warnings[0];
    if (std::string_view(row.warning).starts_with("invalid")) {
      EXPECT_NE(warnings[0].find("\"path_in_front_matter\":\"$.ostrawind\""), std::string::npos) << warnings[0];
    }
    if (row.field) {
      EXPECT_NE(warnings[0].find(row.field), std::string::npos) << warnings[0];
    }
  }
}

struct LinkRow {
  const char* name;
  std::string body;
  std::vector<std::string> want;   // relative to /base
};

TEST(LinkedContextPaths, ReferenceGrammar) {
  const std::vector<LinkRow> rows{
      {"a sentence's full stop is not part of it", "Read @docs/style.md.", {"docs/style.md"}},
      {"all trailing punctuation goes", "See @a.md?!;:, then", {"a.md"}},
      {"inside parentheses", "(see @notes.md) and [@b.md] {@c.md} <@d.md>", {"notes.md", "b.md", "c.md", "d.md"}},
      {"after a letter or digit: an address", "mail me@example.com or x1@y", {}},
      {"an absolute path is ignored", "@/etc/passwd and @\"/abs path\"", {}},
      {"quoted, with spaces", "use @\"my notes/a b.md\" now", {"my notes/a b.md"}},
      {"quoted, with escapes", R"(@"a\"b\\c.md")", {R"(a"b\c.md)"}},
      {"quoted without its closing quote", "@\"never closed.md", {}},
      {"an empty quoted path", "@\"\" x", {}},
      {"the last character", "trailing @", {}},
      {"only punctuation", "@... end", {}},
      // A quote opens a reference but does not end a bare one.
      {"first character, after quotes and a tab", "@first.md '@q.md' \"@dq.md\"\t@tab.md",
       {"first.md", "q.md'", "dq.md\"", "tab.md"}},
      {"unicode whitespace opens and ends", "x\u3000@wide.md\u00a0y", {"wide.md"}},
      {"duplicates kept", "@same.md @same.md", {"same.md", "same.md"}},
      {"ends at the first closer", "@a.md>rest", {"a.md"}},
      {"climbing out is still a link", "@../up.md", {"../up.md"}},
  };
  for (const LinkRow& row : rows) {
    std::vector<fs::path> want;
    for (const std::string& w : row.want) want.push_back(fs::path("/base") / w);
    EXPECT_EQ(linked_context_paths(row.body, "/base"), want) << row.name;
  }
}

TEST(SortedToolNames, ByteOrder) {
  EXPECT_TRUE(sorted_tool_names(core::ToolMap{}).empty());
  core::ToolMap tools{{"read", nullptr}, {"Zed", nullptr}, {"apply", nullptr}};
  EXPECT_EQ(sorted_tool_names(tools), (std::vector<std::string>{"Zed", "apply", "read"}));
}

TEST(FrontMatterSchema, AdmitsOnlyTrue) {
  EXPECT_EQ(boost::json::serialize(front_matter_json_schema()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"AGENTS.md frontmatter","type":"object",)"
            R"("properties":{"ostrawind":{"description":"Set to `true` to let Ostrawind render this file as a template. )"
            R"(Omit it\nto include the file verbatim.","const":true}},"required":["ostrawind"]})");
}

}  // namespace
}  // namespace ow::daemon::agents_context
