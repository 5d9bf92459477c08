// What one tool call gave back (ToolResult, ToolResultContent) and the richer display a tool
// can hand clients (ToolLiveDisplayContent, diff previews). Plain values; providers never see
// the live display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/content_block.hpp"

namespace ow::core {

struct ToolResultContent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Blocks {
    std::vector<ContentBlock> blocks;
    friend bool operator==(const Blocks&, const Blocks&) = default;
  };
  struct Image {
    std::string media_type;
    rl::Bytes data;
    std::string text_fallback;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Blocks, Image> value;
  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

struct DiffPreviewLine {
  struct Added {
    std::string text;
    friend bool operator==(const Added&, const Added&) = default;
  };
  struct Removed {
    std::string text;
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  struct Context {
    std::string text;
    friend bool operator==(const Context&, const Context&) = default;
  };
  struct Hunk {
    std::uint64_t old_start = 0;
    std::uint64_t old_len = 0;
    std::uint64_t new_start = 0;
    std::uint64_t new_len = 0;
    friend bool operator==(const Hunk&, const Hunk&) = default;
  };
  std::variant<Added, Removed, Context, Hunk> value;
  friend bool operator==(const DiffPreviewLine&, const DiffPreviewLine&) = default;
};

struct DiffPreviewContent {
  std::string summary;
  std::optional<std::string> old_path;
  std::string new_path;
  std::vector<DiffPreviewLine> lines;
  // Added, removed and context lines of the change that `lines` leaves out (hunk markers do
  // not count).
  std::uint64_t omitted_line_count = 0;
  friend bool operator==(const DiffPreviewContent&, const DiffPreviewContent&) = default;
};

// Untagged: either tool content as the model sees it, or a diff preview.
struct ToolLiveDisplayContent {
  struct DiffPreview {
    DiffPreviewContent diff_preview;
    friend bool operator==(const DiffPreview&, const DiffPreview&) = default;
  };
  std::variant<ToolResultContent, DiffPreview> value;
  friend bool operator==(const ToolLiveDisplayContent&, const ToolLiveDisplayContent&) = default;
};

struct ToolResult {
  std::string tool_use_id;
  ToolResultContent content;
  std::optional<bool> is_error;  // absent and false both mean success
  std::optional<rl::Box<ToolLiveDisplayContent>> live_display;
  std::optional<std::string> write_target;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// The focused card's backing text of a diff preview: summary, "--- old", "+++ new", one line
// per entry, and the omitted-lines note, joined with line feeds.
std::string render_diff_preview_text(const DiffPreviewContent& preview);

}  // namespace ow::core
