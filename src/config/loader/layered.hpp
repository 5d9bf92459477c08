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
#include "config/loader/environment.hpp"
#include "config/loader/merge.hpp"
#include "config/loader/substitution.hpp"

namespace ow::config {

struct LayeredDocuments {
  std::filesystem::path source_path;                 // the highest layer's file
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
