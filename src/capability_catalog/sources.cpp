#include "capability_catalog/sources.hpp"

namespace ow::capability_catalog {

namespace {

constexpr ShippedFacet kShippedFacets[] = {
    {"plan", "ostrawind://facets/plan.md", "ostrawind://facets/plan.md"},
    {"execute", "ostrawind://facets/execute.md", "ostrawind://facets/execute.md"},
    {"orchestrate", "ostrawind://facets/orchestrate.md", "ostrawind://facets/orchestrate.md"},
};

using Resolved = std::expected<ResolvedDefinitionSource, PromptSourceError>;

PromptSourceError source_error(PromptSourceError::Kind kind, std::string_view source, std::string cause = {}) {
  return PromptSourceError{kind, std::string(source), std::move(cause)};
}

// The shipped and absolute forms, which need no file access; nothing for a relative source.
std::optional<Resolved> resolve_without_files(std::string_view source, const ShippedSourceResolver& resolver) {
  using Kind = PromptSourceError::Kind;
  if (source.starts_with(kShippedSourceScheme)) {
    std::optional<std::string> body = resolver ? resolver(source) : std::nullopt;
    if (!body) return Resolved(std::unexpected(source_error(Kind::UnknownShippedSource, source)));
    return Resolved(ResolvedDefinitionSource{std::move(*body), std::nullopt});
  }
  if (std::filesystem::path(source).is_absolute())
    return Resolved(std::unexpected(source_error(Kind::AbsoluteSourcePath, source)));
  return std::nullopt;
}

}  // namespace

std::string PromptSourceError::display() const {
  switch (kind) {
    case Kind::UnknownShippedSource: return "unknown shipped prompt source '" + source + "'";
    case Kind::AbsoluteSourcePath: return "absolute prompt source paths are not supported: " + source;
    case Kind::UnreadableSource: return "prompt source '" + source + "' is not readable inside the project: " + cause;
  }
  return {};
}

std::expected<ResolvedDefinitionSource, PromptSourceError> resolve_definition_source_with(
    std::string_view source, const std::filesystem::path& project_root, const ShippedSourceResolver& resolver,
    const ProjectFileReader& reader) {
  if (std::optional<Resolved> done = resolve_without_files(source, resolver)) return std::move(*done);
  if (!reader) return resolve_definition_source_with(source, project_root, resolver);
  std::expected<std::string, std::string> text = reader(project_root, source);
  if (!text)
    return std::unexpected(source_error(PromptSourceError::Kind::UnreadableSource, source, std::move(text.error())));
  return ResolvedDefinitionSource{std::move(*text), project_root / source};
}

std::expected<ResolvedDefinitionSource, PromptSourceError> resolve_definition_source_with(
    std::string_view source, const std::filesystem::path& /*project_root*/, const ShippedSourceResolver& resolver) {
  if (std::optional<Resolved> done = resolve_without_files(source, resolver)) return std::move(*done);
  return std::unexpected(
      source_error(PromptSourceError::Kind::UnreadableSource, source, std::string(kNoFileAccessCause)));
}

std::span<const ShippedFacet> shipped_facets() { return kShippedFacets; }

}  // namespace ow::capability_catalog
