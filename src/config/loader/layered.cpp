#include "config/loader/layered.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "config/loader/convert.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/migration.hpp"
#include "config/loader/restrictions.hpp"

namespace ow::config {

namespace fs = std::filesystem;

namespace {

struct Layer {
  fs::path path;
  DocumentValue raw;        // as read: the project restrictions look at this
  MigratedLayer migrated;
  std::vector<SubstitutionWarning> warnings;
};

Error parse_error(const fs::path& path, const LayerMigrationError& e) { return Error{error::Parse{path, e.display()}}; }

// Reads and migrates the layer at `location`; none when it has no configuration file.
std::expected<std::optional<Layer>, Error> read_layer(const fs::path& location) {
  auto found = read_discovered_document(location);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<Layer>{};
  Layer layer{(*found)->path, std::move((*found)->document), {}, {}};
  return std::optional(std::move(layer));
}

std::expected<void, Error> migrate(Layer& layer) {
  auto migrated = migrate_layer(layer.raw, layer.path);
  if (!migrated) return std::unexpected(parse_error(layer.path, migrated.error()));
  layer.migrated = std::move(*migrated);
  return {};
}

std::expected<void, Error> substitute(Layer& layer, bool commands_allowed, bool lenient, const LoadEffects& effects) {
  auto out = substitute_document(layer.migrated.document, layer.path.string(), commands_allowed, lenient, effects);
  if (!out) return std::unexpected(std::move(out.error()));
  layer.migrated.document = std::move(out->tree);
  layer.warnings = std::move(out->warnings);
  return {};
}

// The switch is read from the global document before substitution: only a real boolean counts.
bool command_substitution_switch(const DocumentValue& global) {
  const DocumentValue* v = global.find("config_command_substitution");
  if (!v) return false;
  if (v->is_bool()) return v->as_bool();
  OW_LOG_WARN(kLoaderLogTarget, "config_command_substitution is not a boolean; defaulting to off",
              {"key", "config_command_substitution"});
  return false;
}

const DocumentValue* groups_of(const Layer& layer) {
  const DocumentValue* g = layer.migrated.document.find("modelgroups");
  return g && g->is_object() ? g : nullptr;
}

// A group the global layer defines replaces a project group of the same name whole; the
// project adds new names. The per-layer objects decide, not the member-wise merged one.
void install_group_winners(MergedDocument& merged, const Layer& global, const Layer& project) {
  const DocumentValue* theirs = groups_of(project);
  const DocumentValue* ours = groups_of(global);
  if (!theirs && !ours) return;
  DocumentValue winners = DocumentValue::object();
  std::vector<std::pair<ConfigLayer, std::string>> origin;   // per winner: layer and source pointer
  auto put = [&](const DocumentValue& groups, ConfigLayer layer) {
    for (const auto& m : groups.members()) {
      const std::string from = "/modelgroups/" + escape_pointer_token(m.key);
      auto it = std::find_if(winners.members().begin(), winners.members().end(),
                             [&](const DocumentMember& w) { return w.key == m.key; });
      if (it == winners.members().end()) {
        winners.members().push_back(m);
        origin.emplace_back(layer, from);
      } else {
        it->value = m.value;
        origin[static_cast<std::size_t>(it - winners.members().begin())] = {layer, from};
      }
    }
  };
  if (theirs) put(*theirs, ConfigLayer::project);
  if (ours) put(*ours, ConfigLayer::global);
  merged.document.set("modelgroups", winners);

  auto& table = merged.provenance;
  auto first = std::find_if(table.begin(), table.end(), [](const ValueOrigin& o) {
    return o.pointer == "/modelgroups" || o.pointer.starts_with("/modelgroups/");
  });
  const std::size_t at = static_cast<std::size_t>(first - table.begin());
  std::erase_if(table, [](const ValueOrigin& o) {
    return o.pointer == "/modelgroups" || o.pointer.starts_with("/modelgroups/");
  });
  ProvenanceTable fresh{{"/modelgroups", theirs ? ConfigLayer::project : ConfigLayer::global, "/modelgroups"}};
  for (std::size_t i = 0; i < winners.members().size(); ++i) {
    const DocumentMember& w = winners.members()[i];
    auto more = layer_provenance(w.value, origin[i].first, "/modelgroups/" + escape_pointer_token(w.key), origin[i].second);
    fresh.insert(fresh.end(), more.begin(), more.end());
  }
  table.insert(table.begin() + static_cast<std::ptrdiff_t>(std::min(at, table.size())), fresh.begin(), fresh.end());
}

// A legacy tier root stays flagged only when the layer whose group value wins flags it.
std::vector<std::string> surviving_flags(const Layer& global, const Layer& project) {
  std::vector<std::string> all = global.migrated.legacy_tier_roots;
  all.insert(all.end(), project.migrated.legacy_tier_roots.begin(), project.migrated.legacy_tier_roots.end());
  std::ranges::sort(all);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<std::string> out;
  for (const auto& name : all) {
    const Layer* decider = nullptr;
    if (const DocumentValue* g = groups_of(global); g && g->contains(name)) {
      decider = &global;
    } else if (const DocumentValue* p = groups_of(project); p && p->contains(name)) {
      decider = &project;
    }
    if (!decider) continue;
    const auto& flags = decider->migrated.legacy_tier_roots;
    if (std::ranges::find(flags, name) != flags.end()) out.push_back(name);
  }
  return out;
}

std::vector<QuarantineWarning> negation_warnings(const std::vector<SkippedNegation>& skipped,
                                                 const std::vector<SubstitutionWarning>& project_warnings) {
  std::vector<QuarantineWarning> out;
  for (const SkippedNegation& n : skipped) {
    auto w = std::ranges::find_if(project_warnings, [&](const SubstitutionWarning& x) { return x.pointer == n.pointer; });
    std::string message = "unresolved env reference in array negation operand \"";
    message.append(n.operand).append("\"; the removal cannot be determined, inherited entries are preserved");
    out.push_back({w->path, w->variable, w->pointer, std::move(message), std::nullopt});
  }
  return out;
}

std::expected<AuthoredConfig, Error> to_authored(LayeredDocuments layered) {
  log_config_warnings(layered.diagnostics);
  auto authored = authored_from_value(std::move(layered.document), layered.source_path, layered.flagged_group_names);
  if (!authored) return std::unexpected(Error{error::Parse{std::nullopt, authored.error()}});
  return std::move(*authored);
}

}  // namespace

void log_config_warnings(const std::vector<ConfigDiagnostic>& diagnostics) {
  for (const auto& d : diagnostics)
    OW_LOG_WARN(kLoaderLogTarget, "config warning", {"path", d.path}, {"message", d.message});
}

std::expected<LayeredDocuments, Error> load_layered_documents(const std::optional<fs::path>& global_location,
                                                             const std::optional<fs::path>& project_location,
                                                             bool fallback, bool lenient, const LoadEffects& effects) {
  LayeredDocuments out;
  std::optional<fs::path> global_at = global_location;
  if (!global_at && fallback) global_at = user_config_dir(effects.env());

  std::optional<Layer> global;
  if (global_at) {
    auto read = read_layer(*global_at);
    if (!read) return std::unexpected(std::move(read.error()));
    global = std::move(*read);
  }
  if (global) {
    if (auto r = reject_legacy_models_array(global->raw, global->path.string()); !r) return std::unexpected(r.error());
    if (auto r = migrate(*global); !r) return std::unexpected(r.error());
    out.diagnostics = global->migrated.warnings;
  }

  std::optional<Layer> project;
  if (project_location) {
    auto read = read_layer(*project_location);
    if (!read) return std::unexpected(std::move(read.error()));
    project = std::move(*read);
  }
  if (project) {
    if (auto r = check_project_layer(project->raw, project->path, global ? &global->raw : nullptr); !r)
      return std::unexpected(r.error());
    if (auto r = migrate(*project); !r) return std::unexpected(r.error());
    out.diagnostics.insert(out.diagnostics.end(), project->migrated.warnings.begin(), project->migrated.warnings.end());
  }

  out.command_substitution = global && command_substitution_switch(global->migrated.document);
  if (global)
    if (auto r = substitute(*global, out.command_substitution, lenient, effects); !r) return std::unexpected(r.error());
  if (project)
    if (auto r = substitute(*project, false, lenient, effects); !r) return std::unexpected(r.error());

  if (!global && !project) return std::unexpected(Error{error::NoConfigFound{}});
  if (global && project) {
    out.source_path = project->path;
    auto merged = merge_layers(global->migrated.document, project->migrated.document, project->path, project->warnings);
    if (!merged) return std::unexpected(std::move(merged.error()));
    install_group_winners(*merged, *global, *project);
    out.document = std::move(merged->document);
    out.provenance = std::move(merged->provenance);
    out.env_warnings = surviving_warnings(out.provenance, global->warnings, project->warnings);
    out.negation_warnings = negation_warnings(merged->skipped_negations, project->warnings);
    out.flagged_group_names = surviving_flags(*global, *project);
  } else {
    Layer& only = global ? *global : *project;
    out.source_path = only.path;
    out.document = std::move(only.migrated.document);
    out.provenance = layer_provenance(out.document, global ? ConfigLayer::global : ConfigLayer::project);
    out.env_warnings = std::move(only.warnings);
    out.flagged_group_names = only.migrated.legacy_tier_roots;
  }
  if (auto r = reject_legacy_models_array(out.document, out.source_path.string()); !r) return std::unexpected(r.error());
  return out;
}

std::expected<AuthoredConfig, Error> load_authored_from_file(const fs::path& file) {
  auto text = read_config_text(file);
  if (!text) return std::unexpected(std::move(text.error()));
  if (base::trim_unicode_whitespace(*text).empty()) return AuthoredConfig{};
  auto doc = parse_config_document(file, *text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (doc->is_null()) return AuthoredConfig{};
  auto migrated = migrate_layer(std::move(*doc), file);
  if (!migrated) return std::unexpected(parse_error(file, migrated.error()));
  auto authored = authored_from_value(std::move(migrated->document), file, migrated->legacy_tier_roots);
  if (!authored) return std::unexpected(Error{error::Parse{file, authored.error()}});
  return std::move(*authored);
}

std::expected<AuthoredConfig, Error> load_authored_from_files(const std::optional<fs::path>& global,
                                                             const std::optional<fs::path>& project,
                                                             const LoadEffects& effects) {
  auto layered = load_layered_documents(global, project, true, false, effects);
  if (!layered) return std::unexpected(std::move(layered.error()));
  return to_authored(std::move(*layered));
}

std::expected<AuthoredConfig, Error> load_authored_from_explicit_files(const std::optional<fs::path>& global,
                                                                      const std::optional<fs::path>& project,
                                                                      const LoadEffects& effects) {
  auto layered = load_layered_documents(global, project, false, false, effects);
  if (!layered) return std::unexpected(std::move(layered.error()));
  return to_authored(std::move(*layered));
}

std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_layers_with_gate(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project, const LoadEffects& effects) {
  auto layered = load_layered_documents(global, project, true, false, effects);
  if (!layered) return std::unexpected(std::move(layered.error()));
  const bool gate = layered->command_substitution;
  auto authored = to_authored(std::move(*layered));
  if (!authored) return std::unexpected(std::move(authored.error()));
  return std::pair{std::move(*authored), gate};
}

std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_explicit_files_with_gate(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project, const LoadEffects& effects) {
  auto layered = load_layered_documents(global, project, false, false, effects);
  if (!layered) return std::unexpected(std::move(layered.error()));
  const bool gate = layered->command_substitution;
  auto authored = to_authored(std::move(*layered));
  if (!authored) return std::unexpected(std::move(authored.error()));
  return std::pair{std::move(*authored), gate};
}

}  // namespace ow::config
