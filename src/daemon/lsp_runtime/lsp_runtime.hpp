// What the catalog asks of the machine, answered from the file system and the environment,
// and the routing rule of projects that bring their own TypeScript 7 compiler. Nothing is
// cached: PATH is read and the files probed at every call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/daemon.hpp"
#include "lsp/catalog.hpp"
#include "lsp/error.hpp"

namespace ow::daemon::lsp_runtime {

class DaemonCatalogProbe : public lsp::CatalogProbe {
 public:
  bool binary_resolves(std::string_view command) const override;
  bool root_marker_exists(const std::filesystem::path& dir, std::string_view marker) const override;
  std::optional<std::filesystem::path> resolve_root_marker(const std::filesystem::path& workspace_root,
                                                           const std::filesystem::path& file,
                                                           std::string_view marker) const override;
  std::map<std::string, std::string> root_markers_in_subtree(const std::filesystem::path& project_root,
                                                             const std::vector<std::string>& markers) const override;
};

// The directories of PATH as it is now (none when it is unset).
std::vector<std::filesystem::path> path_directories();
// A regular file (links followed) with any execute bit.
bool is_executable_file(const std::filesystem::path& path);
// The file `command` starts: itself when it has a directory part (relative to the working
// directory), else the first passing entry of `directories`.
std::optional<std::filesystem::path> resolve_binary_in(std::string_view command,
                                                       const std::vector<std::filesystem::path>& directories);
bool binary_resolves_in(std::string_view command, const std::vector<std::filesystem::path>& directories);
std::map<std::string, std::string> root_markers_in_subtree(const std::filesystem::path& project_root,
                                                           const std::vector<std::string>& markers);

// Forwards to `inner`, except that "typescript-language-server" also resolves through the
// project's own tsc when one is given.
class ProjectTypeScriptProbe : public lsp::CatalogProbe {
 public:
  ProjectTypeScriptProbe(const lsp::CatalogProbe& inner, std::optional<std::filesystem::path> project_tsc)
      : inner_(inner), project_tsc_(std::move(project_tsc)) {}
  bool binary_resolves(std::string_view command) const override;
  bool root_marker_exists(const std::filesystem::path& dir, std::string_view marker) const override {
    return inner_.root_marker_exists(dir, marker);
  }
  std::optional<std::filesystem::path> resolve_root_marker(const std::filesystem::path& workspace_root,
                                                           const std::filesystem::path& file,
                                                           std::string_view marker) const override {
    return inner_.resolve_root_marker(workspace_root, file, marker);
  }
  std::map<std::string, std::string> root_markers_in_subtree(const std::filesystem::path& project_root,
                                                             const std::vector<std::string>& markers) const override {
    return inner_.root_markers_in_subtree(project_root, markers);
  }
  std::optional<std::string> root_marker_in_subtree(const std::filesystem::path& project_root,
                                                    std::string_view marker) const override {
    return inner_.root_marker_in_subtree(project_root, marker);
  }

 private:
  const lsp::CatalogProbe& inner_;
  std::optional<std::filesystem::path> project_tsc_;
};

// The major version of `node_modules/typescript` in the project, when it reads as a number.
std::optional<std::uint64_t> project_typescript_major(const std::filesystem::path& project_dir);

// The project's own TypeScript 7 compiler when it serves `file` in place of
// "typescript-language-server": a .ts or .tsx file, no command or args overriding that server,
// and node_modules/.bin/tsc of version 7 or later that resolves.
std::optional<std::filesystem::path> project_typescript_compiler(const std::filesystem::path& project_dir,
                                                                const std::filesystem::path& file,
                                                                const lsp::CatalogProbe& probe,
                                                                const lsp::ServerOverrides& overrides);

std::expected<lsp::RoutedServer, lsp::LspError> route_file_for_project(const std::filesystem::path& project_dir,
                                                                       const std::filesystem::path& workspace_root,
                                                                       const std::filesystem::path& file,
                                                                       std::string_view operation,
                                                                       const lsp::CatalogProbe& probe,
                                                                       const lsp::ServerOverrides& overrides);

lsp::ServerOverrides lsp_server_overrides(const config::LspConfig* section);

}  // namespace ow::daemon::lsp_runtime
