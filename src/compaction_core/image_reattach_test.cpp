// Images across a compaction: bytes emptied for measuring and showing, described in words for
// the summarising model, and the latest distinct ones chosen to attach again.
#include <gtest/gtest.h>

#include "compaction_core/image_reattach.hpp"
#include "compaction_core/test_messages.hpp"

namespace ow::compaction_core {
namespace {

using namespace test;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

core::ToolResult with_live_image(core::ToolResult result) {
  result.live_display = rl::Box<core::ToolLiveDisplayContent>(core::ToolLiveDisplayContent{
      core::ToolResultContent::image(core::ToolResultContent::Image{"image/gif", rl::Bytes{bytes(9, 3)}, "live"})});
  return result;
}

const core::ToolResultContent::Image& image_of(const core::ToolResultContent& content) {
  return std::get<core::ToolResultContent::Image>(content.value);
}

TEST(ElideImagePayloads, EmptiesEveryImageAndKeepsTheRest) {
  M entry = image("shot.png", bytes(2048, 1));
  const M elided = elide_image_payloads(entry);
  const auto& reference = std::get<M::ImageReference>(elided.value);
  EXPECT_TRUE(reference.data.data.empty());
  EXPECT_EQ(reference.file_size_bytes, 2048u);
  EXPECT_EQ(reference.path, "shot.png");
  EXPECT_EQ(elide_image_payloads(image("empty.png", {})), image("empty.png", {}));

  const M tool = results({with_live_image(image_result("a", bytes(10, 2), "fallback")), text_result("b", "text")});
  const M elided_tool = elide_image_payloads(tool);
  const auto& out = std::get<M::ToolResult>(elided_tool.value).results;
  EXPECT_TRUE(image_of(out[0].content).data.data.empty());
  EXPECT_EQ(image_of(out[0].content).text_fallback, "fallback");
  EXPECT_EQ(image_of(out[0].content).media_type, "image/png");
  EXPECT_TRUE(image_of(std::get<core::ToolResultContent>((*out[0].live_display)->value)).data.data.empty());
  EXPECT_EQ(out[1], text_result("b", "text"));
  EXPECT_EQ(elide_image_payloads(user("p")), user("p"));
}

TEST(SummarizerSafeLiteral, DescribesImagesInWords) {
  M entry = image("shots/a.png", bytes(2048, 1));
  std::get<M::ImageReference>(entry.value).prompt_id = core::PromptId::new_v7();
  const M safe = summarizer_safe_literal(entry);
  const auto& said = std::get<M::User>(safe.value);
  EXPECT_EQ(said.content, "[image reattached earlier: shots/a.png (image/png), 2048 bytes]");
  EXPECT_EQ(said.kind, core::MessageUserKind::human);
  EXPECT_EQ(said.prompt_id, std::get<M::ImageReference>(entry.value).prompt_id);

  const M tool = results({with_live_image(image_result("a", bytes(10, 2))), image_result("b", bytes(3, 2), "see it"),
                          text_result("c", "plain")});
  const M safe_tool = summarizer_safe_literal(tool);
  const auto& out = std::get<M::ToolResult>(safe_tool.value).results;
  EXPECT_EQ(out[0].content, core::ToolResultContent::text("[image: image/png, 10 bytes] ")) << "a trailing space";
  EXPECT_EQ(out[0].live_display, std::get<M::ToolResult>(tool.value).results[0].live_display) << "displays stay";
  EXPECT_EQ(out[1].content, core::ToolResultContent::text("[image: image/png, 3 bytes] see it"));
  EXPECT_EQ(out[2], text_result("c", "plain"));
}

std::vector<std::string> paths(const ImageReattachmentSelection& selection) {
  std::vector<std::string> out;
  for (const M& m : selection.images) out.push_back(std::get<M::ImageReference>(m.value).path);
  return out;
}

TEST(SelectImageReattachment, LatestDistinctImagesUpToFour) {
  const M read = answer({call_block("r1", "file_read", R"({"path":"shots/read.png"})"), call_block("s1", "shell_exec"),
                         call_block("r2", "file_read", R"({"path":7})")});
  struct Row {
    std::string name;
    std::vector<M> log;
    std::vector<std::string> paths;
    std::uint64_t omitted;
  };
  const Row rows[] = {
      {"none", {user("p"), image("empty.png", {})}, {}, 0},
      {"the same bytes three times: the latest appearance and its label",
       {image("first.png", bytes(5, 1)), image("b.png", bytes(5, 2)), image("second.png", bytes(5, 1)), read,
        results({image_result("r1", bytes(5, 1))})},
       {"b.png", "shots/read.png"},
       0},
      {"four are all kept",
       {image("1", bytes(1, 1)), image("2", bytes(1, 2)), image("3", bytes(1, 3)), image("4", bytes(1, 4))},
       {"1", "2", "3", "4"},
       0},
      {"five keep the four latest",
       {image("1", bytes(1, 1)), image("2", bytes(1, 2)), image("3", bytes(1, 3)), image("4", bytes(1, 4)),
        image("5", bytes(1, 5)), image("again 1", bytes(1, 1))},
       {"3", "4", "5", "again 1"},
       1},
      {"labels of tool results",
       {read, results({image_result("s1", bytes(2, 1)), image_result("r2", bytes(2, 2)), image_result("gone", bytes(2, 3))})},
       {"tool-result:s1", "tool-result:r2", "tool-result:gone"},
       0},
      {"live displays are not looked at",
       {read, results({with_live_image(text_result("r1", "text"))})},
       {},
       0},
  };
  for (const Row& row : rows) {
    const ImageReattachmentSelection selection = select_image_reattachment(row.log);
    EXPECT_EQ(paths(selection), row.paths) << row.name;
    EXPECT_EQ(selection.omitted, row.omitted) << row.name;
  }

  // A tool result's image becomes an image entry with its bytes and the result entry's stamps.
  M tool = results({image_result("r1", bytes(4, 9))});
  std::get<M::ToolResult>(tool.value).prompt_id = core::PromptId::new_v7();
  const std::vector<M> log = {read, tool};
  const ImageReattachmentSelection selection = select_image_reattachment(log);
  ASSERT_EQ(selection.images.size(), 1u);
  const auto& made = std::get<M::ImageReference>(selection.images[0].value);
  EXPECT_EQ(made.data.data, bytes(4, 9));
  EXPECT_EQ(made.file_size_bytes, 4u);
  EXPECT_EQ(made.media_type, "image/png");
  EXPECT_EQ(made.prompt_id, std::get<M::ToolResult>(tool.value).prompt_id);

  // The nearest earlier call with the identifier decides.
  const M other = answer({call_block("r1", "glob")});
  const std::vector<M> reused = {read, other, results({image_result("r1", bytes(4, 9))})};
  EXPECT_EQ(paths(select_image_reattachment(reused)), std::vector<std::string>{"tool-result:r1"});
}

}  // namespace
}  // namespace ow::compaction_core
