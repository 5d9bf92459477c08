// What a project layer may not set. A project configuration travels with a repository the user
// may not have written, so the user's data, updates, telemetry, plugin trust, discovery, status
// line, costly daemon behaviour, safety strategy and provider endpoints stay the user's.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "config/document/document_value.hpp"
#include "config/error.hpp"

namespace ow::config {

// `models` written as a list (the legacy shape), in any layer or in the merged tree.
std::expected<void, Error> reject_legacy_models_array(const DocumentValue& document, std::string_view source);

// The checks on the raw project tree, in order; the first finding is the error. `global` is
// the global layer's raw tree when one exists. A key counts as set whatever its value, null
// included.
std::expected<void, Error> check_project_layer(const DocumentValue& project, const std::filesystem::path& project_file,
                                               const DocumentValue* global);

}  // namespace ow::config
