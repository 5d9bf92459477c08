// Tool calls and their recorded results in the export page: the call's heading and body, the
// question and plan hand-off views, results with their live displays, and the JSON and image
// helpers the other cards use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "core/content/content_block.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::export_session {

inline constexpr std::string_view kQuestionTool = "ask_user_question";
inline constexpr std::string_view kPlanHandoffTool = "handoff_plan";

// The session directory as found under the resolved sessions root (read from) and under the
// lexically absolute root (only widens the plan path check).
struct SessionDirs {
  std::filesystem::path primary;
  std::filesystem::path lexical;
};

// Two-space pretty JSON, or "<unserializable JSON>".
template <class T>
std::string pretty_json(const T& value) {
  try {
    return rl::to_json_pretty(value);
  } catch (const std::exception&) {
    return "<unserializable JSON>";
  }
}

// Every string at any depth in its visible (reference-projected) form; keys unchanged.
boost::json::value canonicalize_recorded_strings(const boost::json::value& value);

// "data:<type>;base64,..." when the bytes are a PNG, JPEG, GIF or WebP and the media type is
// exactly the matching one; otherwise nothing.
std::optional<std::string> image_data_url(std::string_view media_type, const std::vector<std::uint8_t>& data);

// "Tool call: <name>" or "Tool call: <name> — <summary>" (not escaped).
std::string tool_call_heading(std::string_view name, const boost::json::value& input);

std::string render_tool_call_body(const core::ContentBlock::ToolUse& call, const std::optional<std::string>& active_plan,
                                  const SessionDirs& dirs);

// The answers view of a question tool's result; empty for content that is not text.
std::string render_recorded_answers(const core::ToolResultContent& content);

std::string render_tool_result(const core::ToolResultContent& content, bool is_error,
                               const core::ToolLiveDisplayContent* live_display);

// The outcome of looking up the active plan file: its name and text, or why it is unavailable.
struct PlanLookup {
  std::string name;
  std::string text;
  std::string reason;   // set on failure
};
PlanLookup read_active_plan(const std::string& active_plan, const SessionDirs& dirs);

// "plan.md", or "plan-" ... ".md": the plan files of a session directory.
bool is_plan_file_name(std::string_view name);

// Lexical: a root stays, "." dropped, ".." removes the last kept component (nothing at the
// root), names appended. The file system is not consulted.
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

}  // namespace ow::export_session
