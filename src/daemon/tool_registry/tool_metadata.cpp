#include "daemon/tool_registry/tool_metadata.hpp"

#include <algorithm>
#include <system_error>

#include "core/path/path_expansion.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tool_registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDiscoveryTools[] = {"file_read",          "file_write",         "file_edit_search_replace",
                                                "file_read_hashline", "file_edit_hashline", "flag_important",
                                                "grep"};
constexpr std::string_view kReadTools[] = {"file_read", "file_read_hashline"};
constexpr std::string_view kTouchedFileTools[] = {"file_read",          "file_write",        "file_delete",
                                                  "file_edit_search_replace", "file_read_hashline",
                                                  "file_edit_hashline"};

template <class Range>
bool contains_tool_metadata(const Range& range, std::string_view name) {
  return std::ranges::find(range, name) != std::ranges::end(range);
}

fs::path normalize(const fs::path& path) { return project_fs::normalize_lexically_under(path); }

bool under(const fs::path& path, const fs::path& root) {
  return project_fs::backend::starts_with_components(path, root);
}

std::optional<std::string> path_member(const boost::json::value& input) {
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* path = object->if_contains("path");
  if (!path || !path->is_string()) return std::nullopt;
  return std::string(path->get_string());
}

std::string search_root_text(const core::SearchRootError& error) {
  using E = core::SearchRootError;
  return std::visit(
      [](const auto& e) -> std::string {
        using V = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<V, E::NotFoundWith> || std::is_same_v<V, E::Other>) return e.failure;
        else if constexpr (std::is_same_v<V, E::OutsideAllowedPaths>) return "outside the allowed paths: " + e.resolved_path;
        else if constexpr (std::is_same_v<V, E::DeniedByOs>) return "permission denied";
        else if constexpr (std::is_same_v<V, E::EscapesProjectRoot>) return "escapes the project root";
        else return "not found";
      },
      error.v);
}

}  // namespace

bool triggers_agents_md_discovery(std::string_view tool) { return contains_tool_metadata(kDiscoveryTools, tool); }
bool is_successful_read_tool(std::string_view tool) { return contains_tool_metadata(kReadTools, tool); }
bool is_touched_file_tool(std::string_view tool) { return contains_tool_metadata(kTouchedFileTools, tool); }

std::optional<fs::path> confined_join(const fs::path& base, std::string_view relative) {
  const fs::path text{std::string(relative)};
  if (text.is_absolute()) return std::nullopt;
  const fs::path root = normalize(base);
  fs::path joined = normalize(root / text);
  if (!under(joined, root)) return std::nullopt;
  return joined;
}

std::vector<fs::path> discovery_dirs_for_tool(std::string_view tool, const boost::json::value& input,
                                              const fs::path& project_root) {
  if (is_flag_important_remove(tool, input)) return {};
  if (permissions::is_shell_tool(tool)) return {project_root};
  if (!triggers_agents_md_discovery(tool)) return {};
  const fs::path root = normalize(project_root);
  std::vector<fs::path> out;
  for (const std::string& text : raw_path_strings(input)) {
    const std::optional<fs::path> joined = confined_join(project_root, text);
    if (!joined) continue;
    fs::path dir = tool == "grep" ? *joined : joined->parent_path();
    if (dir.empty()) dir = project_root;
    dir = normalize(dir);
    if (!under(dir, root)) continue;
    fs::path walk = root;
    out.push_back(walk);
    for (const fs::path& component : dir.lexically_relative(root)) {
      if (component.empty() || component == ".") continue;
      walk /= component;
      out.push_back(walk);
    }
  }
  return out;
}

std::expected<fs::path, ReadPathError> try_resolve_existing_read_path(const ReadPathContext& context,
                                                                      std::string_view path) {
  using Result = std::expected<fs::path, ReadPathError>;
  if (context.file_access) {
    auto resolved = context.file_access->resolve_existing_search_root(std::string(path));
    if (!resolved) return Result(std::unexpect, ReadPathError{ReadPathError::Kind::search_root, search_root_text(resolved.error())});
    return std::move(*resolved);
  }
  const std::string expanded = core::expand_home_prefix(path);
  const fs::path candidate(expanded);
  if (candidate.is_absolute()) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return Result(std::unexpect, ReadPathError{ReadPathError::Kind::canonicalize, expanded + ": " + ec.message()});
    const fs::path root = fs::canonical(context.project_root, ec);
    if (ec)
      return Result(std::unexpect, ReadPathError{ReadPathError::Kind::canonicalize, context.project_root.string() + ": " + ec.message()});
    if (!under(canonical, root)) return Result(std::unexpect, ReadPathError{ReadPathError::Kind::outside_project, expanded});
    return canonical;
  }
  auto relative = project_fs::resolve_cwd_relative_to_project(context.project_root, context.working_directory, expanded);
  if (!relative) return Result(std::unexpect, ReadPathError{ReadPathError::Kind::tool, relative.error().display()});
  auto existing = project_fs::resolve_existing_path(context.project_root, *relative);
  if (!existing) return Result(std::unexpect, ReadPathError{ReadPathError::Kind::tool, existing.error().display()});
  return std::move(*existing);
}

std::optional<fs::path> resolve_existing_read_path(const ReadPathContext& context, std::string_view path) {
  auto resolved = try_resolve_existing_read_path(context, path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<fs::path> successful_read_path_for_tool(std::string_view tool, const boost::json::value& input,
                                                      const ReadPathContext& context, bool call_failed) {
  if (call_failed || !is_successful_read_tool(tool)) return std::nullopt;
  const std::optional<std::string> path = path_member(input);
  if (!path) return std::nullopt;
  return resolve_existing_read_path(context, *path);
}

rt::Task<std::optional<fs::path>> successful_read_path_for_tool_async(std::string tool, boost::json::value input,
                                                                      ReadPathContext context, bool call_failed) {
  if (call_failed || !is_successful_read_tool(tool)) co_return std::nullopt;
  auto job = [tool = std::move(tool), input = std::move(input), context = std::move(context)] {
    return successful_read_path_for_tool(tool, input, context, false);
  };
  auto joined = co_await rt::spawn_blocking(std::move(job)).join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

std::optional<fs::path> successful_touched_file_for_tool(std::string_view tool, const boost::json::value& input,
                                                         const fs::path& project_root, bool call_failed) {
  if (call_failed || !is_touched_file_tool(tool)) return std::nullopt;
  const std::optional<std::string> path = path_member(input);
  if (!path) return std::nullopt;
  const std::optional<fs::path> joined = confined_join(project_root, *path);
  if (!joined) return std::nullopt;
  return joined->lexically_relative(normalize(project_root));
}

}  // namespace ow::daemon::tool_registry
