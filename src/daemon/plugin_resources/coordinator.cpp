#include "daemon/plugin_resources/coordinator.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/facet_registry/definition_file.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "daemon/subagent_registry/registry.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"

namespace ow::daemon::plugin_resources {

std::shared_ptr<const PluginResourceGenerationV1> PluginResourceGenerationV1::empty() {
  auto out = std::make_shared<PluginResourceGenerationV1>();
  out->catalog = PluginResourceCatalogV1::empty_handle();
  return out;
}

namespace {

std::string debug_quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string origin_debug(const PluginResourceOrigin& o) {
  return fmt::format("PluginResourceOrigin {{ plugin_name: {}, virtual_path: {}, package_digest: {} }}",
                     debug_quoted(o.plugin_name), debug_quoted(o.virtual_path.as_str()), o.package_digest.to_hex_string());
}

}  // namespace

std::string PluginResourceApplyError::debug_string() const {
  struct Visitor {
    std::string operator()(const ReservedPluginName& e) const {
      return fmt::format("ReservedPluginName {{ plugin: {} }}", debug_quoted(e.plugin));
    }
    std::string operator()(const DuplicatePluginSnapshot& e) const {
      return fmt::format("DuplicatePluginSnapshot {{ plugin: {}, first: {}, second: {} }}", debug_quoted(e.plugin),
                         e.first.to_hex_string(), e.second.to_hex_string());
    }
    std::string operator()(const DuplicateQualifiedDefinition& e) const {
      return fmt::format("DuplicateQualifiedDefinition {{ kind: {}, qualified_name: {}, first: {}, second: {} }}",
                         debug_quoted(e.kind), debug_quoted(e.qualified_name), origin_debug(e.first), origin_debug(e.second));
    }
    std::string operator()(const DefinitionUnreadable& e) const {
      return fmt::format("DefinitionUnreadable {{ kind: {}, uri: {}, error: {} }}", debug_quoted(e.kind), debug_quoted(e.uri),
                         debug_quoted(e.error.display()));
    }
    std::string operator()(const DefinitionInvalid& e) const {
      return fmt::format("DefinitionInvalid {{ kind: {}, uri: {}, message: {} }}", debug_quoted(e.kind), debug_quoted(e.uri),
                         debug_quoted(e.message));
    }
  };
  return std::visit(Visitor{}, v);
}

std::string apply_error_reason(const PluginResourceApplyError& error) {
  using E = PluginResourceApplyError;
  if (const auto* e = std::get_if<E::ReservedPluginName>(&error.v))
    return fmt::format("reserved plugin name rejected: {}", e->plugin);
  if (const auto* e = std::get_if<E::DuplicatePluginSnapshot>(&error.v))
    return fmt::format("duplicate plugin snapshot for {}: origins {} and {}", e->plugin, e->first.to_hex_string(),
                       e->second.to_hex_string());
  if (const auto* e = std::get_if<E::DefinitionInvalid>(&error.v))
    return fmt::format("plugin {} definition {} invalid: {}", e->kind, e->uri, e->message);
  return error.debug_string();
}

struct PluginResourceCoordinator::Owned {
  template <class T>
  static std::shared_ptr<const T> or_live(std::shared_ptr<const T> base, rt::Snapshot<T>* live) {
    return base ? std::move(base) : live->load();
  }
  Owned(const PluginResourceRegistries& live, Bases bases)
      : skills(or_live(std::move(bases.skills), live.skills)),
        facets(or_live(std::move(bases.facets), live.facets)),
        subagents(or_live(std::move(bases.subagents), live.subagents)),
        config(or_live(std::move(bases.config), live.config)) {}
  rt::Snapshot<services::SkillRegistry> skills;
  rt::Snapshot<services::FacetRegistry> facets;
  rt::Snapshot<services::SubagentRegistry> subagents;
  rt::Snapshot<config::EffectiveConfig> config;
};

PluginResourceCoordinator::PluginResourceCoordinator(PluginResourceRegistries registries)
    : registries_(registries), generation_(PluginResourceGenerationV1::empty()) {}

std::unique_ptr<PluginResourceCoordinator> PluginResourceCoordinator::staging_copy_of(
    const PluginResourceCoordinator& live, Bases bases) {
  auto owned = std::make_shared<Owned>(live.registries_, std::move(bases));
  auto out = std::make_unique<PluginResourceCoordinator>(
      PluginResourceRegistries{&owned->skills, &owned->facets, &owned->subagents, &owned->config});
  out->owned_ = std::move(owned);
  out->generation_.store(live.generation());
  return out;
}

std::vector<extensions::PluginResourceSnapshot> PluginResourceCoordinator::generation_snapshots() const {
  const std::shared_ptr<const PluginResourceGenerationV1> current = generation_.load();
  std::vector<extensions::PluginResourceSnapshot> out;
  for (const std::string& plugin : current->catalog->plugins()) {
    const PluginResourceCatalogV1::Entry* entry = current->catalog->entry(plugin);
    out.push_back(extensions::PluginResourceSnapshot{plugin, entry->resources, entry->package_digest});
  }
  return out;
}

PluginResourceCoordinator::Saved PluginResourceCoordinator::save() const {
  return Saved{generation_.load(), registries_.skills->load(), registries_.facets->load(),
               registries_.subagents->load()};
}

void PluginResourceCoordinator::restore(Saved saved) {
  generation_.store(std::move(saved.generation));
  registries_.skills->store(std::move(saved.skills));
  registries_.facets->store(std::move(saved.facets));
  registries_.subagents->store(std::move(saved.subagents));
}

namespace {

using E = PluginResourceApplyError;

template <class Definition>
struct Staged {
  std::string label;
  PluginResourceOrigin origin;
  Definition definition;
};

enum class Kind { skill, facet, subagent };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::skill:
      return "skill";
    case Kind::facet:
      return "facet";
    case Kind::subagent:
      return "subagent";
  }
  return "skill";
}

// The kind and the name the path gives, or nothing for a file that is not staged.
std::optional<std::pair<Kind, std::string>> classify(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 3 && parts[0] == "skills" && !parts[1].empty() && parts[2] == "SKILL.md")
    return std::pair{Kind::skill, std::string(parts[1])};
  if (parts.size() == 2 && parts[1].size() > 3 && parts[1].ends_with(".md")) {
    const std::string stem(parts[1].substr(0, parts[1].size() - 3));
    if (parts[0] == "facets") return std::pair{Kind::facet, stem};
    if (parts[0] == "subagents") return std::pair{Kind::subagent, stem};
  }
  return std::nullopt;
}

services::DefinitionOrigin plugin_origin(const PluginResourceOrigin& origin) {
  return services::DefinitionOrigin{definition_origin_of(origin)};
}

bool is_plugin(const services::DefinitionOrigin& origin) {
  return std::holds_alternative<services::DefinitionOrigin::Plugin>(origin.v);
}

skill_registry::SkillRegistry skills_without_plugins(const std::shared_ptr<const services::SkillRegistry>& current) {
  if (const auto* concrete = dynamic_cast<const skill_registry::SkillRegistry*>(current.get()))
    return concrete->without_plugin_skills();
  skill_registry::SkillRegistry out;
  if (current) {
    for (services::SkillDefinition& skill : current->definitions())
      if (!is_plugin(skill.origin)) out = std::move(out).with_skill_replaced(std::move(skill));
  }
  return out;
}

subagent_registry::SubagentRegistry subagents_without_plugins(
    const std::shared_ptr<const services::SubagentRegistry>& current) {
  subagent_registry::SubagentRegistry out;
  if (const auto* concrete = dynamic_cast<const subagent_registry::SubagentRegistry*>(current.get())) {
    out = *concrete;
    std::erase_if(out.map(), [](const auto& entry) {
      return entry.second.origin && is_plugin(*entry.second.origin);
    });
    return out;
  }
  if (current) {
    for (services::SubagentDefinition& d : current->definitions())
      if (!d.origin || !is_plugin(*d.origin)) out.map().emplace(d.name, std::move(d));
  }
  return out;
}

}  // namespace

std::expected<PluginResourceDiff, PluginResourceApplyError> PluginResourceCoordinator::apply_snapshots_with_routes(
    std::vector<extensions::PluginResourceSnapshot> snapshots, const ModelGroups& routes) {
  const std::shared_ptr<const PluginResourceGenerationV1> previous = generation_.load();

  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const auto& a, const auto& b) { return a.plugin < b.plugin; });
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (snapshots[i].plugin == "ostrawind") return std::unexpected(E{E::ReservedPluginName{snapshots[i].plugin}});
    if (i > 0 && snapshots[i].plugin == snapshots[i - 1].plugin) {
      return std::unexpected(E{E::DuplicatePluginSnapshot{snapshots[i].plugin, snapshots[i - 1].package_digest,
                                                          snapshots[i].package_digest}});
    }
  }
  const PluginResourceCatalogHandle catalog = std::make_shared<const PluginResourceCatalogV1>(
      PluginResourceCatalogV1::rebuild_from_snapshots(previous->catalog.get(), snapshots));
  const auto resources = std::make_shared<const CatalogResources>(catalog);

  std::vector<Staged<services::SkillDefinition>> skills;
  std::vector<Staged<services::FacetDefinition>> facets;
  std::vector<Staged<services::SubagentDefinition>> subagents;
  std::map<std::string, PluginResourceOrigin> staged_names[3];

  for (const std::string& plugin : catalog->plugins()) {
    const PluginResourceCatalogV1::Entry* entry = catalog->entry(plugin);
    for (const auto& [path_text, bytes] : entry->resources->list()) {
      const auto classified = classify(path_text);
      if (!classified) continue;
      const auto [kind, name] = *classified;
      const std::string kind_text(kind_name(kind));
      const std::string label = plugin_resource_label(plugin, path_text);
      auto path = core::PluginVirtualPathV1::make(path_text);
      if (!path) {
        return std::unexpected(E{E::DefinitionUnreadable{
            kind_text, label,
            PluginResourceSourceError{PluginResourceSourceError::UnknownResource{label, plugin}}}});
      }
      auto read = catalog->read_text_at(plugin, *path);
      if (!read) return std::unexpected(E{E::DefinitionUnreadable{kind_text, label, read.error()}});
      const PluginResourceOrigin& origin = read->origin;

      std::string definition_name;
      std::optional<services::SkillDefinition> skill;
      std::optional<services::FacetDefinition> facet;
      std::optional<services::SubagentDefinition> subagent;
      switch (kind) {
        case Kind::skill: {
          auto parsed = skill_registry::parse_plugin_skill(read->text, name, label);
          if (!parsed) return std::unexpected(E{E::DefinitionInvalid{kind_text, label, parsed.error().display()}});
          parsed->raw_body_template =
              expand_plugin_definition_local_resources(parsed->raw_body_template, origin, *catalog, parsed->ostrawind);
          definition_name = parsed->name;
          skill = std::move(*parsed);
          break;
        }
        case Kind::facet: {
          auto parsed = facet_registry::parse_facet_definition(read->text, label);
          if (!parsed) return std::unexpected(E{E::DefinitionInvalid{kind_text, label, parsed.error().display()}});
          if (parsed->name != name) {
            return std::unexpected(E{E::DefinitionInvalid{
                kind_text, label,
                fmt::format("facet frontmatter name '{}' does not match the path stem '{}'", parsed->name, name)}});
          }
          definition_name = parsed->name;
          facet = std::move(*parsed);
          break;
        }
        case Kind::subagent: {
          auto parsed = subagent_registry::parse_subagent_definition(read->text, label);
          if (!parsed) return std::unexpected(E{E::DefinitionInvalid{kind_text, label, parsed.error().display()}});
          if (parsed->name != name) {
            return std::unexpected(E{E::DefinitionInvalid{
                kind_text, label,
                fmt::format("subagent frontmatter name '{}' does not match the path stem '{}'", parsed->name, name)}});
          }
          definition_name = parsed->name;
          subagent = std::move(*parsed);
          break;
        }
      }
      auto plugin_name = core::PluginNameV1::make(plugin);
      if (!plugin_name) return std::unexpected(E{E::DefinitionInvalid{kind_text, label, plugin_name.error().display()}});
      auto qualified = core::PluginQualifiedNameV1::make(*plugin_name, definition_name);
      if (!qualified) return std::unexpected(E{E::DefinitionInvalid{kind_text, label, qualified.error().display()}});
      const std::string qualified_name = qualified->display();

      auto& seen = staged_names[static_cast<int>(kind)];
      if (auto earlier = seen.find(qualified_name); earlier != seen.end())
        return std::unexpected(E{E::DuplicateQualifiedDefinition{kind_text, qualified_name, earlier->second, origin}});
      seen.emplace(qualified_name, origin);

      if (skill) {
        skill->name = qualified_name;
        skill->origin = plugin_origin(origin);
        skill->plugin_resource = label;
        skill->package_digest = origin.package_digest.to_hex_string();
        skills.push_back({label, origin, std::move(*skill)});
      } else if (facet) {
        facet->name = qualified_name;
        facet->origin = plugin_origin(origin);
        facets.push_back({label, origin, std::move(*facet)});
      } else {
        subagent->name = qualified_name;
        subagent->origin = plugin_origin(origin);
        subagents.push_back({label, origin, std::move(*subagent)});
      }
    }
  }

  auto next = std::make_shared<PluginResourceGenerationV1>();
  next->catalog = catalog;

  // Skills: every non-plugin definition stays and wins its name.
  skill_registry::SkillRegistry skill_registry = skills_without_plugins(registries_.skills->load());
  for (Staged<services::SkillDefinition>& staged : skills) {
    const std::string name = staged.definition.name;
    if (const services::SkillDefinition* inserted = skill_registry.insert_plugin_skill(std::move(staged.definition))) {
      next->skills.emplace(name, *inserted);
    } else {
      OW_LOG_WARN(kLogTarget, "plugin skill is shadowed by a same-named legacy skill; legacy definition wins",
                  {"skill", name});
    }
  }
  std::vector<skill_registry::PluginPackage> packages;
  for (const std::string& plugin : catalog->plugins())
    packages.push_back({plugin, catalog->package_digest(plugin)->to_hex_string()});
  skill_registry.set_plugin_catalog(std::move(packages), resources);
  const auto new_skills = std::make_shared<const skill_registry::SkillRegistry>(std::move(skill_registry));

  // Facets.
  std::shared_ptr<const services::FacetRegistry> new_facets = registries_.facets->load();
  std::optional<facet_registry::FacetRegistry> base_facets;
  if (const auto* concrete = dynamic_cast<const facet_registry::FacetRegistry*>(new_facets.get())) {
    base_facets = concrete->without_plugin_facets();
  } else if (const auto* plain = dynamic_cast<const services::InMemoryFacetRegistry*>(new_facets.get())) {
    base_facets.emplace();
    for (const services::FacetDefinition& facet : plain->facets())
      if (!is_plugin(facet.origin)) base_facets = std::move(*base_facets).with_facet(facet);
  }
  if (base_facets) {
    facet_registry::FacetRegistry facet_registry = std::move(*base_facets);
    for (Staged<services::FacetDefinition>& staged : facets) {
      const std::string name = staged.definition.name;
      auto registered = facet_registry.register_runtime_facet(std::move(staged.definition), *resources, *new_skills);
      if (!registered) return std::unexpected(E{E::DefinitionInvalid{"facet", staged.label, registered.error().display()}});
      if (!*registered) {
        OW_LOG_WARN(kLogTarget, "plugin facet is shadowed by a same-named legacy facet; legacy definition wins",
                    {"facet", name});
      } else {
        next->facets.emplace(name, std::move(**registered));
      }
    }
    new_facets = std::make_shared<const facet_registry::FacetRegistry>(std::move(facet_registry));
  } else if (!facets.empty()) {
    OW_LOG_WARN(kLogTarget, "plugin facets not published: the facet registry takes no runtime facets",
                {"count", static_cast<std::uint64_t>(facets.size())});
  }

  // Sub-agents.
  subagent_registry::SubagentRegistry subagent_registry = subagents_without_plugins(registries_.subagents->load());
  const std::shared_ptr<const config::EffectiveConfig> config = registries_.config->load();
  // Configured `plugin+` sources are configured definitions read from this generation's packages.
  // One whose plugin is not published (not installed, waiting for approval, failed to load)
  // waits for it, as before the first publication, instead of refusing every other plugin.
  std::optional<config::EffectiveConfig> without_waiting;
  for (const auto& [key, entry] : config->config.subagents) {
    if (!entry.source.starts_with("plugin+")) continue;
    const auto uri = core::PluginResourceUriV1::parse(entry.source);
    if (!uri || catalog->entry(uri->plugin.as_str())) continue;
    OW_LOG_INFO(kLogTarget, "configured plugin subagent source waits for the plugin publication", {"subagent", key},
                {"source", entry.source});
    if (!without_waiting) without_waiting = *config;
    without_waiting->config.subagents.erase(key);
  }
  if (auto configured = subagent_registry::register_configured_plugin_sources(
          without_waiting ? *without_waiting : *config, *new_skills, routes, *resources, subagent_registry.map());
      !configured) {
    return std::unexpected(E{E::DefinitionInvalid{"subagent", "configuration subagents", configured.error().display()}});
  }
  for (Staged<services::SubagentDefinition>& staged : subagents) {
    const std::string name = staged.definition.name;
    auto registered = subagent_registry::register_plugin_subagent(std::move(staged.definition), resources.get(), *config,
                                                                  *new_skills, routes, subagent_registry.map());
    if (!registered) return std::unexpected(E{E::DefinitionInvalid{"subagent", staged.label, registered.error().display()}});
    if (!*registered) {
      OW_LOG_WARN(kLogTarget, "plugin subagent is shadowed by a same-named legacy subagent; legacy definition wins",
                  {"subagent", name});
    } else {
      next->subagents.emplace(name, std::move(**registered));
    }
  }

  // Publication: the generation, then skills, facets and sub-agents.
  generation_.store(std::shared_ptr<const PluginResourceGenerationV1>(next));
  registries_.skills->store(std::shared_ptr<const services::SkillRegistry>(new_skills));
  registries_.facets->store(std::move(new_facets));
  registries_.subagents->store(
      std::make_shared<const subagent_registry::SubagentRegistry>(std::move(subagent_registry)));

  PluginResourceDiff diff;
  diff.generation = next;
  for (const std::string& plugin : catalog->plugins()) {
    const auto before = previous->catalog->package_digest(plugin);
    if (!before)
      diff.added.push_back(plugin);
    else if (*before != *catalog->package_digest(plugin))
      diff.changed.push_back(plugin);
  }
  for (const std::string& plugin : previous->catalog->plugins())
    if (!catalog->entry(plugin)) diff.removed.push_back(plugin);
  return diff;
}

}  // namespace ow::daemon::plugin_resources
