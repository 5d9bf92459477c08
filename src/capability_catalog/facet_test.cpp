// The facet file parser: every check in its order with the exact texts, each file also read as
// its CR LF twin, and the fields of files that parse.
#include "capability_catalog/facet.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ow::capability_catalog {
namespace {

constexpr std::string_view kLabel = "facets/review.md";

std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string front(std::string_view yaml, std::string_view body = "Body.\n") {
  return "---\n" + std::string(yaml) + "---\n" + std::string(body);
}

std::string parse_error_text(std::string_view message) {
  return "facet file " + std::string(kLabel) + " front matter parse error: " + std::string(message);
}

struct ErrorRow {
  std::string what;
  std::string text;
  std::string error;      // the whole display text, or its start for the YAML reader's own words
  bool prefix = false;
};

TEST(ParseFacet, EachCheckFailsWithItsTextInBothLineEndings) {
  const std::string tag_in_tools =
      "ostrawind.tools field does not accept 'tag!research'; tag!ALL, tag!ALL_MCP, and tag!ALL_PLUGINS are accepted "
      "in tools, while tag!<lowercase-name> is reserved for skills_allow / skills_deny";
  const std::string transitions =
      "facet file facets/review.md has a 'transitions' field but it is not a mapping; each entry must be a mapping "
      "with 'allowed' (bool) and optional 'condition' (string)";
  const std::vector<ErrorRow> rows = {
      {"no opening line", "name: review\n---\nbody", "facet file facets/review.md has no front matter"},
      {"a blank before the opening", "\n" + front("name: review\n"), "facet file facets/review.md has no front matter"},
      {"four dashes open", "----\nname: review\n---\n", "facet file facets/review.md has no front matter"},
      {"no closing line", "---\nname: review\nbody\n", "facet file facets/review.md has no front matter"},
      {"unreadable YAML", front("name: [review\n"), parse_error_text(""), true},
      {"a collection key", front("[a, b]: 1\nname: review\n"), parse_error_text("mapping keys must be strings"), true},
      {"a number key", front("name: review\n1: x\n"), parse_error_text("front matter keys must be strings")},
      {"a true key, before the ostrawind check", front("true: x\nostrawind: false\n"),
       parse_error_text("front matter keys must be strings")},
      {"a null key", front("name: review\n~: x\n"), parse_error_text("front matter keys must be strings")},
      {"a blank after the closing dashes", "---\nname: review\n--- \nmodel: m\n---\n", parse_error_text(""), true},
      {"empty front matter", "---\n---\nbody", parse_error_text("front matter is not a YAML mapping")},
      {"a list", front("- name\n"), parse_error_text("front matter is not a YAML mapping")},
      {"ostrawind false, before the name", front("ostrawind: false\n"),
       parse_error_text("ostrawind field must be true or a mapping, not false")},
      {"ostrawind empty", front("name: review\nostrawind:\n"), parse_error_text("ostrawind field must be true or a mapping")},
      {"ostrawind yes is a string", front("name: review\nostrawind: yes\n"),
       parse_error_text("ostrawind field must be true or a mapping")},
      {"ostrawind a list", front("name: review\nostrawind: [model]\n"),
       parse_error_text("ostrawind field must be true or a mapping")},
      {"jinja", front("name: review\nostrawind:\n  jinja: true\n"),
       parse_error_text("ostrawind.jinja is not supported; facet bodies render as templates unconditionally")},
      {"no name", front("description: d\n"), "facet file facets/review.md has no 'name' field"},
      {"a numeric name", front("name: 7\n"), "facet file facets/review.md has no 'name' field"},
      {"a numeric hint", front("name: review\nostrawind:\n  autonomous_hint: 3\n"),
       parse_error_text("autonomous_hint field must be a string")},
      {"a numeric alias alone", front("name: review\nostrawind:\n  auto_facet_hint: [x]\n"),
       parse_error_text("auto_facet_hint field must be a string")},
      {"a colour not text", front("name: review\nostrawind:\n  color: 12\n"),
       parse_error_text("color field must be a #RRGGBB string")},
      {"three digits", front("name: review\nostrawind:\n  color: \"#abc\"\n"),
       parse_error_text("color field must be a #RRGGBB string")},
      {"colour checked first", front("name: review\nostrawind:\n  color_dark: \"#zz0000\"\n  color: \"#12\"\n"),
       parse_error_text("color field must be a #RRGGBB string")},
      {"light not hexadecimal", front("name: review\nostrawind:\n  color_light: \"#12345g\"\n"),
       parse_error_text("color_light field must contain only hexadecimal digits after #")},
      {"dark not text", front("name: review\nostrawind:\n  color_dark: {r: 1}\n"),
       parse_error_text("color_dark field must be a #RRGGBB string")},
      {"a null list", front("name: review\nostrawind:\n  tools:\n"), parse_error_text("tools field must be a sequence of strings")},
      {"lists in order", front("name: review\nostrawind:\n  skills_deny: 1\n  fallback_models: [a, 2]\n"),
       parse_error_text("fallback_models field must contain only strings")},
      {"a mapping for a list", front("name: review\nostrawind:\n  undeferred_tools: {a: b}\n"),
       parse_error_text("undeferred_tools field must be a sequence of strings")},
      {"a skill tag in tools", front("name: review\nostrawind:\n  tools: [tag!ALL_MCP, tag!research, tag!other]\n"),
       parse_error_text(tag_in_tools)},
      {"a tag in undeferred", front("name: review\nostrawind:\n  undeferred_tools: [grep, tag!ALL, tag!x]\n"),
       parse_error_text("ostrawind.undeferred_tools field must not contain tag! references (got 'tag!ALL'); "
                        "undeferred_tools is literal-only")},
      {"a tag in deny", front("name: review\nostrawind:\n  tools_deny: [grep, tag!ALL_MCP]\n"),
       parse_error_text("ostrawind.tools_deny must not contain tag! references (got 'tag!ALL_MCP'); use literal tool "
                        "names")},
      {"a server shorthand in deny", front("name: review\nostrawind:\n  tools_deny: [mcp__github__create_issue, mcp__github]\n"),
       parse_error_text("ostrawind.tools_deny must not contain server or plugin shorthands (got 'mcp__github'); use full "
                        "synthetic tool names")},
      {"a plugin shorthand in deny", front("name: review\nostrawind:\n  tools_deny: [plugin__acme]\n"),
       parse_error_text("ostrawind.tools_deny must not contain server or plugin shorthands (got 'plugin__acme'); use full "
                        "synthetic tool names")},
      {"denied and undeferred", front("name: review\nostrawind:\n  tools_deny: [a, grep]\n  undeferred_tools: [grep, a]\n"),
       "facet 'review' has 'a' in both tools_deny and undeferred_tools; a denied tool cannot be eagerly schema-exposed"},
      {"transitions a list", front("name: review\nostrawind:\n  facet_transitions: [plan]\n"), transitions},
      {"a transition not a mapping", front("name: review\nostrawind:\n  facet_transitions: {plan: true}\n"), transitions},
      {"a condition without allowed", front("name: review\nostrawind:\n  facet_transitions: {plan: {condition: c}}\n"),
       transitions},
      {"allowed not a bool", front("name: review\nostrawind:\n  facet_transitions: {plan: {allowed: \"yes\"}}\n"),
       transitions},
      {"a condition not text", front("name: review\nostrawind:\n  facet_transitions: {plan: {allowed: true, condition: 1}}\n"),
       transitions},
  };
  for (const ErrorRow& row : rows) {
    for (const std::string& text : {row.text, crlf(row.text)}) {
      const bool twin = text != row.text;
      auto parsed = parse_facet(text, kLabel);
      ASSERT_FALSE(parsed) << row.what << (twin ? " (CR LF)" : "");
      const std::string shown = parsed.error().display();
      if (row.prefix) {
        EXPECT_TRUE(shown.starts_with(row.error)) << row.what << ": " << shown;
        EXPECT_GT(shown.size(), row.error.size()) << row.what << ": the reader's words are kept";
      } else {
        EXPECT_EQ(shown, row.error) << row.what << (twin ? " (CR LF)" : "");
      }
    }
  }
}

TEST(ParseFacet, AFullFileGivesEveryField) {
  const std::string text =
      "---\n"
      "name: review\n"
      "description: Review code.\n"
      "extra: ignored\n"
      "ostrawind:\n"
      "  model: \"@mg:fast\"\n"
      "  autonomous_hint: read only\n"
      "  auto_facet_hint: 5\n"   // the alias is not read when the hint is there
      "  compaction_hint: keep findings\n"
      "  color: \" #AABBCC \"\n"
      "  color_dark: \"#010203\"\n"
      "  fallback_models: [b, a, b]\n"
      "  tools: [tag!ALL, grep, grep, mcp__github]\n"
      "  tools_deny: [file_write, mcp__github__delete_repo]\n"
      "  undeferred_tools: [grep]\n"
      "  skills_allow: [tag!research, lint]\n"
      "  skills_deny: [x]\n"
      "  facet_transitions:\n"
      "    plan: {allowed: true}\n"
      "    execute: {allowed: false, condition: after review}\n"
      "  unknown: ignored\n"
      "---\n"
      "\n  You review code.  \n\n";
  ParsedFacet want;
  want.name = "review";
  want.description = "Review code.";
  want.model = "@mg:fast";
  want.autonomous_hint = "read only";
  want.compaction_hint = "keep findings";
  want.color_light = color::FacetColor{0xaa, 0xbb, 0xcc};
  want.color_dark = color::FacetColor{1, 2, 3};
  want.fallback_models = {"b", "a", "b"};
  want.tools = {"tag!ALL", "grep", "grep", "mcp__github"};
  want.effective_tools = want.tools;
  want.tools_deny = {"file_write", "mcp__github__delete_repo"};
  want.undeferred_tools = {"grep"};
  want.skills_allow = {"tag!research", "lint"};
  want.skills_deny = {"x"};
  want.facet_transitions = {{"plan", FacetTransition{std::nullopt, true}},
                            {"execute", FacetTransition{"after review", false}}};
  want.body = "\n  You review code.  \n\n";
  EXPECT_EQ(parse_facet(text, kLabel), want);
  want.body = crlf(want.body);
  EXPECT_EQ(parse_facet(crlf(text), kLabel), want);
}

TEST(ParseFacet, WhatItToleratesAndDefaults) {
  struct Row {
    std::string what;
    std::string text;
    std::function<void(const ParsedFacet&)> check;
  };
  const std::vector<Row> rows = {
      {"ostrawind true reads as absent", front("name: review\nostrawind: true\n"),
       [](const ParsedFacet& f) { EXPECT_EQ(f, *parse_facet(front("name: review\n"), kLabel)); }},
      {"wrong types dropped quietly", front("name: review\ndescription: 4\nostrawind:\n  model: 4\n  compaction_hint: [a]\n"),
       [](const ParsedFacet& f) {
         EXPECT_FALSE(f.description);
         EXPECT_FALSE(f.model);
         EXPECT_FALSE(f.compaction_hint);
       }},
      {"the alias alone", front("name: review\nostrawind:\n  auto_facet_hint: careful\n"),
       [](const ParsedFacet& f) { EXPECT_EQ(f.autonomous_hint, "careful"); }},
      {"one colour for both", front("name: review\nostrawind:\n  color: \"#102030\"\n"),
       [](const ParsedFacet& f) {
         EXPECT_EQ(f.color_light, (color::FacetColor{0x10, 0x20, 0x30}));
         EXPECT_EQ(f.color_dark, f.color_light);
       }},
      {"settings outside the block are not read", front("name: review\ntools: [grep]\nfacet_transitions: 3\n"),
       [](const ParsedFacet& f) {
         EXPECT_TRUE(f.tools.empty());
         EXPECT_TRUE(f.facet_transitions.empty());
       }},
      {"a skill tag is the skills' business", front("name: review\nostrawind:\n  skills_allow: [tag!research]\n  tools: [tag!ALL_PLUGINS]\n"),
       [](const ParsedFacet& f) { EXPECT_EQ(f.skills_allow, std::vector<std::string>{"tag!research"}); }},
      {"quoted and word keys are strings", front("name: review\n\"1\": a\n'true': b\nyes: c\n1x: d\n"),
       [](const ParsedFacet& f) { EXPECT_EQ(f.name, "review"); }},
      {"a body right after the closing line", "---\nname: review\n---",
       [](const ParsedFacet& f) { EXPECT_EQ(f.body, ""); }},
  };
  for (const Row& row : rows) {
    auto parsed = parse_facet(row.text, kLabel);
    ASSERT_TRUE(parsed) << row.what << ": " << parsed.error().display();
    row.check(*parsed);
  }
}

}  // namespace
}  // namespace ow::capability_catalog
