#include "export_session/tool_view.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ow::export_session {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

bool contains(const std::string& haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

TEST(ExportToolView, Headings) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string eighty(80, 'x');
  const Row rows[] = {
      {"command words joined", R"({"command":"ls\n   -la\t\t /tmp"})", "Tool call: shell_exec \u2014 ls -la /tmp"},
      {"blank path skipped for file", R"({"path":"   ","file":"src/a.cpp"})", "Tool call: shell_exec \u2014 src/a.cpp"},
      {"key order", R"({"pattern":"p","url":"u","query":"q","cmd":"c","path":"first"})",
       "Tool call: shell_exec \u2014 first"},
      {"non-string skipped", R"({"path":7,"query":"q"})", "Tool call: shell_exec \u2014 q"},
      {"not an object", R"(["ls"])", "Tool call: shell_exec"},
      {"no summary key", R"({"other":"x"})", "Tool call: shell_exec"},
      {"exactly 80 stays", "{\"path\":\"" + eighty + "\"}", "Tool call: shell_exec \u2014 " + eighty},
      {"81 is cut", "{\"path\":\"" + eighty + "y\"}", "Tool call: shell_exec \u2014 " + eighty + "\u2026"},
      {"cut counts scalar values", "{\"path\":\"" + std::string("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9") +
                                       std::string(71, 'b') + "\"}",
       "Tool call: shell_exec \u2014 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9" +
           std::string(70, 'b') + "\u2026"},
      {"reference projected", R"({"path":"<ostrawind-ref type=\"file\" name=\"src/a.rs\"/>"})",
       "Tool call: shell_exec \u2014 @src/a.rs"},
  };
  for (const Row& r : rows) EXPECT_EQ(tool_call_heading("shell_exec", json::parse(r.input)), r.expected) << r.name;
}

TEST(ExportToolView, ImageDataUrls) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1};
  const std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'};
  const std::vector<std::uint8_t> svg = {'<', 's', 'v', 'g', '>'};
  struct Row {
    const char* media_type;
    const std::vector<std::uint8_t>* data;
    bool accepted;
  };
  const Row rows[] = {
      {"image/png", &png, true},    {"image/jpeg", &jpeg, true},  {"image/gif", &gif, true},
      {"image/webp", &webp, true},  {"image/jpeg", &png, false},  {"IMAGE/PNG", &png, false},
      {"image/svg+xml", &svg, false}, {"image/png", &svg, false},
  };
  for (const Row& r : rows) {
    const auto url = image_data_url(r.media_type, *r.data);
    EXPECT_EQ(url.has_value(), r.accepted) << r.media_type;
    if (url) {
      EXPECT_TRUE(url->starts_with("data:" + std::string(r.media_type) + ";base64,")) << *url;
    }
  }
  EXPECT_EQ(image_data_url("image/png", png), "data:image/png;base64,iVBORw0KGgoAAA==");
}

TEST(ExportToolView, QuestionViews) {
  core::ContentBlock::ToolUse call{"call_1", std::string(kQuestionTool), {}, std::nullopt};
  call.input = json::parse(R"({"questions":[{"question":"Pick <one>","context":"Some *context*",
      "options":[{"label":"A&B"},{"nolabel":1}]},{"options":[{"x":1}]}]})");
  const std::string body = render_tool_call_body(call, std::nullopt, {});
  EXPECT_TRUE(contains(body, "<div class=\"question-input\"><h3>Questions</h3><ol><li><strong>Pick &lt;one&gt;</strong>"
                             "<p><p>Some <em>context</em></p><ul><li>A&amp;B</li></ul></li>"
                             "<li><strong>Question</strong><ul></ul></li></ol></div>"))
      << body;
  EXPECT_TRUE(contains(body, "<details class=\"full-input\"><summary>Full recorded input</summary><pre>{\n  "));

  call.input = json::parse(R"({"questions":"not a list"})");
  EXPECT_TRUE(contains(render_tool_call_body(call, std::nullopt, {}),
                       "<p>Recorded question input: {\n  &quot;questions&quot;: &quot;not a list&quot;\n}</p>"));
}

TEST(ExportToolView, RecordedAnswers) {
  const auto answers = [](std::string text) {
    return render_recorded_answers(core::ToolResultContent::text(std::move(text)));
  };
  EXPECT_EQ(answers(R"({"answers":[{"question":"Q<1>","selected_options":[{"label":"Yes"},{"x":2}],"free_text":"a&b"},{}]})"),
            "<div class=\"question-answers\"><h4>Answers</h4><ul><li><strong>Q&lt;1&gt;</strong><span "
            "class=\"answer-option\">Yes</span><p>Free text: a&amp;b</p></li><li><strong>Question</strong></li></ul>"
            "</div>");
  EXPECT_EQ(answers("Just a sentence."), "<p>Recorded answer: <p>Just a sentence.</p></p>");
  EXPECT_EQ(answers(R"({"other":1})"), "<p>Recorded answer: <p>{&quot;other&quot;:1}</p></p>");
  EXPECT_EQ(render_recorded_answers(core::ToolResultContent::blocks({})), "");
}

TEST(ExportToolView, Results) {
  EXPECT_EQ(render_tool_result(core::ToolResultContent::text("done <ok>"), false, nullptr), "<p>done &lt;ok&gt;</p>");
  EXPECT_EQ(render_tool_result(core::ToolResultContent::text("boom"), true, nullptr),
            "<p class=\"error\"><strong>Tool error</strong></p><p>boom</p>");

  std::vector<core::ContentBlock> blocks;
  blocks.push_back(core::ContentBlock{core::ContentBlock::Text{"a", std::nullopt}});
  blocks.push_back(core::ContentBlock{core::ContentBlock::Thinking{"hidden", ""}});
  blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"t", "read", json::parse(R"({"p":"<x>"})"), std::nullopt}});
  EXPECT_EQ(render_tool_result(core::ToolResultContent::blocks(blocks), false, nullptr),
            "<p>a</p><pre>read: {\n  &quot;p&quot;: &quot;&lt;x&gt;&quot;\n}</pre>");

  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(render_tool_result(core::ToolResultContent::image({"image/png", {png}, "a shot"}), false, nullptr),
            "<p><p>a shot</p></p><img alt=\"recorded raster image\" src=\"data:image/png;base64,iVBORw0KGgo=\">");
  EXPECT_EQ(render_tool_result(core::ToolResultContent::image({"image/jpeg", {png}, "a shot"}), false, nullptr),
            "<p><p>a shot</p></p>");

  const core::ToolResultContent content = core::ToolResultContent::text("same");
  const core::ToolLiveDisplayContent same{content};
  EXPECT_EQ(render_tool_result(content, false, &same), "<p>same</p>");
  const core::ToolLiveDisplayContent other{core::ToolResultContent::text("more <b>")};
  EXPECT_EQ(render_tool_result(content, false, &other),
            "<p>same</p><details class=\"live-display\"><summary>Additional live display</summary><pre>{\n  "
            "&quot;text&quot;: &quot;more &lt;b&gt;&quot;\n}</pre></details>");
}

TEST(ExportToolView, Canonicalization) {
  const json::value in = json::parse(
      R"({"a":["<ostrawind-ref type=\"skill\" name=\"deploy\"/>",1,true,null],"<ostrawind-ref type=\"skill\" name=\"k\"/>":{"b":"x"}})");
  EXPECT_EQ(json::serialize(canonicalize_recorded_strings(in)),
            R"({"a":["@skill:deploy",1,true,null],"<ostrawind-ref type=\"skill\" name=\"k\"/>":{"b":"x"}})");
}

class PlanLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ow-export-plan-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sessions" / "s1");
    fs::create_directories(root_ / "sessions" / "s2");
    write(root_ / "sessions" / "s1" / "plan.md", "# Plan\n\nstep <1>");
    write(root_ / "sessions" / "s1" / "plan-2.md", "second");
    write(root_ / "outside.md", "elsewhere");
    fs::create_symlink(root_ / "outside.md", root_ / "sessions" / "s1" / "plan-link.md");
    dirs_ = SessionDirs{root_ / "sessions" / "s1", root_ / "sessions" / "s1"};
  }
  void TearDown() override { fs::remove_all(root_); }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  fs::path root_;
  SessionDirs dirs_;
};

TEST_F(PlanLookupTest, Reasons) {
  const std::string s1 = (root_ / "sessions" / "s1").string();
  struct Row {
    std::string path;
    std::string name;     // on success
    std::string reason;   // on failure
  };
  const Row rows[] = {
      {"plan-2.md", "plan-2.md", ""},
      {"plan.md", "plan.md", ""},
      {s1 + "/plan.md", "plan.md", ""},
      {s1 + "/../s1/./plan.md", "plan.md", ""},
      {"notes/plan.md", "", "recorded path is nested or traverses directories"},
      {"./plan.md", "", "recorded path is not a root plan filename"},
      {"../plan.md", "", "recorded path is not a root plan filename"},
      {"", "", "recorded path is not a root plan filename"},
      {"notes.md", "", "recorded path is not an eligible plan filename"},
      {"plan.txt", "", "recorded path is not an eligible plan filename"},
      {(root_ / "sessions" / "s2" / "plan.md").string(), "", "recorded path belongs to another session"},
      {(root_ / "sessions").string(), "", "recorded path has no session identity"},
      {(root_ / "outside.md").string(), "", "recorded path is outside the selected sessions root"},
      {s1 + "/../../outside.md", "", "recorded path is outside the selected sessions root"},
      {s1 + "/sub/plan.md", "", "recorded path is nested or traverses directories"},
      {"plan-link.md", "", "plan path is not a regular file"},
      {"plan-missing.md", "", "No such file or directory (os error 2)"},
  };
  for (const Row& r : rows) {
    const PlanLookup got = read_active_plan(r.path, dirs_);
    EXPECT_EQ(got.reason, r.reason) << r.path;
    if (r.reason.empty()) {
      EXPECT_EQ(got.name, r.name) << r.path;
    }
  }
}

TEST_F(PlanLookupTest, HandoffBody) {
  const core::ContentBlock::ToolUse call{"h1", std::string(kPlanHandoffTool), json::parse("{}"), std::nullopt};
  const std::string found = render_tool_call_body(call, std::string("plan.md"), dirs_);
  EXPECT_TRUE(contains(found, "<h3>Saved plan file at export time: plan.md</h3><h1>Plan</h1><p>step &lt;1&gt;</p>"))
      << found;
  EXPECT_TRUE(contains(found, "<p class=\"hint\">Saved plans are captured at export time; the recorded tool content is "
                              "not redacted.</p>"));
  EXPECT_TRUE(contains(render_tool_call_body(call, std::nullopt, dirs_),
                       "<p class=\"unavailable\">Saved plan file unavailable at export time: no identified active "
                       "plan.</p>"));
  EXPECT_TRUE(contains(render_tool_call_body(call, std::string("notes.md"), dirs_),
                       "<p class=\"unavailable\">Saved plan file unavailable at export time: recorded path is not an "
                       "eligible plan filename</p>"));
}

TEST(ExportToolView, LexicalNormalization) {
  EXPECT_EQ(normalize_lexically("/a/./b/../c"), fs::path("/a/c"));
  EXPECT_EQ(normalize_lexically("/../a"), fs::path("/a"));
  EXPECT_EQ(normalize_lexically("/a/b/"), fs::path("/a/b"));
  EXPECT_EQ(normalize_lexically("a/../../b"), fs::path("../b"));
}

}  // namespace
}  // namespace ow::export_session
