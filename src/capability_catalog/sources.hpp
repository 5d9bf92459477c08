// Definition sources as the configuration's `facets` map writes them: a shipped reference
// ("ostrawind://..."), answered by the program's own resolver, or a path relative to the
// project root, read through the caller's reader. Absolute paths are refused. Also the table of
// the facets that ship with the program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ow::capability_catalog {

inline constexpr std::string_view kShippedSourceScheme = "ostrawind://";

struct ResolvedDefinitionSource {
  std::string body;
  std::optional<std::filesystem::path> path;   // only when the body was read from a file
  friend bool operator==(const ResolvedDefinitionSource&, const ResolvedDefinitionSource&) = default;
};

// The body of a shipped source, or nothing for a source the program does not ship.
using ShippedSourceResolver = std::function<std::optional<std::string>(std::string_view source)>;

// Reads `relative` beneath `root` as text, or gives the reason it could not. The daemon's reader
// stays inside the project: a path or a link that leaves it is a reason too.
using ProjectFileReader =
    std::function<std::expected<std::string, std::string>(const std::filesystem::path& root, std::string_view relative)>;

struct PromptSourceError {
  enum class Kind { UnknownShippedSource, AbsoluteSourcePath, UnreadableSource };
  Kind kind = Kind::UnknownShippedSource;
  std::string source;
  std::string cause;   // UnreadableSource
  std::string display() const;
  friend bool operator==(const PromptSourceError&, const PromptSourceError&) = default;
};

inline constexpr std::string_view kNoFileAccessCause = "shipped resource file access is unavailable";

// A relative source is read with `reader` and its path is the root joined with the source as
// written; the body is the reader's text.
std::expected<ResolvedDefinitionSource, PromptSourceError> resolve_definition_source_with(
    std::string_view source, const std::filesystem::path& project_root, const ShippedSourceResolver& resolver,
    const ProjectFileReader& reader);
// Without file access every relative source is UnreadableSource (kNoFileAccessCause).
std::expected<ResolvedDefinitionSource, PromptSourceError> resolve_definition_source_with(
    std::string_view source, const std::filesystem::path& project_root, const ShippedSourceResolver& resolver);

// A facet that ships with the program; its label names the source in messages.
struct ShippedFacet {
  std::string_view name;
  std::string_view source;
  std::string_view label;
  friend bool operator==(const ShippedFacet&, const ShippedFacet&) = default;
};

// plan, execute, orchestrate, in that order.
std::span<const ShippedFacet> shipped_facets();

}  // namespace ow::capability_catalog
