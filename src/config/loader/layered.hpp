// Reading both configuration layers (the user's global layer and the project's) into one
// merged document, and the authored entry points built on it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/authored_config.hpp"
#include "config/document/document_value.hpp"
#include "config/error.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/merge.hpp"
#include "config/loader/substitution.hpp"

namespace ow::config {

struct LayeredDocuments {
  std::filesystem::path source_path;                 // the highest layer's file
  std::optional<std::filesystem::path> global_file;  // each layer's file, when it has one
  std::optional<std::filesystem::path> project_file;
  std::vector<SubstitutionWarning> env_warnings;     // lenient loads: those that survived the merge, global layer's first
  std::vector<QuarantineWarning> negation_warnings;  // lenient loads: negations left unapplied
  std::vector<ConfigDiagnostic> diagnostics;         // the layer migrations', global layer's first
  DocumentValue document;                            // the merged tree
  std::vector<std::string> flagged_group_names;      // legacy tier roots that survived the layering
  bool command_substitution = false;                 // commands were allowed for the global layer
  ProvenanceTable provenance;                        // where every value of `document` came from
};

// `global` and `project` are locations (a directory or a file). Without a global location,
// `fallback` uses user_config_dir(). Lenient substitution keeps unset variables as ${NAME}.
std::expected<LayeredDocuments, Error> load_layered_documents(const std::optional<std::filesystem::path>& global,
                                                             const std::optional<std::filesystem::path>& project,
                                                             bool fallback, bool lenient,
                                                             const LoadEffects& effects = LoadEffects::production());

// One file as written: no discovery, no substitution, no layering.
std::expected<AuthoredConfig, Error> load_authored_from_file(const std::filesystem::path& file);

// Where the values of a merged tree came from, for an error about one of them: each layer's
// file, the provenance table and the tree (whose values keep their lines).
struct ValuePlaces {
  std::optional<std::filesystem::path> global_file;
  std::optional<std::filesystem::path> project_file;
  ProvenanceTable provenance;
  DocumentValue document;
  // "in {file} at {pointer in that file}, line {n}" for the merged tree's `pointer` (a value
  // the table does not know is placed by the nearest one above it); empty when none is known.
  // `line` replaces the tree's when given.
  std::string describe(std::string_view pointer, std::optional<std::uint32_t> line = std::nullopt) const;
  // The place of a diagnostic's dotted key path ("mcp_servers.a.default_timeout_seconds",
  // "daemon.system_reminders.disabled[2]"), read against the tree so that keys holding dots
  // are found whole; a path that leaves the tree is placed at the deepest value it reached.
  std::string describe_dotted(std::string_view dotted) const;
  // The same place as the file and "at {pointer in that file}, line {n}".
  std::optional<std::pair<std::filesystem::path, std::string>> locate(std::string_view pointer,
                                                                      std::optional<std::uint32_t> line = std::nullopt) const;
};
ValuePlaces value_places(const LayeredDocuments& layered);

// The typed read's failure as an error: placed in the file of the value it stopped at when
// that is known, else as a failure after the merge.
Error read_failure(const ValuePlaces& places, std::string message, const std::optional<ReadFailurePlace>& failed_at);

std::expected<AuthoredConfig, Error> load_authored_from_files(const std::optional<std::filesystem::path>& global,
                                                             const std::optional<std::filesystem::path>& project,
                                                             const LoadEffects& effects = LoadEffects::production());
std::expected<AuthoredConfig, Error> load_authored_from_explicit_files(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());
// With the command-substitution switch of the global layer.
std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_layers_with_gate(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());
std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_explicit_files_with_gate(
    const std::optional<std::filesystem::path>& global, const std::optional<std::filesystem::path>& project,
    const LoadEffects& effects = LoadEffects::production());

// Logs each diagnostic as a "config warning" with its path and message.
void log_config_warnings(const std::vector<ConfigDiagnostic>& diagnostics);

}  // namespace ow::config
