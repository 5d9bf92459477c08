#include "core/tool/tool_result.hpp"

#include "base/record/api.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<ContentBlock>

namespace ow::core {

ToolResultContent ToolResultContent::text(std::string t) {
  return {decltype(value)(std::in_place_index<kText>, std::move(t))};
}
ToolResultContent ToolResultContent::blocks(std::vector<ContentBlock> b) {
  return {decltype(value)(std::in_place_index<kBlocks>, std::move(b))};
}
ToolResultContent ToolResultContent::image(Image i) {
  return {decltype(value)(std::in_place_index<kImage>, std::move(i))};
}

DiffPreviewLine DiffPreviewLine::added(std::string t) {
  return {decltype(value)(std::in_place_index<kAdded>, std::move(t))};
}
DiffPreviewLine DiffPreviewLine::removed(std::string t) {
  return {decltype(value)(std::in_place_index<kRemoved>, std::move(t))};
}
DiffPreviewLine DiffPreviewLine::context(std::string t) {
  return {decltype(value)(std::in_place_index<kContext>, std::move(t))};
}
DiffPreviewLine DiffPreviewLine::hunk(Hunk h) { return {decltype(value)(std::in_place_index<kHunk>, h)}; }

std::string render_live_display_text(const ToolLiveDisplayContent& display) {
  if (const auto* preview = std::get_if<ToolLiveDisplayContent::DiffPreview>(&display.value))
    return render_diff_preview_text(preview->diff_preview);
  const auto& content = std::get<ToolResultContent>(display.value);
  switch (content.value.index()) {
    case ToolResultContent::kText: return std::get<ToolResultContent::kText>(content.value);
    case ToolResultContent::kBlocks: return rl::to_json_pretty(std::get<ToolResultContent::kBlocks>(content.value));
    default: return std::get<ToolResultContent::kImage>(content.value).text_fallback;
  }
}

}  // namespace ow::core
