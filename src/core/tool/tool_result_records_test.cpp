#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::core {
namespace {

using rl::to_json;
using rl::try_from_json;

template <class T>
std::string read_error(std::string_view json) {
  auto r = try_from_json<T>(json);
  if (r) return "read succeeded";
  // Positions are the record layer's business; the texts are ours.
  std::string text = r.error().display();
  return text.substr(0, text.find(" at line "));
}

template <class T>
std::string round_trip(std::string_view text) {
  auto r = try_from_json<T>(text);
  if (!r) return "error: " + r.error().display();
  return to_json(*r);
}

TEST(ToolResultJson, WritesDeclaredOrderAndOmitsAbsentFields) {
  ToolResult ok{"tu_1", ToolResultContent::text("done"), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(ok), R"({"tool_use_id":"tu_1","content":{"text":"done"}})");

  DiffPreviewContent preview{"Edited a", "a", "a",
                             {DiffPreviewLine::hunk({1, 1, 1, 1}), DiffPreviewLine::removed("x"),
                              DiffPreviewLine::added("y"), DiffPreviewLine::context("z")},
                             2};
  ToolResult full{"tu_2", ToolResultContent::text("ok"), false,
                  rl::Box<ToolLiveDisplayContent>(ToolLiveDisplayContent{ToolLiveDisplayContent::DiffPreview{preview}}),
                  "/p/a"};
  EXPECT_EQ(to_json(full),
            R"({"tool_use_id":"tu_2","content":{"text":"ok"},"is_error":false,"live_display":{"diff_preview":)"
            R"({"summary":"Edited a","old_path":"a","new_path":"a","lines":[{"hunk":{"old_start":1,"old_len":1,)"
            R"("new_start":1,"new_len":1}},{"removed":"x"},{"added":"y"},{"context":"z"}],"omitted_line_count":2}},)"
            R"("write_target":"/p/a"})");

  ToolResultContent image = ToolResultContent::image({"image/png", rl::Bytes{{0x00, 0xff, 0x10}}, "[image]"});
  EXPECT_EQ(to_json(image), R"({"image":{"media_type":"image/png","data":"AP8Q","text_fallback":"[image]"}})");
  EXPECT_EQ(to_json(ToolResultContent::blocks({ContentBlock{ContentBlock::Text{"hi", std::nullopt}}})),
            R"({"blocks":[{"type":"text","text":"hi"}]})");
}

TEST(ToolResultJson, RoundTrips) {
  struct Row {
    std::string in, out;
  };
  for (const Row& r : {
           Row{R"({"tool_use_id":"a","content":{"text":"t"},"is_error":false})",
               R"({"tool_use_id":"a","content":{"text":"t"},"is_error":false})"},
           Row{R"({"tool_use_id":"a","content":{"text":"t"}})", R"({"tool_use_id":"a","content":{"text":"t"}})"},
           Row{R"({"content":{"text":"t"},"tool_use_id":"a","is_error":null,"live_display":null,"write_target":null})",
               R"({"tool_use_id":"a","content":{"text":"t"}})"},
           Row{R"({"tool_use_id":"a","content":{"text":"t"},"added_later":{"x":[1]}})",
               R"({"tool_use_id":"a","content":{"text":"t"}})"},
           Row{R"({"tool_use_id":"a","content":{"blocks":[]}})", R"({"tool_use_id":"a","content":{"blocks":[]}})"},
           Row{R"({"tool_use_id":"a","content":{"image":{"media_type":"image/gif","data":"","text_fallback":"f","x":1}}})",
               R"({"tool_use_id":"a","content":{"image":{"media_type":"image/gif","data":"","text_fallback":"f"}}})"},
       }) {
    EXPECT_EQ(round_trip<ToolResult>(r.in), r.out) << r.in;
  }
}

TEST(ToolResultJson, ReadFailures) {
  EXPECT_EQ(read_error<ToolResult>(R"({"content":{"text":"t"}})"), "missing field `tool_use_id`");
  EXPECT_EQ(read_error<ToolResult>(R"({"tool_use_id":"a","tool_use_id":"b","content":{"text":"t"}})"),
            "duplicate field `tool_use_id`");
  EXPECT_NE(read_error<ToolResultContent>(R"({"text":"a","blocks":[]})"), "read succeeded");
  EXPECT_EQ(read_error<ToolResultContent>(R"("text")"), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_error<ToolResultContent>(R"({"texts":"a"})"),
            "unknown variant `texts`, expected one of `text`, `blocks`, `image`");
  EXPECT_NE(read_error<ToolResultContent>(R"({"image":{"media_type":"a","data":"***","text_fallback":""}})"),
            "read succeeded");
  EXPECT_NE(read_error<ToolResultContent>(R"({"image":{"media_type":"a","data":""}})"), "read succeeded");
}

TEST(LiveDisplayJson, UntaggedShapes) {
  auto content = try_from_json<ToolLiveDisplayContent>(R"({"text":"hello"})");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->value.index(), 0u);
  EXPECT_EQ(to_json(*content), R"({"text":"hello"})");

  auto both = try_from_json<ToolLiveDisplayContent>(
      R"({"text":"x","diff_preview":{"summary":"","old_path":null,"new_path":"n","lines":[],"omitted_line_count":0}})");
  ASSERT_TRUE(both.has_value()) << both.error().display();
  EXPECT_EQ(both->value.index(), 1u);
  EXPECT_EQ(to_json(*both), R"({"diff_preview":{"summary":"","new_path":"n","lines":[],"omitted_line_count":0}})");

  EXPECT_EQ(read_error<ToolLiveDisplayContent>(R"({"neither":1})"),
            "data did not match any variant of untagged enum ToolLiveDisplayContent");
}

TEST(DiffPreviewJson, LinesAndNumbers) {
  EXPECT_EQ(round_trip<DiffPreviewLine>(R"({"hunk":{"new_len":0,"old_start":3,"old_len":2,"new_start":3,"z":1}})"),
            R"({"hunk":{"old_start":3,"old_len":2,"new_start":3,"new_len":0}})");
  EXPECT_NE(read_error<DiffPreviewLine>(R"({"added":"a","removed":"b"})"), "read succeeded");
  EXPECT_NE(read_error<DiffPreviewLine>(R"({"hunk":{"old_start":-1,"old_len":0,"new_start":1,"new_len":0}})"),
            "read succeeded");
  EXPECT_NE(read_error<DiffPreviewLine>(R"({"hunk":{"old_start":1.5,"old_len":0,"new_start":1,"new_len":0}})"),
            "read succeeded");
  EXPECT_NE(read_error<DiffPreviewLine>(R"({"hunk":{"old_start":1,"old_len":0,"new_start":1}})"), "read succeeded");
  EXPECT_EQ(read_error<DiffPreviewLine>(R"({"moved":"a"})"),
            "unknown variant `moved`, expected one of `added`, `removed`, `context`, `hunk`");
  EXPECT_EQ(read_error<DiffPreviewContent>(R"({"summary":"","new_path":"n","lines":[]})"),
            "missing field `omitted_line_count`");
}

}  // namespace
}  // namespace ow::core
