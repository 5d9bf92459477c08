// What a tool card shows as output, as plain text for the clipboard and as input to the card's
// layout fingerprint. The preview is the tool's live display: result content or a diff.
#pragma once

#include <string>

#include "base/sip_hasher.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::cli::tui {

using ToolOutputPreview = core::ToolLiveDisplayContent;

// Text as it is; blocks as pretty JSON (compact when that fails, empty when both fail); an
// image as its text fallback; a diff as its summary and a blank line, "--- old", "+++ new",
// the "+", "-", " " and "@@" lines and "...(+{} additional lines)".
std::string tool_output_copy_text(const ToolOutputPreview& preview);

// A tag text and then the content; of blocks only their number counts, so two previews whose
// blocks differ only inside hash alike.
void hash_tool_output_preview(const ToolOutputPreview* preview, base::SipHasher13& hasher);

}  // namespace ow::cli::tui
