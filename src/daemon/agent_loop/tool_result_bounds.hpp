// Bounds a tool call's outcome before it is logged or recorded: the error detail of a failed
// output or task (cut to 8192 bytes with the clip marker) and the live display a recorded
// result carries (a display the tool gave, or one derived from its content, never past the
// same bound).
#pragma once

#include <optional>
#include <string>

#include "base/record/decl.hpp"
#include "core/tool/tool_output.hpp"
#include "core/tool/tool_result.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

inline constexpr std::string_view kUnrenderableErrorBlocks = "tool returned error content blocks";
inline constexpr std::string_view kUnserializableBlocks = "tool returned content blocks that could not be serialized";

// The error text of an output: plain text unchanged, content blocks as their JSON text (the
// fixed text when they cannot be written), an image's text fallback.
std::string tool_error_message(const core::ToolOutput& output);
// tool_error_message cut to 8192 bytes with the clip marker.
std::string bounded_error_detail(const core::ToolOutput& output);
// "task panicked: {message}" or "task was cancelled", cut the same way.
std::string bounded_join_error_detail(const rt::JoinError& error);

using LiveDisplay = rl::Box<core::ToolLiveDisplayContent>;

// The display a recorded result carries: the tool's own, bounded, or one derived from the
// result content. A diff preview too large for the bound keeps as many leading lines as fit
// (the rest counted as omitted), else falls back to its summary text.
std::optional<LiveDisplay> resolve_bounded_live_display(const std::optional<LiveDisplay>& display,
                                                        const core::ToolResultContent& content);

}  // namespace ow::daemon::agent_loop
