#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/schema.hpp"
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

TEST(DiffPreviewJson, SchemasUseUnsignedSizes) {
  auto doc = rl::json_schema_document(ow_rl_ops(rl::tag_t<ToolLiveDisplayContent>{}), "ToolLiveDisplayContent");
  const auto& defs = doc.at("$defs").as_object();
  const auto& count = defs.at("DiffPreviewContent").at("properties").at("omitted_line_count");
  EXPECT_EQ(rl::schema_text(count, false), R"({"type":"integer","format":"uint","minimum":0})");
  EXPECT_EQ(rl::schema_text(doc.at("anyOf"), false),
            R"([{"$ref":"#/$defs/ToolResultContent"},{"type":"object","properties":{"diff_preview":)"
            R"({"$ref":"#/$defs/DiffPreviewContent"}},"required":["diff_preview"]}])");
  const rl::TypeOps* roots[] = {&ow_rl_ops(rl::tag_t<ToolResult>{})};
  auto components = rl::openapi_components(roots);
  const auto& schemas = components.at("schemas").as_object();
  for (const char* name : {"ToolResult", "ToolResultContent", "ToolLiveDisplayContent", "DiffPreviewContent",
                           "DiffPreviewLine", "ContentBlock"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
  const auto& live = schemas.at("ToolResult").at("properties").at("live_display");
  EXPECT_EQ(live.at("oneOf").as_array().size(), 2u);
  EXPECT_EQ(rl::schema_text(schemas.at("ToolResult").at("required"), false), R"(["tool_use_id","content"])");
}

}  // namespace
}  // namespace ow::core

namespace ow::core {
namespace {

TEST(LiveDisplayText, RendersEachShape) {
  EXPECT_EQ(render_live_display_text({ToolResultContent::text("plain")}), "plain");
  EXPECT_EQ(render_live_display_text({ToolResultContent::image({"image/png", {}, "[image a.png]"})}), "[image a.png]");
  EXPECT_EQ(render_live_display_text({ToolResultContent::blocks({ContentBlock{ContentBlock::Text{"hi", std::nullopt}}})}),
            "[\n  {\n    \"type\": \"text\",\n    \"text\": \"hi\"\n  }\n]");
  DiffPreviewContent preview{"s", std::nullopt, "n", {DiffPreviewLine::added("a")}, 0};
  EXPECT_EQ(render_live_display_text({ToolLiveDisplayContent::DiffPreview{preview}}), "s\n+++ n\n+a");
}

}  // namespace
}  // namespace ow::core
