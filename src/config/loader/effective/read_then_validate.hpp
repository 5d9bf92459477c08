// The effective load in its two halves, for a caller that runs each on its own (a reload reads
// the files on one blocking task and validates on another): reading and layering the authored
// files, then expanding and checking them. The two in a row are `load_effective_from_files`.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/authored_config.hpp"
#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/layered.hpp"
#include "config/loader/merge.hpp"

namespace ow::config {

struct ReadConfigFiles {
  AuthoredConfig authored;
  ProvenanceTable provenance;
  std::vector<ConfigDiagnostic> diagnostics;   // the layer migrations'
  std::filesystem::path source_path;           // the highest layer's file
  ValuePlaces places;                          // for errors about a value
};

// `fallback` discovers the user layer when `global` is absent (false: explicit files only).
std::expected<ReadConfigFiles, Error> read_config_files(const std::optional<std::filesystem::path>& global,
                                                       const std::optional<std::filesystem::path>& project,
                                                       bool fallback,
                                                       const LoadEffects& effects = LoadEffects::production());
std::expected<EffectiveConfig, Error> validate_read_config(ReadConfigFiles read,
                                                           const LoadEffects& effects = LoadEffects::production());

}  // namespace ow::config
