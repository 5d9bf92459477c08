#include "daemon/agent_loop/tool_result_bounds.hpp"

#include <limits>
#include <vector>

#include "base/record/api.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<ContentBlock>
#include "daemon/agent_loop/helpers.hpp"

namespace ow::daemon::agent_loop {
namespace {

using core::DiffPreviewContent;
using core::DiffPreviewLine;
using core::ToolLiveDisplayContent;
using core::ToolResultContent;

LiveDisplay text_display(std::string text) {
  return LiveDisplay(ToolLiveDisplayContent{ToolResultContent::text(std::move(text))});
}

std::optional<std::string> blocks_json(const std::vector<core::ContentBlock>& blocks) {
  auto text = rl::try_to_json(blocks);
  if (!text) return std::nullopt;
  return std::move(*text);
}

LiveDisplay derived_display(const ToolResultContent& content) {
  switch (content.value.index()) {
    case ToolResultContent::kText:
      return text_display(helpers::clip_for_live_display(std::get<ToolResultContent::kText>(content.value)));
    case ToolResultContent::kBlocks: {
      const auto& blocks = std::get<ToolResultContent::kBlocks>(content.value);
      std::optional<std::string> json = blocks_json(blocks);
      if (!json) return text_display(std::string(kUnserializableBlocks));
      if (json->size() <= helpers::kLiveDisplayLimit) return LiveDisplay(ToolLiveDisplayContent{content});
      return text_display(helpers::clip_for_live_display(*json));
    }
    default:
      return text_display(helpers::clip_for_live_display(std::get<ToolResultContent::kImage>(content.value).text_fallback));
  }
}

bool fits(const ToolLiveDisplayContent& display) {
  auto json = rl::try_to_json(display);
  return json && json->size() <= helpers::kLiveDisplayLimit;
}

// The first `keep` lines without trailing hunk headers; every other non-header line counts
// as omitted.
ToolLiveDisplayContent cut_preview(const DiffPreviewContent& preview, std::size_t keep) {
  DiffPreviewContent cut = preview;
  cut.lines.assign(preview.lines.begin(), preview.lines.begin() + static_cast<std::ptrdiff_t>(keep));
  while (!cut.lines.empty() && cut.lines.back().kind() == DiffPreviewLine::kHunk) cut.lines.pop_back();
  std::uint64_t removed = 0;
  for (std::size_t i = cut.lines.size(); i < preview.lines.size(); ++i) {
    if (preview.lines[i].kind() != DiffPreviewLine::kHunk) ++removed;
  }
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - cut.omitted_line_count;
  cut.omitted_line_count += removed < room ? removed : room;
  return ToolLiveDisplayContent{ToolLiveDisplayContent::DiffPreview{std::move(cut)}};
}

LiveDisplay bounded_preview(const ToolLiveDisplayContent& display, const DiffPreviewContent& preview) {
  if (fits(display)) return LiveDisplay(display);
  // The largest fitting prefix, found by halving: fewer lines never serialize longer.
  std::optional<ToolLiveDisplayContent> best;
  std::size_t low = 0;
  std::size_t high = preview.lines.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    ToolLiveDisplayContent candidate = cut_preview(preview, mid);
    if (fits(candidate)) {
      best = std::move(candidate);
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (best) return LiveDisplay(std::move(*best));
  return text_display(helpers::clip_for_live_display(preview.summary));
}

}  // namespace

std::string tool_error_message(const core::ToolOutput& output) {
  switch (output.content.value.index()) {
    case ToolResultContent::kText:
      return std::get<ToolResultContent::kText>(output.content.value);
    case ToolResultContent::kBlocks:
      return blocks_json(std::get<ToolResultContent::kBlocks>(output.content.value))
          .value_or(std::string(kUnrenderableErrorBlocks));
    default:
      return std::get<ToolResultContent::kImage>(output.content.value).text_fallback;
  }
}

std::string bounded_error_detail(const core::ToolOutput& output) {
  return helpers::clip_for_live_display(tool_error_message(output));
}

std::string bounded_join_error_detail(const rt::JoinError& error) {
  std::string text = error.is_panic() ? std::string("task panicked: ").append(error.message) : "task was cancelled";
  return helpers::clip_for_live_display(text);
}

std::optional<LiveDisplay> resolve_bounded_live_display(const std::optional<LiveDisplay>& display,
                                                        const core::ToolResultContent& content) {
  if (!display || !display->get()) return derived_display(content);
  const ToolLiveDisplayContent& given = **display;
  if (const auto* preview = std::get_if<ToolLiveDisplayContent::DiffPreview>(&given.value)) {
    return bounded_preview(given, preview->diff_preview);
  }
  const auto& shown = std::get<ToolResultContent>(given.value);
  if (const auto* text = std::get_if<ToolResultContent::kText>(&shown.value)) {
    return text_display(helpers::clip_for_live_display(*text));
  }
  // Blocks and images a tool shows itself are bounded like derived ones.
  return derived_display(shown);
}

}  // namespace ow::daemon::agent_loop
