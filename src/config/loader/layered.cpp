#include "config/loader/layered.hpp"

#include <algorithm>
#include <charconv>

#include "base/log/log.hpp"
#include "base/try.hpp"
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
  auto found = OW_TRY(read_discovered_document(location));
  if (!found) return std::optional<Layer>{};
  Layer layer{found->path, std::move(found->document), {}, {}};
  return std::optional(std::move(layer));
}

std::expected<void, Error> migrate(Layer& layer) {
  auto migrated = migrate_layer(layer.raw, layer.path);
  if (!migrated) return std::unexpected(parse_error(layer.path, migrated.error()));
  layer.migrated = std::move(*migrated);
  return {};
}

std::expected<void, Error> substitute(Layer& layer, bool commands_allowed, bool lenient, const LoadEffects& effects) {
  auto out = OW_TRY(substitute_document(layer.migrated.document, layer.path.string(), commands_allowed, lenient, effects));
  layer.migrated.document = std::move(out.tree);
  layer.warnings = std::move(out.warnings);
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
  std::optional<ReadFailurePlace> failed_at;
  auto authored = authored_from_value(layered.document, layered.source_path, layered.flagged_group_names, &failed_at);
  if (!authored) return std::unexpected(read_failure(value_places(layered), authored.error(), failed_at));
  return std::move(*authored);
}

// The value at a JSON Pointer of `root`; none when a step is missing.
const DocumentValue* value_at(const DocumentValue& root, std::string_view pointer) {
  const DocumentValue* v = &root;
  while (!pointer.empty() && v) {
    pointer.remove_prefix(1);   // the "/"
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    const std::string token = unescape_pointer_token(pointer.substr(0, end));
    pointer.remove_prefix(end);
    if (v->is_object()) {
      v = v->find(token);
    } else if (v->is_array()) {
      std::size_t index = 0;
      const auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      v = ec == std::errc{} && rest == token.data() + token.size() && index < v->items().size() ? &v->items()[index]
                                                                                                : nullptr;
    } else {
      v = nullptr;
    }
  }
  return v;
}

}  // namespace

std::string ValuePlaces::describe(std::string_view pointer, std::optional<std::uint32_t> line) const {
  const auto found = locate(pointer, line);
  return found ? "in " + found->first.string() + " " + found->second : std::string();
}

std::optional<std::pair<std::filesystem::path, std::string>> ValuePlaces::locate(std::string_view pointer,
                                                                                 std::optional<std::uint32_t> line) const {
  // The nearest pointer the table knows, at or above the value; the rest is the same in both.
  std::string_view known = pointer;
  const ValueOrigin* origin = nullptr;
  while (true) {
    const auto it = std::ranges::find_if(provenance, [&](const ValueOrigin& o) { return o.pointer == known; });
    if (it != provenance.end()) {
      origin = &*it;
      break;
    }
    if (known.empty()) break;
    known = known.substr(0, known.rfind('/'));
  }
  if (!origin) return std::nullopt;
  const std::optional<std::filesystem::path>& file = origin->layer == ConfigLayer::global ? global_file : project_file;
  if (!file) return std::nullopt;
  if (!line) {
    const DocumentValue* v = value_at(document, pointer);
    line = v ? v->pos().line : 0;
  }
  return std::pair{*file, pointer_place(origin->source_pointer + std::string(pointer.substr(known.size())), *line)};
}

std::string ValuePlaces::describe_dotted(std::string_view dotted) const {
  std::string pointer;
  const DocumentValue* v = &document;
  while (!dotted.empty() && v) {
    if (dotted.front() == '[') {
      const std::size_t close = dotted.find(']');
      std::size_t index = 0;
      if (close == std::string_view::npos || !v->is_array()) break;
      const auto [end, ec] = std::from_chars(dotted.data() + 1, dotted.data() + close, index);
      if (ec != std::errc{} || end != dotted.data() + close || index >= v->items().size()) break;
      pointer += "/" + std::to_string(index);
      v = &v->items()[index];
      dotted.remove_prefix(close + 1);
    } else {
      if (!v->is_object()) break;
      // The longest key the path starts with that ends at a separator.
      const DocumentMember* best = nullptr;
      for (const DocumentMember& m : v->members()) {
        if (!dotted.starts_with(m.key)) continue;
        if (dotted.size() > m.key.size() && dotted[m.key.size()] != '.' && dotted[m.key.size()] != '[') continue;
        if (!best || m.key.size() > best->key.size()) best = &m;
      }
      if (!best) break;
      pointer += "/" + escape_pointer_token(best->key);
      v = &best->value;
      dotted.remove_prefix(best->key.size());
    }
    if (dotted.starts_with('.')) dotted.remove_prefix(1);
  }
  return pointer.empty() ? std::string() : describe(pointer);
}

ValuePlaces value_places(const LayeredDocuments& layered) {
  return ValuePlaces{layered.global_file, layered.project_file, layered.provenance, layered.document};
}

Error read_failure(const ValuePlaces& places, std::string message, const std::optional<ReadFailurePlace>& failed_at) {
  if (failed_at) {
    if (auto found = places.locate(failed_at->pointer, failed_at->line))
      return Error{error::Parse{std::move(found->first), std::move(message)}}.at(std::move(found->second));
  }
  return Error{error::Parse{std::nullopt, std::move(message)}};
}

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
    auto read = OW_TRY(read_layer(*global_at));
    global = std::move(read);
  }
  if (global) out.global_file = global->path;
  if (global) {
    OW_TRY(reject_legacy_models_array(global->raw, global->path.string()));
    OW_TRY(migrate(*global));
    out.diagnostics = global->migrated.warnings;
  }

  std::optional<Layer> project;
  if (project_location) {
    auto read = OW_TRY(read_layer(*project_location));
    project = std::move(read);
  }
  if (project) out.project_file = project->path;
  if (project) {
    OW_TRY(check_project_layer(project->raw, project->path, global ? &global->raw : nullptr));
    OW_TRY(migrate(*project));
    out.diagnostics.insert(out.diagnostics.end(), project->migrated.warnings.begin(), project->migrated.warnings.end());
  }

  out.command_substitution = global && command_substitution_switch(global->migrated.document);
  if (global)
    OW_TRY(substitute(*global, out.command_substitution, lenient, effects));
  if (project)
    OW_TRY(substitute(*project, false, lenient, effects));

  if (!global && !project) return std::unexpected(Error{error::NoConfigFound{}});
  if (global && project) {
    out.source_path = project->path;
    auto merged = OW_TRY(merge_layers(global->migrated.document, project->migrated.document, project->path, project->warnings));
    install_group_winners(merged, *global, *project);
    out.document = std::move(merged.document);
    out.provenance = std::move(merged.provenance);
    out.env_warnings = surviving_warnings(out.provenance, global->warnings, project->warnings);
    out.negation_warnings = negation_warnings(merged.skipped_negations, project->warnings);
    out.flagged_group_names = surviving_flags(*global, *project);
  } else {
    Layer& only = global ? *global : *project;
    out.source_path = only.path;
    out.document = std::move(only.migrated.document);
    out.provenance = layer_provenance(out.document, global ? ConfigLayer::global : ConfigLayer::project);
    out.env_warnings = std::move(only.warnings);
    out.flagged_group_names = only.migrated.legacy_tier_roots;
  }
  OW_TRY(reject_legacy_models_array(out.document, out.source_path.string()));
  return out;
}

std::expected<AuthoredConfig, Error> load_authored_from_file(const fs::path& file) {
  auto text = OW_TRY(read_config_text(file));
  if (base::trim_unicode_whitespace(text).empty()) return AuthoredConfig{};
  auto doc = OW_TRY(parse_config_document(file, text));
  if (doc.is_null()) return AuthoredConfig{};
  auto migrated = migrate_layer(std::move(doc), file);
  if (!migrated) return std::unexpected(parse_error(file, migrated.error()));
  auto authored = authored_from_value(std::move(migrated->document), file, migrated->legacy_tier_roots);
  if (!authored) return std::unexpected(Error{error::Parse{file, authored.error()}});
  return std::move(*authored);
}

std::expected<AuthoredConfig, Error> load_authored_from_files(const std::optional<fs::path>& global,
                                                             const std::optional<fs::path>& project,
                                                             const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, true, false, effects));
  return to_authored(std::move(layered));
}

std::expected<AuthoredConfig, Error> load_authored_from_explicit_files(const std::optional<fs::path>& global,
                                                                      const std::optional<fs::path>& project,
                                                                      const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, false, false, effects));
  return to_authored(std::move(layered));
}

std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_layers_with_gate(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project, const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, true, false, effects));
  const bool gate = layered.command_substitution;
  auto authored = OW_TRY(to_authored(std::move(layered)));
  return std::pair{std::move(authored), gate};
}

std::expected<std::pair<AuthoredConfig, bool>, Error> load_authored_from_explicit_files_with_gate(
    const std::optional<fs::path>& global, const std::optional<fs::path>& project, const LoadEffects& effects) {
  auto layered = OW_TRY(load_layered_documents(global, project, false, false, effects));
  const bool gate = layered.command_substitution;
  auto authored = OW_TRY(to_authored(std::move(layered)));
  return std::pair{std::move(authored), gate};
}

}  // namespace ow::config
