// read_goal: the goal's metadata, its continuation budget and agent-resume allowance, and the
// text of its goal file. Changes nothing.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_definition.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/goal/goal_common.hpp"
#include "daemon/tools/goal/goal_tools.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools::goal {
namespace {

using core::ToolOutput;

constexpr std::string_view kReadGoal = "read_goal";

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = base::decode_utf8_at(text, i);
    const std::string_view raw = text.substr(i, len);
    i += len == 0 ? 1 : len;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out += raw;
    }
  }
  return out + "\"";
}

template <class Open>
std::string unknown_name(const Open& value) {
  return "Unknown(" + debug_quoted(value.unknown_text()) + ")";
}

std::string heading(const core::GoalLifecycle& l) {
  using K = core::GoalLifecycleKnown;
  if (l == K::active) return "Active goal";
  if (l == K::paused) return "Paused goal";
  if (l == K::blocked) return "Blocked goal";
  if (l == K::complete) return "Completed goal";
  return "Goal (unknown lifecycle)";
}

std::string lifecycle_name(const core::GoalLifecycle& l) {
  using K = core::GoalLifecycleKnown;
  if (l == K::active) return "Active";
  if (l == K::paused) return "Paused";
  if (l == K::blocked) return "Blocked";
  if (l == K::complete) return "Complete";
  return unknown_name(l);
}

std::string reason_text(const std::optional<core::TerminalReason>& reason) {
  if (!reason) return "none";
  using K = core::TerminalReasonKindKnown;
  std::string kind;
  if (reason->kind == K::completed) kind = "Completed";
  else if (reason->kind == K::blocked) kind = "Blocked";
  else if (reason->kind == K::abandoned) kind = "Abandoned";
  else kind = unknown_name(reason->kind);
  return kind + ": " + reason->detail.value_or("");
}

// "2026-01-02 03:04:05.123 UTC": the date, the time with its fraction when not zero, the zone.
std::string display_time(const base::Timestamp& t) {
  std::string text = base::format_rfc3339(t);
  if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, " UTC");
  return text;
}

std::string display_time(const std::optional<base::Timestamp>& t) { return t ? display_time(*t) : "none"; }

std::string read_goal_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return "<goal file unavailable: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")>";
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string text = std::move(buf).str();
  if (in.bad()) return "<goal file unavailable: read failed>";
  if (!base::is_valid_utf8(text)) return "<goal file unavailable: stream did not contain valid UTF-8>";
  return text;
}

}  // namespace

std::string render_goal(const core::CurrentGoal& goal, std::uint64_t max_continuations,
                        std::uint64_t max_agent_resumes, const std::string& content) {
  const std::uint64_t remaining =
      goal.continuation_count >= max_continuations ? 0 : max_continuations - goal.continuation_count;
  const std::string resumes =
      max_agent_resumes == 0
          ? std::string("Agent resumes: disabled (agents cannot resume a blocked goal; the operator resumes with "
                        "`/goal resume`)")
          : fmt::format("Agent resumes: {} used of {}. An agent resume of a blocked goal spends one goal continuation "
                        "and does not reset the continuation budget.",
                        goal.agent_resume_count, max_agent_resumes);
  std::string out = heading(goal.lifecycle) + "\n\n";
  out += "Summary: " + goal.summary + "\n";
  out += "Lifecycle: " + lifecycle_name(goal.lifecycle) + "\n";
  out += "File: " + goal.file.display_path + "\n";
  out += fmt::format("Continuation count: {}\n", goal.continuation_count);
  out += fmt::format("Continuation fuel: {} remaining of {}\n", remaining, max_continuations);
  out += resumes + "\n";
  out += "Created at: " + display_time(goal.created_at) + "\n";
  out += "Updated at: " + display_time(goal.updated_at) + "\n";
  out += "Activated at: " + display_time(goal.activated_at) + "\n";
  out += "Completed at: " + display_time(goal.completed_at) + "\n";
  out += "Blocked at: " + display_time(goal.blocked_at) + "\n";
  out += "Terminal reason: " + reason_text(goal.terminal_reason) + "\n";
  out += "Last reiterated at: " + display_time(goal.last_reiterated_at) + "\n\n";
  out += "Content:\n" + content;
  return out;
}

rt::Task<core::ToolDefinition> ReadGoalTool::definition() const {
  static const boost::json::value schema =
      boost::json::parse(R"({"type":"object","properties":{},"additionalProperties":false})");
  co_return core::ToolDefinition{std::string(kReadGoal), "Read the active saved-session goal metadata and markdown content.",
                                 schema, std::nullopt, core::builtin_tool_examples(kReadGoal)};
}

rt::Task<ToolOutput> ReadGoalTool::execute(boost::json::value, const core::ToolContext&) const {
  const std::shared_ptr<state::AppState> app = app_.lock();
  if (!app) co_return text_error(std::string(kGoalStateUnavailable));
  auto snapshot = current_goal_snapshot(*app);
  if (!snapshot) co_return std::move(snapshot.error());
  if (!*snapshot) co_return ToolOutput::success("No active goal.");
  const core::CurrentGoal goal = std::move(**snapshot);

  std::uint64_t max_continuations = 50;
  std::uint64_t max_agent_resumes = 3;
  if (const auto config = app->models.config.load(); config && config->config.daemon) {
    max_continuations = config->config.daemon->goal_driver.max_continuations_per_goal;
    max_agent_resumes = config->config.daemon->goal_driver.max_agent_resumes_per_goal;
  }

  const std::filesystem::path path =
      history::resolve_session_dir(app->sessions_dir(), app->session_id()) / goal.file.path;
  auto job = [path] { return read_goal_file(path); };
  auto reading = rt::spawn_blocking(std::move(job), "read-goal-file");
  auto read = co_await reading.join();
  const std::string content = read ? std::move(*read) : std::string("<goal file unavailable: background task failed>");
  co_return ToolOutput::success(render_goal(goal, max_continuations, max_agent_resumes, content));
}

}  // namespace ow::daemon::tools::goal
