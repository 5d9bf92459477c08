// The shipped facets and the global facet files, each loaded on its own so that one bad file
// does not hide the others. No origin is set and no local reference is expanded: the editor
// shows definitions as written, with the file beside them.
#include <algorithm>
#include <set>

#include "base/utf8.hpp"
#include "base/errno_text.hpp"
#include "capability_catalog/discovery.hpp"
#include "config/effective_config.hpp"
#include "daemon/facet_registry/definition_file.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::facet_registry {

namespace fs = std::filesystem;
namespace cc = capability_catalog;

namespace {

using base::os_error_text;

// The directory's `.md` paths in order, or the listing's failure.
std::expected<std::vector<fs::path>, std::error_code> facet_files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") out.push_back(it->path());
  if (ec) return std::unexpected(ec);
  std::ranges::sort(out);
  return out;
}

// One global file: its definition, or the message of what stopped it.
std::expected<FacetDefinition, std::string> inspect_global_file(const fs::path& path) {
  const std::string path_text = base::utf8_lossy(path.native());
  auto text = cc::read_text_file(path);
  if (!text) return std::unexpected(FacetRegistryError::io(path_text, std::move(text.error())).display());
  auto definition = parse_facet_definition(*text, path_text);
  if (!definition) return std::unexpected(definition.error().display());
  const std::string stem = base::utf8_lossy(path.stem().native());
  if (definition->name != stem)
    return std::unexpected(FacetRegistryError::name_mismatch(path_text, definition->name, stem).display());
  return std::move(*definition);
}

}  // namespace

FacetInspectionReport FacetRegistry::inspect_builtins_and_global(const std::optional<fs::path>& global_facets_dir,
                                                                 const config::EffectiveConfig& config) {
  const ShippedSourceReader read_shipped = [](std::string_view source) -> std::expected<std::string, std::string> {
    auto text = vfs::read_uri(source);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
  };
  return inspect_builtins_and_global_with(global_facets_dir, config, read_shipped);
}

FacetInspectionReport FacetRegistry::inspect_builtins_and_global_with(const std::optional<fs::path>& global_facets_dir,
                                                                      const config::EffectiveConfig& config,
                                                                      const ShippedSourceReader& read_shipped) {
  FacetInspectionReport report;
  const cc::FacetCatalogMetadata metadata = cc::FacetCatalogMetadata::from_config(config);
  static const std::set<std::string> kNoToolNames;
  std::set<std::string> builtin_names;
  for (const cc::ShippedFacet& shipped : cc::shipped_facets()) {
    // An unreadable source reads as empty text, so it is reported as the file it would be.
    auto text = read_shipped(shipped.source);
    auto definition = parse_facet_definition(text ? *text : std::string(), shipped.label);
    if (!definition) {
      report.errors.push_back({std::string(shipped.label), definition.error().display()});
      continue;
    }
    apply_synthetic_appends(*definition, metadata, kNoToolNames, kNoToolNames);
    builtin_names.insert(definition->name);
    report.built_in.push_back({std::move(*definition), std::nullopt, FacetInspectionKind::built_in});
  }

  std::error_code ec;
  if (global_facets_dir && fs::exists(*global_facets_dir, ec)) {
    const std::string dir_text = base::utf8_lossy(global_facets_dir->native());
    auto files = facet_files_in(*global_facets_dir);
    if (!files) {
      report.errors.push_back({dir_text, FacetRegistryError::io(dir_text, os_error_text(files.error())).display()});
    } else {
      std::set<std::string> replaced;
      for (const fs::path& path : *files) {
        auto definition = inspect_global_file(path);
        if (!definition) {
          report.errors.push_back({base::utf8_lossy(path.native()), std::move(definition.error())});
          continue;
        }
        apply_synthetic_appends(*definition, metadata, kNoToolNames, kNoToolNames);
        const bool overrides = builtin_names.contains(definition->name);
        if (overrides) replaced.insert(definition->name);
        report.user.push_back({std::move(*definition), base::utf8_lossy(path.native()),
                               overrides ? FacetInspectionKind::user_override : FacetInspectionKind::user});
      }
      std::erase_if(report.built_in, [&](const FacetInspection& f) { return replaced.contains(f.definition.name); });
    }
  }
  std::ranges::stable_sort(report.user, {}, [](const FacetInspection& f) { return f.definition.name; });
  return report;
}

}  // namespace ow::daemon::facet_registry
