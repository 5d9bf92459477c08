#include "daemon/agent_loop/permission_gate/tool_path_classification.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/json_schema/tool_input.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/path_messages.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/permissions/permission_monitor/resolved_target.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"
#include "daemon/project_fs/backend/unix.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using permissions::EvaluatorPath;

constexpr std::string_view kToolPathClassificationTarget = "ostrawind_daemon::agent_loop::run::tool_paths";

std::optional<std::string> string_member(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string lossy(const fs::path& path) { return base::utf8_lossy(path.native()); }

// The components of `path` below `root` ("a/b"); none when `path` is not strictly below it.
std::optional<fs::path> strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;   // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  if (rest.empty()) return std::nullopt;
  return rest;
}

// The tools that open a path's target, whose rules must also hold for what the path resolves
// to. A delete judges the entry itself and a directory change its own grant.
bool opens_resolved_target(std::string_view tool) {
  return tool == "file_read" || tool == "file_read_hashline" || tool == "file_write" ||
         tool == "file_edit_search_replace" || tool == "file_edit_hashline" || tool == "grep" || tool == "glob" ||
         tool == "flag_important";
}

}  // namespace

boost::json::value effective_input_for_tool(std::string_view tool, const boost::json::value& input) {
  boost::json::value out = json_schema::strip_nullish_values(input);
  if (tool == "grep" || tool == "glob") out = json_schema::normalize_stringified_path_array(out);
  return default_search_path(tool, std::move(out));
}

EvaluatorPath evaluator_path_for_text(std::string_view text, const fs::path& project_dir, const fs::path& current_dir) {
  const std::string expanded = core::expand_home_prefix(text);
  if (expanded != text) return EvaluatorPath::with_expanded(std::string(text), expanded);
  const fs::path path(expanded);
  if (path.is_absolute()) {
    // Normalised first, so that "/project/../etc" is not taken for a project path.
    if (auto rest = strictly_below(normalize_path_lexically(path), normalize_path_lexically(project_dir)))
      return EvaluatorPath::with_expanded(std::string(text), lossy(*rest));
    return EvaluatorPath::from_raw(std::string(text));
  }
  return EvaluatorPath::with_expanded(std::string(text), lossy(normalize_path_lexically(current_dir / path)));
}

std::vector<EvaluatorPath> evaluator_paths_for_tool(std::string_view tool, const boost::json::value& effective_input,
                                                    const fs::path& project_dir, const fs::path& current_dir) {
  auto one = [&](std::string_view text) { return evaluator_path_for_text(text, project_dir, current_dir); };
  if (permissions::is_flag_important_remove(tool, effective_input)) return {};
  if (tool == "subagent") {
    auto cwd = string_member(effective_input, "cwd");
    if (!cwd) return {};
    return {one(*cwd)};
  }
  if (!permissions::tool_path_argument(tool)) return {};
  const std::vector<std::string> raw = permissions::raw_path_strings(effective_input);
  std::vector<EvaluatorPath> out;
  if (tool == "pushd") {
    if (!raw.empty()) out.push_back(one(raw.back()));
    return out;
  }
  if (tool == "glob") {
    auto pattern = string_member(effective_input, "pattern");
    if (!pattern) return {};
    if (raw.empty()) out.push_back(one(permissions::glob_search_spec(std::nullopt, *pattern).root));
    for (const auto& path : raw) out.push_back(one(permissions::glob_search_spec(path, *pattern).root));
    return out;
  }
  for (const auto& path : raw) out.push_back(one(path));
  if (raw.empty() && tool == "grep") out.push_back(EvaluatorPath::from_raw(lossy(current_dir)));
  return out;
}

std::vector<EvaluatorPath> evaluator_paths_with_resolved_targets(std::string_view tool,
                                                                 const boost::json::value& effective_input,
                                                                 const fs::path& project_dir,
                                                                 const fs::path& current_dir) {
  std::vector<EvaluatorPath> out = evaluator_paths_for_tool(tool, effective_input, project_dir, current_dir);
  if (!opens_resolved_target(tool)) return out;
  const std::string cwd = lossy(current_dir);
  const std::size_t lexical = out.size();
  for (std::size_t i = 0; i < lexical; ++i) {
    const std::string& text = out[i].raw;
    auto target = permissions::resolve_file_tool_target(text, cwd, permissions::process_environment());
    if (!target) continue;
    EvaluatorPath resolved = EvaluatorPath::target(std::move(*target));
    bool seen = false;
    for (const auto& p : out) seen = seen || p == resolved;
    if (!seen) out.push_back(std::move(resolved));
  }
  return out;
}

fs::path comparable_project_root(const fs::path& project_dir) {
  std::error_code error;
  fs::path canonical = fs::canonical(project_dir, error);
  if (!error) return canonical;
  return normalize_path_lexically(project_dir.is_absolute() ? project_dir : fs::absolute(project_dir, error));
}

FilesystemDecisionOutcome classify_chdir_request(const fs::path& project_dir, const boost::json::value& input,
                                                 std::string_view key, const fs::path& base_dir) {
  auto requested = string_member(input, key);
  if (!requested) return FilesystemDecisionOutcome::not_applicable();
  auto resolved = core::resolve_directory(*requested, base_dir);
  if (!resolved) {
    OW_LOG_WARN(kToolPathClassificationTarget, "failed to resolve chdir path; denying classification", {"error", resolved.error()},
                {"requested", *requested});
    return FilesystemDecisionOutcome::refused(
        core::ToolError{core::ToolError::Unavailable{fmt::format("cannot resolve directory: {}", resolved.error())}});
  }
  if (project_fs::backend::starts_with_components(*resolved, comparable_project_root(project_dir)))
    return FilesystemDecisionOutcome::decided(std::nullopt);
  using allowed_paths::AllowedPathEntry;
  return FilesystemDecisionOutcome::decided(allowed_paths::AllowedPathGrantSet::one(
      AllowedPathEntry{allowed_paths::AllowedPathKind::Directory, allowed_paths::AllowedPathAccess::Read, *resolved}));
}

std::string unsupported_external_path_error_text(std::string_view tool_name_prefix, std::string_view tool,
                                                 const UnsupportedExternalPath& kind) {
  std::string out = core::invalid_tool_input_prefix_with_display(tool_name_prefix, tool);
  switch (kind.kind) {
    case UnsupportedExternalPath::Kind::ReferencedNotAllowed:
      out += fmt::format(
          "external referenced path `{}` is not session-allowed yet; read it with the active file read tool before "
          "flagging it as referenced",
          kind.path);
      break;
    case UnsupportedExternalPath::Kind::IncludedOutsideProject:
      out += "`included` paths must be within the project; use `referenced` for session-allowed external files";
      break;
    case UnsupportedExternalPath::Kind::Unsupported:
      out += fmt::format("external path `{}` is not supported by this tool yet; use a project-relative path", kind.path);
      break;
  }
  return out;
}

}  // namespace ow::daemon::agent_loop::permission_gate
