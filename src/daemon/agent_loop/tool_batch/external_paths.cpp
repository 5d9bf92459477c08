#include "daemon/agent_loop/tool_batch/external_paths.hpp"

#include <array>
#include <string>
#include <system_error>

#include "core/path/path_expansion.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"

namespace ow::daemon::agent_loop::tool_batch {

bool skips_external_path_check(std::string_view tool) {
  static constexpr std::array<std::string_view, 16> kSkipped = {
      "file_read",         "file_read_hashline",         "file_edit_search_replace", "file_edit_hashline",
      "file_write",        "file_delete",                "patch_edit",               "glob",
      "grep",              "pushd",                      "scratch_file_read",        "scratch_file_read_hashline",
      "scratch_file_write", "scratch_file_edit_search_replace", "scratch_file_edit_hashline", "scratch_patch_edit"};
  for (std::string_view name : kSkipped)
    if (name == tool) return true;
  return false;
}

bool path_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::filesystem::path r = normalize_path_lexically(root);
  const std::filesystem::path p = normalize_path_lexically(path);
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    // A trailing separator of the root reads as an empty last component.
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

std::optional<permission_gate::UnsupportedExternalPath> external_path_refusal(
    std::string_view tool, const boost::json::value& effective_input, const std::filesystem::path& project_root,
    const allowed_paths::AllowedPaths& session_grants) {
  using Refusal = permission_gate::UnsupportedExternalPath;
  if (skips_external_path_check(tool) || permissions::is_flag_important_remove(tool, effective_input))
    return std::nullopt;
  const std::optional<std::string_view> key = permissions::tool_path_argument(tool);
  const auto* object = effective_input.if_object();
  if (!key || !object) return std::nullopt;
  const auto* value = object->if_contains(*key);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string written(value->as_string());
  const std::filesystem::path expanded(core::expand_home_prefix(written));
  if (expanded.is_relative()) return std::nullopt;

  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(expanded, ec);
  if (ec) resolved = expanded;   // as written, normalised by the comparison
  std::error_code root_ec;
  const std::filesystem::path canonical_root = std::filesystem::canonical(project_root, root_ec);
  if (path_within(project_root, resolved) || (!root_ec && path_within(canonical_root, resolved)))
    return std::nullopt;

  const std::string shown = expanded.string();
  if (tool == "flag_important") {
    const auto* mode = object->if_contains("mode");
    if (mode && mode->is_string() && mode->as_string() == "included")
      return Refusal{Refusal::Kind::IncludedOutsideProject, {}};
    if (session_grants.allows(allowed_paths::AllowedPathAccess::Read, normalize_path_lexically(resolved)))
      return std::nullopt;
    return Refusal{Refusal::Kind::ReferencedNotAllowed, shown};
  }
  return Refusal{Refusal::Kind::Unsupported, shown};
}

}  // namespace ow::daemon::agent_loop::tool_batch
