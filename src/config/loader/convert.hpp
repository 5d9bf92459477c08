// Turning a document into the typed AuthoredConfig: the version gate and the migrations of old
// versions, the refusal of dialects this build does not know, and the typed read that skips
// unknown keys with a logged warning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/authored_config.hpp"
#include "config/document/document_value.hpp"

namespace ow::config {

inline constexpr std::string_view kLoaderLogTarget = "ostrawind_config::loader";

// `source_path` names the file in the unknown-key warnings (none for a tree without one);
// `flagged_group_names` are stored as the legacy tier roots. The error is the reader's text.
std::expected<AuthoredConfig, std::string> authored_from_value(
    DocumentValue document, const std::optional<std::filesystem::path>& source_path,
    const std::vector<std::string>& flagged_group_names);

}  // namespace ow::config
