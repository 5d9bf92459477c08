// Field tables of tool results, live displays and diff previews.
#include "base/record/define.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::core {

OW_RL_DEFINE(ToolResultContent::Image,
  record<ToolResultContent::Image>("Image",
    field<&ToolResultContent::Image::media_type>("media_type"),
    field<&ToolResultContent::Image::data>("data"),
    field<&ToolResultContent::Image::text_fallback>("text_fallback")))

OW_RL_DEFINE(ToolResultContent,
  externally_tagged<&ToolResultContent::value>("ToolResultContent",
    alt<0>("text", "Text", newtype_of<std::string>),
    alt<1>("blocks", "Blocks", newtype_of<std::vector<ContentBlock>>),
    alt<2>("image", "Image",
      field<&ToolResultContent::Image::media_type>("media_type"),
      field<&ToolResultContent::Image::data>("data"),
      field<&ToolResultContent::Image::text_fallback>("text_fallback"))))

OW_RL_DEFINE(DiffPreviewLine::Hunk,
  record<DiffPreviewLine::Hunk>("Hunk",
    field<&DiffPreviewLine::Hunk::old_start>("old_start", with(rl::usize_ops)),
    field<&DiffPreviewLine::Hunk::old_len>("old_len", with(rl::usize_ops)),
    field<&DiffPreviewLine::Hunk::new_start>("new_start", with(rl::usize_ops)),
    field<&DiffPreviewLine::Hunk::new_len>("new_len", with(rl::usize_ops))))

OW_RL_DEFINE(DiffPreviewLine,
  externally_tagged<&DiffPreviewLine::value>("DiffPreviewLine",
    alt<0>("added", "Added", newtype_of<std::string>),
    alt<1>("removed", "Removed", newtype_of<std::string>),
    alt<2>("context", "Context", newtype_of<std::string>),
    alt<3>("hunk", "Hunk",
      field<&DiffPreviewLine::Hunk::old_start>("old_start", with(rl::usize_ops)),
      field<&DiffPreviewLine::Hunk::old_len>("old_len", with(rl::usize_ops)),
      field<&DiffPreviewLine::Hunk::new_start>("new_start", with(rl::usize_ops)),
      field<&DiffPreviewLine::Hunk::new_len>("new_len", with(rl::usize_ops)))))

OW_RL_DEFINE(DiffPreviewContent,
  record<DiffPreviewContent>("DiffPreviewContent",
    field<&DiffPreviewContent::summary>("summary"),
    field<&DiffPreviewContent::old_path>("old_path"),
    field<&DiffPreviewContent::new_path>("new_path"),
    field<&DiffPreviewContent::lines>("lines"),
    field<&DiffPreviewContent::omitted_line_count>("omitted_line_count", with(rl::usize_ops))))

OW_RL_DEFINE(ToolLiveDisplayContent,
  untagged<&ToolLiveDisplayContent::value>("ToolLiveDisplayContent",
    alt<0>("Content", "Content", newtype_of<ToolResultContent>),
    alt<1>("DiffPreview", "DiffPreview",
      field<&ToolLiveDisplayContent::DiffPreview::diff_preview>("diff_preview"))))

OW_RL_DEFINE(ToolResult,
  record<ToolResult>("ToolResult",
    field<&ToolResult::tool_use_id>("tool_use_id"),
    field<&ToolResult::content>("content"),
    field<&ToolResult::is_error>("is_error"),
    field<&ToolResult::live_display>("live_display",
      doc("Persisted display content for expanded client rehydration. This is the\n"
          "bounded version (from `ToolOutput.live_display`) persisted to durable\n"
          "history so the TUI can rehydrate `DiffPreview` rendering after history\n"
          "reloads. Stripped by `filter_history_for_provider` and never sent to\n"
          "providers.")),
    field<&ToolResult::write_target>("write_target",
      doc("The absolute pathname a successful write landed on, as reported by the\n"
          "filesystem authority. `None` for failures, denials, and no-op edits."))))

}  // namespace ow::core
