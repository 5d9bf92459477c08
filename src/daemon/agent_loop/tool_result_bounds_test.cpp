#include "daemon/agent_loop/tool_result_bounds.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "daemon/agent_loop/helpers.hpp"

namespace ow::daemon::agent_loop {
namespace {

using core::DiffPreviewContent;
using core::DiffPreviewLine;
using core::ToolLiveDisplayContent;
using core::ToolResultContent;

const std::string kClip(helpers::kLiveDisplayClipMarker);

TEST(BoundedErrorDetailTest, CutsAt8192BytesWithTheClipMarker) {
  struct Row {
    std::string_view label;
    core::ToolOutput output;
    std::string expected;
  };
  core::ToolOutput blocks;
  blocks.is_error = true;
  blocks.content = ToolResultContent::blocks({core::ContentBlock{core::ContentBlock::Text{"boom", std::nullopt}}});
  const Row rows[] = {
      {"9000 bytes", core::ToolOutput::error(std::string(9000, 'e')), std::string(8192, 'e') + kClip},
      {"8192 bytes stay", core::ToolOutput::error(std::string(8192, 'e')), std::string(8192, 'e')},
      {"a cut character is left out", core::ToolOutput::error(std::string(8191, 'e') + "\xc3\xa9"),
       std::string(8191, 'e') + kClip},
      {"content blocks as their JSON", blocks, R"([{"type":"text","text":"boom"}])"},
  };
  for (const Row& row : rows) EXPECT_EQ(bounded_error_detail(row.output), row.expected) << row.label;
  EXPECT_EQ((std::string(8192, 'e') + kClip).size(), 8232u);
}

TEST(BoundedJoinErrorDetailTest, PanicsAndCancellations) {
  rt::JoinError panic{rt::JoinError::Kind::panicked, "index out of range", nullptr};
  EXPECT_EQ(bounded_join_error_detail(panic), "task panicked: index out of range");
  EXPECT_EQ(bounded_join_error_detail(rt::JoinError{}), "task was cancelled");
  rt::JoinError long_panic{rt::JoinError::Kind::panicked, std::string(10000, 'p'), nullptr};
  EXPECT_EQ(bounded_join_error_detail(long_panic).size(), 8192u + kClip.size());
}

ToolLiveDisplayContent preview_with(std::size_t lines, std::size_t line_len, std::string summary = "edited a.txt") {
  DiffPreviewContent preview;
  preview.summary = std::move(summary);
  preview.new_path = "a.txt";
  preview.lines.push_back(DiffPreviewLine::hunk({1, lines, 1, lines}));
  for (std::size_t i = 0; i < lines; ++i) {
    preview.lines.push_back(DiffPreviewLine::added(std::string(line_len, 'a' + static_cast<char>(i % 26))));
    if (i % 10 == 9) preview.lines.push_back(DiffPreviewLine::hunk({i + 1, 1, i + 1, 1}));
  }
  return ToolLiveDisplayContent{ToolLiveDisplayContent::DiffPreview{std::move(preview)}};
}

TEST(ResolveBoundedLiveDisplayTest, DerivedAndGivenDisplaysStayWithinTheBound) {
  const ToolResultContent long_text = ToolResultContent::text(std::string(9000, 't'));
  const ToolResultContent small_blocks =
      ToolResultContent::blocks({core::ContentBlock{core::ContentBlock::Text{"hi", std::nullopt}}});
  struct Row {
    std::string_view label;
    std::optional<LiveDisplay> given;
    ToolResultContent content;
    ToolLiveDisplayContent expected;
  };
  const Row rows[] = {
      {"derived from short text", std::nullopt, ToolResultContent::text("ok"),
       ToolLiveDisplayContent{ToolResultContent::text("ok")}},
      {"derived from long text", std::nullopt, long_text,
       ToolLiveDisplayContent{ToolResultContent::text(std::string(8192, 't') + kClip)}},
      {"small blocks are kept", std::nullopt, small_blocks, ToolLiveDisplayContent{small_blocks}},
      {"a given text display is clipped", LiveDisplay(ToolLiveDisplayContent{long_text}), ToolResultContent::text("x"),
       ToolLiveDisplayContent{ToolResultContent::text(std::string(8192, 't') + kClip)}},
      {"a small diff preview is unchanged", LiveDisplay(preview_with(3, 10)), ToolResultContent::text("x"),
       preview_with(3, 10)},
      {"a preview whose summary alone is too large falls back to text",
       LiveDisplay(preview_with(3, 10, std::string(9000, 's'))), ToolResultContent::text("x"),
       ToolLiveDisplayContent{ToolResultContent::text(std::string(8192, 's') + kClip)}},
  };
  for (const Row& row : rows) {
    auto got = resolve_bounded_live_display(row.given, row.content);
    ASSERT_TRUE(got.has_value()) << row.label;
    EXPECT_EQ(**got, row.expected) << row.label;
  }
}

TEST(ResolveBoundedLiveDisplayTest, ALargePreviewKeepsTheLeadingLinesThatFit) {
  const ToolLiveDisplayContent big = preview_with(400, 60);
  auto got = resolve_bounded_live_display(LiveDisplay(big), ToolResultContent::text("x"));
  ASSERT_TRUE(got.has_value());
  const auto* cut = std::get_if<ToolLiveDisplayContent::DiffPreview>(&(*got)->value);
  ASSERT_NE(cut, nullptr);
  EXPECT_LE(rl::to_json(**got).size(), helpers::kLiveDisplayLimit);
  const auto& original = std::get<ToolLiveDisplayContent::DiffPreview>(big.value).diff_preview.lines;
  const auto& lines = cut->diff_preview.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), original.size());
  EXPECT_NE(lines.back().kind(), DiffPreviewLine::kHunk);
  EXPECT_TRUE(std::equal(lines.begin(), lines.end(), original.begin()));
  // Every non-header line left out is counted; one more line would not have fit.
  std::uint64_t left_out = 0;
  for (std::size_t i = lines.size(); i < original.size(); ++i) left_out += original[i].kind() != DiffPreviewLine::kHunk;
  EXPECT_EQ(cut->diff_preview.omitted_line_count, left_out);
  // The next line that would count does not fit any more.
  std::size_t next = lines.size();
  while (original[next].kind() == DiffPreviewLine::kHunk) ++next;
  DiffPreviewContent longer = cut->diff_preview;
  longer.lines.assign(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(next + 1));
  longer.omitted_line_count = left_out - 1;
  EXPECT_GT(rl::to_json(ToolLiveDisplayContent{ToolLiveDisplayContent::DiffPreview{longer}}).size(),
            helpers::kLiveDisplayLimit);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
