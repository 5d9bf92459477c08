#include "daemon/agent_loop/permission_gate/tool_paths.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/permission_gate/classifier_context.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "rt/blocking.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using allowed_paths::FileRequestOutcome;
using allowed_paths::FileRequestScope;

core::ToolError invalid_input() { return core::ToolError{core::ToolError::InvalidInput{}}; }

FilesystemDecisionOutcome from_file_request(FileRequestOutcome outcome) {
  if (!outcome) return FilesystemDecisionOutcome::not_applicable();
  if (!*outcome) return FilesystemDecisionOutcome::refused(std::move(outcome->error()));
  return FilesystemDecisionOutcome::decided(std::move((*outcome)->grants));
}

// The session's set as the classifications take it: the same entries with their anchors.
allowed_paths::AllowedPathGrantSet held_grants(const allowed_paths::AllowedPaths& session) {
  allowed_paths::AllowedPathGrantSet held;
  for (const auto& entry : session.entries()) {
    auto anchor = session.anchors().find(entry.path);
    held.add(entry, anchor == session.anchors().end() ? std::nullopt : std::optional(anchor->second));
  }
  return held;
}

bool has_string_member(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  return value != nullptr && value->is_string();
}

std::string join_error_text(const rt::JoinError& error) {
  return error.is_panic() ? fmt::format("task panicked: {}", error.message) : std::string("task was cancelled");
}

// Inside needs no grant (the area is one of the session's allowed paths); outside is refused.
FilesystemDecisionOutcome classify_scratch_tool(const protections::ScratchSpace& scratch,
                                                const boost::json::value& input) {
  auto classified = tools::scratch::classify_scratch_request(scratch, input);
  if (auto* outside = std::get_if<tools::scratch::ScratchOutside>(&classified))
    return FilesystemDecisionOutcome::refused(std::move(outside->error));
  if (std::holds_alternative<tools::scratch::ScratchInside>(classified)) return FilesystemDecisionOutcome::decided(std::nullopt);
  return FilesystemDecisionOutcome::not_applicable();
}

}  // namespace

std::expected<allowed_paths::FilesystemAccessDecision, core::ToolError> classify_patch_edit_request(
    const FileRequestScope& scope, const boost::json::value& input) {
  const auto* object = input.if_object();
  const auto* patch = object ? object->if_contains("patch") : nullptr;
  if (patch == nullptr || !patch->is_string()) return std::unexpected(invalid_input());
  auto hunks = v4a::parse_patch(patch->get_string());
  if (!hunks) return std::unexpected(invalid_input());
  std::vector<allowed_paths::PatchTouchedPath> touched;
  for (const auto& hunk : *hunks) {
    if (const auto* add = std::get_if<v4a::AddFile>(&hunk.v)) {
      touched.push_back({add->path, true});
    } else if (const auto* del = std::get_if<v4a::DeleteFile>(&hunk.v)) {
      touched.push_back({del->path, false});
    } else if (const auto* update = std::get_if<v4a::UpdateFile>(&hunk.v)) {
      touched.push_back({update->path, false});
      if (update->move_to) touched.push_back({*update->move_to, true});
    }
  }
  return allowed_paths::classify_patch_touched_paths(scope, touched);
}

FilesystemDecisionOutcome classify_tool_paths(const PathClassificationRequest& request) {
  const std::string& tool = request.tool_name;
  const boost::json::value& input = request.input;
  // The scratch tools judge their paths against the session's scratch area alone.
  if (request.scratch && core::is_scratch_tool_name(tool)) return classify_scratch_tool(*request.scratch, input);
  // Classified paths are canonical; so is the root they are compared with.
  const FileRequestScope scope{comparable_project_root(request.project_root), request.working_directory,
                               request.grants};
  if (tool == "file_read" || tool == "file_read_hashline")
    return from_file_request(allowed_paths::classify_file_read_request(scope, input));
  if (tool == "file_delete") return from_file_request(allowed_paths::classify_file_delete_request(scope, input));
  if (tool == "glob" || tool == "grep")
    return from_file_request(allowed_paths::classify_read_search_root_request(scope, tool, input));
  if (tool == "file_edit_search_replace" || tool == "file_edit_hashline")
    return from_file_request(allowed_paths::classify_file_update_request(scope, input));
  if (tool == "file_write") return from_file_request(allowed_paths::classify_file_write_request(scope, input));
  if (tool == "patch_edit") {
    auto decided = classify_patch_edit_request(scope, input);
    if (!decided) return FilesystemDecisionOutcome::refused(std::move(decided.error()));
    return FilesystemDecisionOutcome::decided(std::move(decided->grants));
  }
  if (tool == "pushd") return classify_chdir_request(request.project_root, input, "path", request.working_directory);
  if (tool == "subagent" && has_string_member(input, "cwd"))
    return classify_chdir_request(request.project_root, input, "cwd", request.working_directory);
  return FilesystemDecisionOutcome::not_applicable();
}

std::optional<std::string> write_check_path(const boost::json::value& input, const fs::path& working_directory) {
  const auto* object = input.if_object();
  const auto* path = object ? object->if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) return std::nullopt;
  fs::path expanded(core::expand_home_prefix(path->get_string()));
  if (!expanded.is_absolute()) expanded = working_directory / expanded;
  return base::utf8_lossy(normalize_path_lexically(expanded).native());
}

rt::Task<FilesystemDecisionOutcome> filesystem_decision_for_tool(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                 std::string tool_name, boost::json::value input,
                                                                 PathClassification classify) {
  PathClassificationRequest request;
  const fs::path project = project_directory(*runner);
  if (runner->session.app) {
    request.grants = held_grants(allowed_paths::snapshot_allowed_paths(runner->session.app->safety.allowed_paths));
    request.scratch = runner->session.app->guards.scratch_space.get();
  }
  const bool is_file_write = tool_name == "file_write";
  request.working_directory = current_working_directory(*runner);
  std::optional<std::string> check_path = write_check_path(input, request.working_directory);
  request.tool_name = std::move(tool_name);
  request.input = std::move(input);
  request.project_root = project;

  if (!classify) classify = classify_tool_paths;
  auto handle = rt::spawn_blocking([request = std::move(request), classify = std::move(classify)] { return classify(request); },
                                   "filesystem-decision");
  auto joined = co_await handle.join();
  if (!joined) {
    const std::string text = join_error_text(joined.error());
    OW_LOG_ERROR(kToolPathsTarget, "filesystem_decision_for_tool spawn_blocking failed", {"error", text});
    co_return FilesystemDecisionOutcome::refused(
        core::ToolError{core::ToolError::InternalError{fmt::format("filesystem classification failed: {}", text)}});
  }
  FilesystemDecisionOutcome outcome = std::move(*joined);
  auto* decided = std::get_if<FilesystemDecisionOutcome::Decided>(&outcome.v);
  // Only a plain write is lifted by the session's write overlay; an edit or a patch outside the
  // project still needs its grant.
  if (decided && decided->grants && is_file_write && check_path && runner->session.app) {
    const std::string root = base::utf8_lossy(project.native());
    const bool covered = runner->session.app->permission_state.permission_store->with(
        [&](const permissions::PermissionStoreSnapshot& store) { return store.overlay_grants_write(*check_path, root); });
    if (covered) decided->grants.reset();
  }
  co_return outcome;
}

}  // namespace ow::daemon::agent_loop::permission_gate
