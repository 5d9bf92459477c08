#include "cli/tui/reducer/prompt_projection.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

std::string ref(std::string_view type, std::string_view name) {
  return "<ostrawind-ref type=\"" + std::string(type) + "\" name=\"" + std::string(name) + "\"/>";
}

ProjectedSegment plain(std::string text) { return {std::move(text), std::nullopt}; }
ProjectedSegment token(std::string text, std::string name, std::string_view kind) {
  return {std::move(text), SegmentReference{std::move(name), kind}};
}

TEST(PromptProjection, Segments) {
  struct Row {
    const char* name;
    std::string text;
    ReferenceKinds kinds;
    std::vector<ProjectedSegment> expected;
  };
  const std::string marker = "<ostrawind-ref type=\"";
  const std::vector<Row> rows = {
      {"no marker", "just text", {}, {plain("just text")}},
      {"empty", "", {}, {}},
      {"skill between words", "use " + ref("skill", "deploy") + " now", {},
       {plain("use "), token("@skill:deploy", "deploy", "skill"), plain(" now")}},
      {"sub-agent", ref("subagent", "explore"), {}, {token("@subagent:explore", "explore", "subagent")}},
      {"model with parentheses", ref("model", "gpt(high)"), {}, {token("@model:gpt(high)", "gpt(high)", "model")}},
      {"parentheses in a skill stay text", ref("skill", "a(b)"), {},
       {plain(marker), plain("skill\" name=\"a(b)\"/>")}},
      {"empty typed name", ref("skill", ""), {}, {plain(marker), plain("skill\" name=\"\"/>")}},
      {"space in a typed name", ref("skill", "a b"), {}, {plain(marker), plain("skill\" name=\"a b\"/>")}},
      {"no closing", marker + "skill\" name=\"x", {}, {plain(marker), plain("skill\" name=\"x")}},
      {"file", ref("file", "src/a.cpp"), {}, {token("@src/a.cpp", "src/a.cpp", "file")}},
      {"file with an ampersand entity", ref("file", "a&amp;b"), {}, {token("@a&b", "a&b", "file")}},
      {"file with an unknown entity", ref("file", "a&nbsp;b"), {}, {plain(marker), plain("file\" name=\"a&nbsp;b\"/>")}},
      {"file with a lone ampersand", ref("file", "a&b"), {}, {plain(marker), plain("file\" name=\"a&b\"/>")}},
      {"file with a space", ref("file", "my file.txt"), {}, {token("@\"my file.txt\"", "my file.txt", "file")}},
      {"file with a quote", ref("file", "a&quot;b"), {}, {token("@\"a\\\"b\"", "a\"b", "file")}},
      {"file with a no-break space", ref("file", "a\u00a0b"), {}, {token("@\"a\u00a0b\"", "a\u00a0b", "file")}},
      {"directory gets a slash", ref("file", "src"), {{"src", "directory"}}, {token("@src/", "src", "file")}},
      {"directory with its slash", ref("file", "src/"), {{"src/", "directory"}}, {token("@src/", "src/", "file")}},
      {"other kind no slash", ref("file", "src"), {{"src", "file"}}, {token("@src", "src", "file")}},
  };
  for (const Row& r : rows) EXPECT_EQ(project_segments(r.text, r.kinds), r.expected) << r.name;
}

TEST(PromptProjection, CanonicalAndContains) {
  EXPECT_EQ(canonical_visible_prompt("plain"), "plain");
  EXPECT_EQ(canonical_visible_prompt("see " + ref("file", "src") + " and " + ref("skill", "x")), "see @src and @skill:x");
  EXPECT_TRUE(contains_ostrawind_ref("x <ostrawind-ref type=\"broken"));
  EXPECT_FALSE(contains_ostrawind_ref("<ostrawind-re"));
}

TEST(PromptProjection, SplitSegmentNewlines) {
  const SegmentReference r{"n", "skill"};
  EXPECT_EQ(split_segment_newlines(plain("a\n\nb")),
            (std::vector<SegmentLine>{plain("a"), LineBreak{}, LineBreak{}, plain("b")}));
  EXPECT_EQ(split_segment_newlines(plain("\n")), (std::vector<SegmentLine>{LineBreak{}}));
  EXPECT_EQ(split_segment_newlines(plain("")), (std::vector<SegmentLine>{}));
  EXPECT_EQ(split_segment_newlines(ProjectedSegment{"x\r\ny", r}),
            (std::vector<SegmentLine>{ProjectedSegment{"x\r", r}, LineBreak{}, ProjectedSegment{"y", r}}));
}

}  // namespace
}  // namespace ow::cli::tui
