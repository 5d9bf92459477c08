#include "cli/tui/surface/tool_output_text.hpp"

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "cli/tui/surface/revision.hpp"

namespace ow::cli::tui {

namespace {

using core::DiffPreviewLine;
using core::ToolResultContent;

std::string blocks_text(const std::vector<core::ContentBlock>& blocks) {
  try {
    return rl::to_json_pretty(blocks);
  } catch (const rl::WriteError&) {
  }
  try {
    return rl::to_json(blocks);
  } catch (const rl::WriteError&) {
  }
  return {};
}

std::string diff_text(const core::DiffPreviewContent& diff) {
  std::string out;
  bool first = true;
  const auto push = [&](std::string_view text) {
    if (!first) out += '\n';
    out += text;
    first = false;
  };
  if (!diff.summary.empty()) {
    push(diff.summary);
    push("");
  }
  if (diff.old_path) push("--- " + *diff.old_path);
  push("+++ " + diff.new_path);
  for (const DiffPreviewLine& l : diff.lines) {
    switch (l.kind()) {
      case DiffPreviewLine::kAdded: push("+" + std::get<DiffPreviewLine::kAdded>(l.value)); break;
      case DiffPreviewLine::kRemoved: push("-" + std::get<DiffPreviewLine::kRemoved>(l.value)); break;
      case DiffPreviewLine::kContext: push(" " + std::get<DiffPreviewLine::kContext>(l.value)); break;
      case DiffPreviewLine::kHunk: {
        const auto& h = std::get<DiffPreviewLine::kHunk>(l.value);
        push(fmt::format("@@ -{},{} +{},{} @@", h.old_start, h.old_len, h.new_start, h.new_len));
        break;
      }
    }
  }
  if (diff.omitted_line_count != 0) push(fmt::format("...(+{} additional lines)", diff.omitted_line_count));
  return out;
}

}  // namespace

std::string tool_output_copy_text(const ToolOutputPreview& preview) {
  if (const auto* diff = std::get_if<ToolOutputPreview::DiffPreview>(&preview.value)) return diff_text(diff->diff_preview);
  const auto& content = std::get<ToolResultContent>(preview.value);
  switch (content.value.index()) {
    case ToolResultContent::kText: return std::get<ToolResultContent::kText>(content.value);
    case ToolResultContent::kBlocks: return blocks_text(std::get<ToolResultContent::kBlocks>(content.value));
    default: return std::get<ToolResultContent::kImage>(content.value).text_fallback;
  }
}

void hash_tool_output_preview(const ToolOutputPreview* preview, base::SipHasher13& h) {
  if (!preview) {
    hash_text(h, "none");
    return;
  }
  if (const auto* diff = std::get_if<ToolOutputPreview::DiffPreview>(&preview->value)) {
    const core::DiffPreviewContent& d = diff->diff_preview;
    hash_text(h, "diff_preview");
    hash_text(h, d.summary);
    hash_optional_text(h, d.old_path);
    hash_text(h, d.new_path);
    h.write_u64(d.lines.size());
    for (const DiffPreviewLine& l : d.lines) {
      switch (l.kind()) {
        case DiffPreviewLine::kAdded:
          hash_text(h, "added");
          hash_text(h, std::get<DiffPreviewLine::kAdded>(l.value));
          break;
        case DiffPreviewLine::kRemoved:
          hash_text(h, "removed");
          hash_text(h, std::get<DiffPreviewLine::kRemoved>(l.value));
          break;
        case DiffPreviewLine::kContext:
          hash_text(h, "context");
          hash_text(h, std::get<DiffPreviewLine::kContext>(l.value));
          break;
        case DiffPreviewLine::kHunk: {
          const auto& hunk = std::get<DiffPreviewLine::kHunk>(l.value);
          hash_text(h, "hunk");
          h.write_u64(hunk.old_start);
          h.write_u64(hunk.old_len);
          h.write_u64(hunk.new_start);
          h.write_u64(hunk.new_len);
          break;
        }
      }
    }
    h.write_u64(d.omitted_line_count);
    return;
  }
  const auto& content = std::get<ToolResultContent>(preview->value);
  switch (content.value.index()) {
    case ToolResultContent::kText:
      hash_text(h, "content:text");
      hash_text(h, std::get<ToolResultContent::kText>(content.value));
      break;
    case ToolResultContent::kBlocks:
      hash_text(h, "content:blocks");
      h.write_u64(std::get<ToolResultContent::kBlocks>(content.value).size());
      break;
    default:
      hash_text(h, "content:image");
      hash_text(h, std::get<ToolResultContent::kImage>(content.value).text_fallback);
      break;
  }
}

}  // namespace ow::cli::tui
