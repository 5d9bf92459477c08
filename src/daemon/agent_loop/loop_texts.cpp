#include "daemon/agent_loop/loop_texts.hpp"

#include <algorithm>
#include <set>

#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "daemon/agent_loop/loop_tuning.hpp"

namespace ow::daemon::agent_loop {

namespace {

void append_synthetic_results(std::vector<core::ToolResult>& results,
                              const std::vector<core::ContentBlock::ToolUse>& calls, std::string_view text) {
  std::set<std::string> answered;
  for (const auto& r : results) answered.insert(r.tool_use_id);
  for (const auto& call : calls) {
    if (!answered.insert(call.id).second) continue;
    core::ToolResult result;
    result.tool_use_id = call.id;
    result.content = core::ToolResultContent::text(std::string(text));
    result.is_error = true;
    results.push_back(std::move(result));
  }
}

}  // namespace

core::ProviderError daemon_shutting_down_error() {
  core::ProviderError::Transport transport;
  transport.message = std::string(kDaemonShuttingDown);
  transport.kind = core::TransportKind::other;
  return core::ProviderError{std::move(transport)};
}

void append_cancelled_tool_results(std::vector<core::ToolResult>& results,
                                   const std::vector<core::ContentBlock::ToolUse>& calls) {
  append_synthetic_results(results, calls, kToolCancelledByUser);
}

void append_budget_exceeded_tool_results(std::vector<core::ToolResult>& results,
                                         const std::vector<core::ContentBlock::ToolUse>& calls) {
  append_synthetic_results(results, calls, kContextBudgetExceeded);
}

std::string summarize_tool_result_text(std::string_view text) {
  if (text.size() <= kResultSummaryLimit) return std::string(text);
  std::string out(text.substr(0, base::floor_char_boundary(text, kResultSummaryLimit)));
  out += "\u2026";
  return out;
}

bool is_http_400_class(const core::ProviderError& error) {
  const auto* o = std::get_if<core::ProviderError::Other>(&error.v);
  return o && o->code == "http_400";
}

bool is_http_4xx_class(const core::ProviderError& error) {
  if (std::holds_alternative<core::ProviderError::ContextTooLarge>(error.v)) return true;
  const auto* o = std::get_if<core::ProviderError::Other>(&error.v);
  if (!o || !o->code.starts_with("http_")) return false;
  const auto status = parse_override_u64(std::string_view(o->code).substr(5));
  return status && *status >= 400 && *status <= 499;
}

std::optional<std::string> extract_shell_command(std::string_view tool_name, const boost::json::value& input) {
  if (tool_name != "shell_exec" && tool_name != "shell_monitor" && tool_name != "shell_service") return std::nullopt;
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* command = object->if_contains("command");
  if (!command || !command->is_string()) return std::nullopt;
  std::string text(command->get_string());
  if (base::trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

bool is_file_mutating_tool(std::string_view tool_name) {
  static constexpr std::string_view kNames[] = {"file_write", "file_edit_search_replace", "file_edit_hashline",
                                                "patch_edit", "file_remove", "shell_exec", "shell_monitor"};
  return std::find(std::begin(kNames), std::end(kNames), tool_name) != std::end(kNames);
}

std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  std::filesystem::path out = path.root_path();
  std::vector<std::filesystem::path> kept;
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  for (const auto& component : kept) out /= component;
  return out;
}

bool paths_match_lexically(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto na = normalize_path_lexically(a);
  const auto nb = normalize_path_lexically(b);
  return std::equal(na.begin(), na.end(), nb.begin(), nb.end());
}

boost::json::value default_search_path(std::string_view tool_name, boost::json::value input) {
  if (tool_name != "glob" && tool_name != "grep") return input;
  auto* object = input.if_object();
  if (!object) return input;
  const auto* path = object->if_contains("path");
  if (path && path->is_array()) return input;
  bool defaulted = !path || !path->is_string();
  if (!defaulted) {
    const std::string_view text = path->get_string();
    if (base::trim_unicode_whitespace(text).empty()) {
      defaulted = true;
    } else {
      const std::filesystem::path p{std::string(text)};
      defaulted = p.root_path().empty() && std::all_of(p.begin(), p.end(), [](const std::filesystem::path& c) {
                    return c.empty() || c == ".";
                  });
    }
  }
  if (defaulted) (*object)["path"] = ".";
  return input;
}

}  // namespace ow::daemon::agent_loop
