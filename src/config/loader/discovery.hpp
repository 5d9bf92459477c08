// Finding the configuration file of a location and reading one document by its extension.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/document/document_value.hpp"
#include "config/error.hpp"

namespace ow::config {

// A regular file is used as it is; a directory is searched for config.json, .json5, .toml,
// .yaml, .yml, of which at most one may exist. A location that does not exist has no file.
std::expected<std::optional<std::filesystem::path>, Error> discover_in(const std::filesystem::path& location);

// `base` + ".yml" or + ".yaml" in the location's directory (a file location: the file's own
// directory); both present is ExtensionCollision.
std::expected<std::optional<std::filesystem::path>, Error> discover_named_yaml(const std::filesystem::path& location,
                                                                             std::string_view base);

// The reader is chosen by the file's extension; failures are Parse with the path.
std::expected<DocumentValue, Error> parse_config_document(const std::filesystem::path& path, std::string_view text);
std::expected<DocumentValue, Error> read_config_document(const std::filesystem::path& path);

struct DiscoveredDocument {
  std::filesystem::path path;
  DocumentValue document;
};
std::expected<std::optional<DiscoveredDocument>, Error> read_discovered_document(const std::filesystem::path& location);

// The file's text; Io when it cannot be read or is not UTF-8.
std::expected<std::string, Error> read_config_text(const std::filesystem::path& path);

}  // namespace ow::config
