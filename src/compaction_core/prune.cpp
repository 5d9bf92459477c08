#include "compaction_core/prune.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/record/api.hpp"
#include "base/record/define.hpp"

namespace ow::compaction_core {
namespace {

std::uint64_t prune_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Head and tail of a text longer than both bounds together, each on a character boundary; the
// text itself when the two would meet.
std::string cut_text(std::string text, std::uint64_t head, std::uint64_t tail) {
  const std::uint64_t length = text.size();
  if (length <= prune_add(head, tail)) return text;
  std::uint64_t h = std::min(head, length);
  while (h > 0 && h < length && continuation_byte(text[h])) --h;
  std::uint64_t t = tail >= length ? 0 : length - tail;
  while (t < length && continuation_byte(text[t])) ++t;
  if (h >= t) return text;
  std::string out;
  out.reserve(h + kPruneCutMarker.size() + (length - t));
  out.append(text, 0, h);
  out.append(kPruneCutMarker);
  out.append(text, t, std::string::npos);
  return out;
}

}  // namespace

core::ToolResultContent bound_non_text_tool_result(core::ToolResultContent content, std::uint64_t head,
                                                   std::uint64_t tail, std::string_view tool_use_id) {
  std::uint64_t size = 0;
  std::string_view kind;
  if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content.value)) {
    auto json = rl::try_to_json(*blocks);
    size = json ? json->size() : std::numeric_limits<std::uint64_t>::max();
    kind = "blocks";
  } else if (const auto* image = std::get_if<core::ToolResultContent::Image>(&content.value)) {
    size = prune_add(image->data.data.size(), image->text_fallback.size());
    kind = "image";
  } else {
    return content;
  }
  if (size <= prune_add(head, tail)) return content;
  return core::ToolResultContent::text("[tool result " + std::string(kind) + " omitted: " + std::to_string(size) +
                                       " bytes for tool call " + std::string(tool_use_id) + "]");
}

std::vector<core::Message> prune(std::vector<core::Message> entries, std::uint64_t head, std::uint64_t tail) {
  std::erase_if(entries, [](const core::Message& m) {
    return std::holds_alternative<core::Message::CompactionFencepost>(m.value) ||
           std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value);
  });
  for (core::Message& entry : entries) {
    auto* tool = std::get_if<core::Message::ToolResult>(&entry.value);
    if (!tool) continue;
    for (core::ToolResult& result : tool->results) {
      if (auto* text = std::get_if<std::string>(&result.content.value)) {
        *text = cut_text(std::move(*text), head, tail);
      } else {
        result.content = bound_non_text_tool_result(std::move(result.content), head, tail, result.tool_use_id);
      }
      result.live_display.reset();
    }
  }
  return entries;
}

}  // namespace ow::compaction_core
