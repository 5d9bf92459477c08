#include "daemon/templating/templating.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::templating {
namespace {

TemplateContext context_with(std::string prefix = "") {
  TemplateModelContext model;
  model.tool_name_prefix = std::move(prefix);
  return TemplateContext::facet(model, "execute", std::nullopt, "/nonexistent/project", {}, nullptr);
}

std::string outcome(const std::expected<std::string, TemplateError>& r) { return r ? *r : "error: " + r.error().display(); }

TEST(RenderTemplate, SizeLimitComesBeforeParsing) {
  std::string exact(kTemplateMaxBytes, 'x');
  EXPECT_EQ(render_template(exact, context_with())->size(), kTemplateMaxBytes);
  std::string over = "{{ " + std::string(kTemplateMaxBytes, 'x');   // not even valid syntax
  EXPECT_EQ(outcome(render_template(over, context_with())), "error: expanded template exceeded 1048576 bytes");
  TemplateContext big = context_with();
  big.available_tools = {std::string(600000, 'y')};
  EXPECT_EQ(outcome(render_template("{{ available_tools[0] }}{{ available_tools[0] }}", big)),
            "error: expanded template exceeded 1048576 bytes");
}

TEST(RenderTemplate, FunctionsAndStrictUndefined) {
  struct Row {
    std::string source;
    std::string prefix;
    std::string expected;
  };
  const Row rows[] = {
      {"{{ tool_name('file_read') }}", "wrap_", "wrap_file_read"},
      {"{{ tool_name('file_read') }}", "", "file_read"},
      {"{% if at_least_spice_level(2) %}yes{% else %}no{% endif %}", "", "no"},
      {"{% if at_least_spice_level(-3) %}yes{% endif %}", "", "yes"},
      {"{% if at_least_spice_level(1) %}yes{% else %}no{% endif %}", "", "yes"},   // the context's own level
      {"{{ get_tool('nope') }}", "", "error: template render error at line 1: no tool named 'nope' in the tool library"},
      {"{% if get_tool('nope') is defined %}d{% else %}u{% endif %}", "", "u"},
      {"{{ has_tool('file_read') }} {{ has_tool('') }}", "", "false false"},
      {"{% if nope is defined %}d{% else %}u{% endif %}", "", "u"},
      {"a\n{{ nope }}", "", "error: template render error at line 2: 'nope' is undefined"},
      {"{{ transclude('ostrawind://x.md') }}", "", "error: template render error at line 1: unsupported transclude source 'ostrawind://x.md'"},
      {"{{ transclude('plugin+ostrawind://p/skills/x.md') }}", "",
       "error: template render error at line 1: unsupported transclude source 'plugin+ostrawind://p/skills/x.md'"},
      {"{{ transclude('local.md') }}", "", "error: template render error at line 1: unsupported transclude source 'local.md'"},
      {"{% include 'x' %}", "",
       "error: template render error at line 1: the 'include' tag is not supported; use transclude() to include another template"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(render_template(row.source, context_with(row.prefix))), row.expected) << row.source;
  }
}

TEST(RenderTemplate, OutsideARenderThereIsNoContext) {
  EXPECT_EQ(outcome(render_with_current_context("{{ kind }}")),
            "error: template render error: no render in progress on this thread");
}

// Each thread renders with its own context: concurrent renders never see each other's prefix.
TEST(RenderTemplate, ConcurrentRendersKeepTheirOwnContext) {
  constexpr int kRounds = 200;
  std::atomic<int> mixed{0};
  auto render_many = [&](std::string prefix) {
    const TemplateContext context = context_with(prefix);
    for (int i = 0; i < kRounds; ++i) {
      auto out = render_template("{{ tool_name('grep') }}|{{ tool_name('grep') }}", context);
      if (!out || *out != prefix + "grep|" + prefix + "grep") ++mixed;
    }
  };
  std::thread a(render_many, "a_");
  std::thread b(render_many, "b_");
  std::thread c(render_many, "");
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(outcome(render_with_current_context("x")), "error: template render error: no render in progress on this thread")
      << "the slots are empty again after a render";
}

TEST(RenderTemplate, CompilesEachDistinctSourceOnce) {
  const std::string source = "unique source {{ kind }} 7f3a";
  EXPECT_EQ(template_name_for_source(source).size(), 17u);
  EXPECT_EQ(template_name_for_source(source)[0], 't');
  const std::uint64_t before = compiled_template_count();
  EXPECT_EQ(*render_template(source, context_with()), "unique source facet 7f3a");
  EXPECT_EQ(*render_template(source, context_with()), "unique source facet 7f3a");
  EXPECT_EQ(compiled_template_count(), before + 1);
}

TEST(FrontMatter, SplitsAndClassifies) {
  struct Row {
    std::string text;
    std::string tolerant_body;
    std::string strict;   // "absent", "invalid", or "present:<body>"
  };
  const Row rows[] = {
      {"---\nname: a\n---\nbody\n", "body\n", "present:body\n"},
      {"---\r\nname: a\r\n---\r\nbody\r\n", "body\r\n", "present:body\r\n"},
      {"---\nname: a\n---", "", "present:"},
      {"---\nname: a\nno close\n", "---\nname: a\nno close\n", "absent"},
      {"no front matter", "no front matter", "absent"},
      {"---\n[unclosed\n---\nbody", "---\n[unclosed\n---\nbody", "invalid"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_front_matter(row.text).body, row.tolerant_body) << row.text;
    FrontMatterStrict strict = parse_front_matter_strict(row.text);
    std::string got = std::holds_alternative<FrontMatterStrict::Absent>(strict.v)    ? "absent"
                      : std::holds_alternative<FrontMatterStrict::Invalid>(strict.v) ? "invalid"
                                                                                     : "present:" + std::get<FrontMatterStrict::Present>(strict.v).body;
    EXPECT_EQ(got, row.strict) << row.text;
  }

  auto classify = [](std::string_view text) -> std::string {
    auto parsed = parse_front_matter(text);
    OstrawindFrontMatter c = classify_ostrawind_front_matter(parsed.front_matter);
    if (std::holds_alternative<OstrawindFrontMatter::Absent>(c.v)) return "absent";
    if (std::holds_alternative<OstrawindFrontMatter::Enabled>(c.v)) return "enabled";
    if (std::holds_alternative<OstrawindFrontMatter::Mapping>(c.v)) return "mapping";
    return std::get<OstrawindFrontMatter::Invalid>(c.v).message;
  };
  EXPECT_EQ(classify("---\nostrawind: true\n---\n"), "enabled");
  EXPECT_EQ(classify("---\nostrawind:\n  tools: [a]\n---\n"), "mapping");
  EXPECT_EQ(classify("---\nostrawind: false\n---\n"), "ostrawind field must be true or a mapping, not false");
  EXPECT_EQ(classify("---\nostrawind: enabled\n---\n"), "ostrawind field must be true or a mapping");
  EXPECT_EQ(classify("---\nostrawind: yes\n---\n"), "ostrawind field must be true or a mapping");   // YAML 1.2
  EXPECT_EQ(classify("---\nostrawind:\n---\n"), "ostrawind field must be true or a mapping");
  EXPECT_EQ(classify("---\n- a\n- b\n---\n"), "absent");
  EXPECT_EQ(classify("---\nname: x\n---\n"), "absent");
}

TEST(FrontMatter, WarnsAboutUnknownKeysInOrder) {
  base::log::Capture capture;
  auto parsed = parse_front_matter("---\nname: a\nmodel: b\n1: c\ndescription: d\n---\n");
  ASSERT_TRUE(parsed.front_matter);
  EXPECT_TRUE(warn_unknown_front_matter_keys(*parsed.front_matter, {"name", "description", "ostrawind"}, "f.md", "facet"));
  auto lines = capture.lines_with_message("ignoring unknown YAML front matter field");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"path\":\"$.model\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"definition_kind\":\"facet\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"field\":\"1\""), std::string::npos);
}

}  // namespace
}  // namespace ow::daemon::templating
