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
#include "core/content/content_block.hpp"

namespace ow::core {

struct ToolResultContent {
  struct Image {
    std::string media_type;
    rl::Bytes data;
    std::string text_fallback;
    friend bool operator==(const Image&, const Image&) = default;
  };
  enum Kind : std::size_t { kText = 0, kBlocks = 1, kImage = 2 };
  // Text, a list of content blocks, or one image: variant index 0, 1, 2.
  std::variant<std::string, std::vector<ContentBlock>, Image> value;

  static ToolResultContent text(std::string t);
  static ToolResultContent blocks(std::vector<ContentBlock> b);
  static ToolResultContent image(Image i);
  friend bool operator==(const ToolResultContent&, const ToolResultContent&) = default;
};

struct DiffPreviewLine {
  struct Hunk {
    std::uint64_t old_start = 0;
    std::uint64_t old_len = 0;
    std::uint64_t new_start = 0;
    std::uint64_t new_len = 0;
    friend bool operator==(const Hunk&, const Hunk&) = default;
  };
  enum Kind : std::size_t { kAdded = 0, kRemoved = 1, kContext = 2, kHunk = 3 };
  // Line texts carry no terminator and no "+", "-" or " " prefix.
  std::variant<std::string, std::string, std::string, Hunk> value;

  static DiffPreviewLine added(std::string t);
  static DiffPreviewLine removed(std::string t);
  static DiffPreviewLine context(std::string t);
  static DiffPreviewLine hunk(Hunk h);
  Kind kind() const { return static_cast<Kind>(value.index()); }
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

OW_RL_DECLARE(ToolResultContent);
OW_RL_DECLARE(ToolResultContent::Image);
OW_RL_DECLARE(DiffPreviewLine);
OW_RL_DECLARE(DiffPreviewLine::Hunk);
OW_RL_DECLARE(DiffPreviewContent);
OW_RL_DECLARE(ToolLiveDisplayContent);
OW_RL_DECLARE(ToolResult);

// The focused card's backing text of a diff preview: summary, "--- old", "+++ new", one line
// per entry, and the omitted-lines note, joined with line feeds.
std::string render_diff_preview_text(const DiffPreviewContent& preview);

// Plain text of a live display: the text, the pretty-printed JSON of the blocks, the image's
// text fallback, or the diff preview's text.
std::string render_live_display_text(const ToolLiveDisplayContent& display);

}  // namespace ow::core
