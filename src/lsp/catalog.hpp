// The language servers the system can start: a built-in table of 48 servers combined with the
// `daemon.lsp.servers` entries of the configuration, routing of a file to one server and its
// workspace root, and which servers could serve a project. Facts about the machine come only
// through a CatalogProbe, so everything here is plain logic.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/daemon.hpp"
#include "lsp/error.hpp"

namespace ow::lsp {

struct BuiltinServer {
  std::string id;
  std::optional<std::string> language_id;
  std::string command;
  std::vector<std::string> command_aliases;
  std::vector<std::string> args;
  std::vector<std::string> file_types;
  std::vector<std::string> root_markers;
  std::vector<std::pair<std::string, std::string>> settings;
  std::optional<std::string> init_options;   // JSON text
  std::uint8_t weight = 0;
  bool linter = false;
  bool default_disabled = false;
};

using ServerOverrides = std::map<std::string, config::LspServerOverride>;

// The built-in table in stored order (by id).
const std::vector<BuiltinServer>& builtin_servers();
// Every built-in, by weight descending, then id ascending: the order of every enumeration.
const std::vector<const BuiltinServer*>& weight_ordered();
const BuiltinServer* find_builtin(std::string_view id);
bool is_builtin_id(std::string_view name);

struct CatalogSelection {
  std::string id;
  std::string command;
  std::vector<std::string> command_aliases;
  std::vector<std::string> args;
  std::vector<std::string> file_types;
  std::vector<std::string> root_markers;
  std::vector<std::pair<std::string, std::string>> settings_pairs;
  std::vector<std::pair<std::string, boost::json::value>> settings_typed;
  std::optional<std::string> language_id;
  std::optional<boost::json::value> init_options;
  bool is_linter = false;
  std::uint8_t weight = 0;
  friend bool operator==(const CatalogSelection&, const CatalogSelection&) = default;
};

using SettingsMap = std::map<std::string, boost::json::value>;

CatalogSelection merge_server_override(const BuiltinServer& builtin, const config::LspServerOverride* override_entry);
CatalogSelection custom_selection(std::string_view name, const config::LspServerOverride& entry);
std::vector<std::string> command_aliases_for_override(const BuiltinServer& builtin,
                                                      const config::LspServerOverride* override_entry);
std::vector<std::pair<std::string, std::string>> settings_pairs(const std::optional<SettingsMap>& settings);
std::vector<std::pair<std::string, boost::json::value>> settings_typed(const std::optional<SettingsMap>& settings);
std::optional<boost::json::value> parsed_init_options(const std::optional<std::string>& text);
bool builtin_disabled(const BuiltinServer& builtin, const config::LspServerOverride* override_entry);
bool custom_disabled(const config::LspServerOverride& entry);
// The override of `id`, or null.
const config::LspServerOverride* override_for(const ServerOverrides& overrides, std::string_view id);

// Every server configured on, built-ins first (weight order), then custom ones by name.
std::vector<CatalogSelection> effective_catalog_selections(const ServerOverrides& overrides);

// ---- Routing ----

class CatalogProbe {
 public:
  virtual ~CatalogProbe() = default;
  virtual bool binary_resolves(std::string_view command) const = 0;
  virtual bool root_marker_exists(const std::filesystem::path& dir, std::string_view marker) const = 0;
  virtual std::optional<std::filesystem::path> resolve_root_marker(const std::filesystem::path& workspace_root,
                                                                   const std::filesystem::path& file,
                                                                   std::string_view marker) const = 0;
  // Marker -> project-relative directory of its first occurrence ("." for the root).
  virtual std::map<std::string, std::string> root_markers_in_subtree(const std::filesystem::path& project_root,
                                                                     const std::vector<std::string>& markers) const = 0;
  virtual std::optional<std::string> root_marker_in_subtree(const std::filesystem::path& project_root,
                                                            std::string_view marker) const {
    if (root_marker_exists(project_root, marker)) return std::string(".");
    return std::nullopt;
  }
};

using CommandResolver = std::function<bool(std::string_view)>;
using PathExists = std::function<bool(const std::filesystem::path&)>;

// The file name (last component) and its extension, as routing reads them.
struct FileNameParts {
  std::string name;
  std::optional<std::string> extension;
};
FileNameParts file_name_parts(const std::filesystem::path& file);
// ".rs", or the whole file name when it has no extension.
std::string file_label(const std::filesystem::path& file);

bool match_selection(const CatalogSelection& selection, std::string_view file_name,
                     const std::optional<std::string>& extension);
std::optional<std::string> resolve_launch_command(const CatalogSelection& selection, const CommandResolver& resolves);
std::optional<std::string> resolve_launch_command(const CatalogSelection& selection, const CatalogProbe& probe);
// The directory holding `marker` on the file's ancestor chain, never above the workspace root.
// `exists` defaults to the file system, links followed.
std::optional<std::filesystem::path> resolve_marker_through_file_chain(const std::filesystem::path& workspace_root,
                                                                       const std::filesystem::path& file,
                                                                       std::string_view marker,
                                                                       const PathExists& exists = {});
std::optional<std::filesystem::path> selection_resolve_root_marker(const CatalogSelection& selection,
                                                                   const std::filesystem::path& workspace_root,
                                                                   const std::filesystem::path& file,
                                                                   const CatalogProbe& probe);
bool candidate_root_resolves(const CatalogSelection& selection, const std::filesystem::path& workspace_root,
                             const std::filesystem::path& file, const CatalogProbe& probe);

enum class CandidateFailureKind : std::uint8_t { command_missing, root_marker_missing };

struct CandidateFailure {
  std::string server_id;
  std::string command;
  std::vector<std::string> command_aliases;
  std::vector<std::string> root_markers;
  CandidateFailureKind kind = CandidateFailureKind::command_missing;
  std::string describe() const;
  bool names_missing_command() const { return kind == CandidateFailureKind::command_missing && !command.empty(); }
  friend bool operator==(const CandidateFailure&, const CandidateFailure&) = default;
};

struct ResolvedCandidate {
  std::filesystem::path root;
  std::string launch_command;
};
std::expected<ResolvedCandidate, CandidateFailureKind> selection_resolve_outcome(
    const CatalogSelection& selection, const std::filesystem::path& workspace_root, const std::filesystem::path& file,
    const CatalogProbe& probe);

struct RoutedServer {
  CatalogSelection selection;
  std::filesystem::path root;
  std::string launch_command;
};

std::expected<RoutedServer, LspError> route_file(const std::filesystem::path& workspace_root,
                                                 const std::filesystem::path& file, std::string_view operation,
                                                 const CatalogProbe& probe, const ServerOverrides& overrides);
std::vector<CatalogSelection> matched_candidates(std::string_view file_name, const std::optional<std::string>& extension,
                                                 const ServerOverrides& overrides);
std::vector<CatalogSelection> detect_servers(const std::filesystem::path& project_root, const CatalogProbe& probe,
                                             const ServerOverrides& overrides);

// ---- Availability ----

struct CatalogAvailability {
  CatalogSelection selection;
  std::vector<std::string> marker_dirs;   // distinct, in the order of the server's markers
  bool available = false;
  bool root_marker_resolves() const { return !marker_dirs.empty(); }
};

std::vector<CatalogAvailability> probe_catalog_availability(const std::filesystem::path& project_root,
                                                            const CatalogProbe& probe,
                                                            const ServerOverrides& overrides);
// One entry per input entry: the id of the strongest server that covers this one's file types
// in every directory where its markers were found.
std::vector<std::optional<std::string>> superseded_by(const std::vector<CatalogAvailability>& entries);

}  // namespace ow::lsp
