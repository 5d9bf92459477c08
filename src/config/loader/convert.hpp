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

// Where the typed read of a document stopped: the value's JSON Pointer in the document read
// and its line in the file it came from (0 when it has none).
struct ReadFailurePlace {
  std::string pointer;
  std::uint32_t line = 0;
};

// `source_path` names the file in the unknown-key warnings (none for a tree without one);
// `flagged_group_names` are stored as the legacy tier roots. The error is the reader's text;
// `failed_at`, when given, receives the value the read stopped at when it can be found.
std::expected<AuthoredConfig, std::string> authored_from_value(
    DocumentValue document, const std::optional<std::filesystem::path>& source_path,
    const std::vector<std::string>& flagged_group_names, std::optional<ReadFailurePlace>* failed_at = nullptr);

// "at {pointer}, line {n}" (the line when there is one).
std::string pointer_place(std::string_view pointer, std::uint32_t line);

}  // namespace ow::config
