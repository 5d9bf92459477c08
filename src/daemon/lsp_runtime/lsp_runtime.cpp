#include "daemon/lsp_runtime/lsp_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

namespace ow::daemon::lsp_runtime {
namespace fs = std::filesystem;

std::vector<fs::path> path_directories() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return dirs;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    // An empty entry means the working directory, as the shell reads it.
    dirs.emplace_back(part.empty() ? fs::path(".") : fs::path(std::string(part)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> resolve_binary_in(std::string_view command, const std::vector<fs::path>& directories) {
  if (command.empty()) return std::nullopt;
  const fs::path c{std::string(command)};
  if (!c.parent_path().empty()) {
    if (is_executable_file(c)) return c;
    return std::nullopt;
  }
  for (const auto& dir : directories) {
    fs::path candidate = dir / c;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool binary_resolves_in(std::string_view command, const std::vector<fs::path>& directories) {
  return resolve_binary_in(command, directories).has_value();
}

bool DaemonCatalogProbe::binary_resolves(std::string_view command) const {
  return binary_resolves_in(command, path_directories());
}

bool DaemonCatalogProbe::root_marker_exists(const fs::path& dir, std::string_view marker) const {
  std::error_code ec;
  return fs::exists(dir / std::string(marker), ec);
}

std::optional<fs::path> DaemonCatalogProbe::resolve_root_marker(const fs::path& root, const fs::path& file,
                                                                std::string_view marker) const {
  return lsp::resolve_marker_through_file_chain(root, file, marker);
}

std::map<std::string, std::string> DaemonCatalogProbe::root_markers_in_subtree(
    const fs::path& root, const std::vector<std::string>& markers) const {
  return lsp_runtime::root_markers_in_subtree(root, markers);
}

std::map<std::string, std::string> root_markers_in_subtree(const fs::path& root, const std::vector<std::string>& markers) {
  std::map<std::string, std::string> found;
  if (markers.empty()) return found;
  std::deque<std::pair<fs::path, int>> queue{{root, 0}};
  while (!queue.empty()) {
    auto [dir, depth] = queue.front();
    queue.pop_front();
    if (depth == 0) {
      for (const auto& m : markers) {
        std::error_code ec;
        if (fs::exists(root / m, ec)) found.emplace(m, ".");
      }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().native() < b.path().filename().native(); });
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().native();
      std::error_code type_ec;
      const auto status = entry.symlink_status(type_ec);
      if (type_ec) continue;
      const bool is_dir = fs::is_directory(status);
      if (is_dir && name.starts_with('.')) continue;
      if (std::find(markers.begin(), markers.end(), name) != markers.end() && !found.contains(name)) {
        const fs::path rel = dir.lexically_relative(root);
        found.emplace(name, (rel.empty() || rel == ".") ? std::string(".") : rel.generic_string());
      }
      if (depth < 2 && is_dir) queue.emplace_back(entry.path(), depth + 1);
    }
  }
  return found;
}

bool ProjectTypeScriptProbe::binary_resolves(std::string_view command) const {
  if (inner_.binary_resolves(command)) return true;
  return command == "typescript-language-server" && project_tsc_ && inner_.binary_resolves(project_tsc_->string());
}

std::optional<std::uint64_t> project_typescript_major(const fs::path& project_dir) {
  std::ifstream in(project_dir / "node_modules/typescript/package.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* version = doc.as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  std::string_view v = version->as_string();
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t major = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    major = major * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return major;
}

std::optional<fs::path> project_typescript_compiler(const fs::path& project_dir, const fs::path& file,
                                                   const lsp::CatalogProbe& probe,
                                                   const lsp::ServerOverrides& overrides) {
  const fs::path tsc = project_dir / "node_modules/.bin/tsc";
  const auto parts = lsp::file_name_parts(file);
  const auto* ts_override = lsp::override_for(overrides, "typescript-language-server");
  const bool rule = (parts.extension == "ts" || parts.extension == "tsx") &&
                    !(ts_override && (ts_override->command || ts_override->args)) &&
                    project_typescript_major(project_dir).value_or(0) >= 7 && probe.binary_resolves(tsc.string());
  if (!rule) return std::nullopt;
  return tsc;
}

std::expected<lsp::RoutedServer, lsp::LspError> route_file_for_project(const fs::path& project_dir,
                                                                       const fs::path& root, const fs::path& file,
                                                                       std::string_view op,
                                                                       const lsp::CatalogProbe& probe,
                                                                       const lsp::ServerOverrides& overrides) {
  const std::optional<fs::path> tsc = project_typescript_compiler(project_dir, file, probe, overrides);
  const ProjectTypeScriptProbe wrapped(probe, tsc);
  auto routed = lsp::route_file(root, file, op, wrapped, overrides);
  if (tsc && routed && routed->selection.id == "typescript-language-server") {
    routed->launch_command = tsc->string();
    routed->selection.args = {"--lsp", "--stdio"};
  }
  return routed;
}

lsp::ServerOverrides lsp_server_overrides(const config::LspConfig* section) {
  if (section == nullptr) return {};
  return section->servers;
}

}  // namespace ow::daemon::lsp_runtime
