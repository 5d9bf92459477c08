// The loaded plugins' skill, facet and sub-agent files as definitions in the daemon's three
// registries, published as one generation under qualified names ("<plugin>:<name>"). A
// definition from any other source always wins a name collision. The first bad file rejects
// the whole set before anything is swapped.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/plugin_resources/catalog.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/subagent_registry/validation.hpp"
#include "rt/snapshot.hpp"

namespace ow::daemon::plugin_resources {

struct PluginResourceGenerationV1 {
  PluginResourceCatalogHandle catalog;
  std::map<std::string, services::SkillDefinition> skills;
  std::map<std::string, services::FacetDefinition> facets;
  std::map<std::string, services::SubagentDefinition> subagents;
  static std::shared_ptr<const PluginResourceGenerationV1> empty();
};

struct PluginResourceDiff {
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;
  std::shared_ptr<const PluginResourceGenerationV1> generation;
};

struct PluginResourceApplyError {
  struct ReservedPluginName {
    std::string plugin;
  };
  struct DuplicatePluginSnapshot {
    std::string plugin;
    core::PluginPackageDigestV1 first, second;
  };
  struct DuplicateQualifiedDefinition {
    std::string kind, qualified_name;
    PluginResourceOrigin first, second;
  };
  struct DefinitionUnreadable {
    std::string kind, uri;
    PluginResourceSourceError error;
  };
  struct DefinitionInvalid {
    std::string kind, uri, message;
  };
  std::variant<ReservedPluginName, DuplicatePluginSnapshot, DuplicateQualifiedDefinition, DefinitionUnreadable,
               DefinitionInvalid>
      v;
  // The variant and its fields.
  std::string debug_string() const;
};

// The reason a failed publication reports for every plugin of the pass.
std::string apply_error_reason(const PluginResourceApplyError& error);

using ModelGroups = subagent_registry::ModelGroups;

// The registries a coordinator publishes into, each behind its own swappable holder.
struct PluginResourceRegistries {
  rt::Snapshot<services::SkillRegistry>* skills = nullptr;
  rt::Snapshot<services::FacetRegistry>* facets = nullptr;
  rt::Snapshot<services::SubagentRegistry>* subagents = nullptr;
  rt::Snapshot<config::EffectiveConfig>* config = nullptr;
};

class PluginResourceCoordinator {
 public:
  explicit PluginResourceCoordinator(PluginResourceRegistries registries);
  // Registries and configuration to start a private coordinator from; each one left null is
  // the live coordinator's.
  struct Bases {
    std::shared_ptr<const services::SkillRegistry> skills;
    std::shared_ptr<const services::FacetRegistry> facets;
    std::shared_ptr<const services::SubagentRegistry> subagents;
    std::shared_ptr<const config::EffectiveConfig> config;
  };
  // Over private copies of `live`'s registries (or `bases`) and its generation: a dry run, or a
  // publication onto registries that are not live yet, touches nothing live.
  static std::unique_ptr<PluginResourceCoordinator> staging_copy_of(const PluginResourceCoordinator& live,
                                                                    Bases bases = {});

  // Synchronous; applies to one coordinator must not overlap. On error nothing was published.
  std::expected<PluginResourceDiff, PluginResourceApplyError> apply_snapshots_with_routes(
      std::vector<extensions::PluginResourceSnapshot> snapshots, const ModelGroups& routes);

  std::shared_ptr<const PluginResourceGenerationV1> generation() const { return generation_.load(); }
  // The current generation's packages; applied again they publish the same definitions.
  std::vector<extensions::PluginResourceSnapshot> generation_snapshots() const;
  // Takes a generation a private coordinator published onto registries that have since gone
  // live in this coordinator's holders.
  void adopt_generation(std::shared_ptr<const PluginResourceGenerationV1> generation) {
    generation_.store(std::move(generation));
  }
  const PluginResourceRegistries& registries() const { return registries_; }

  // What an apply replaces, to put back when a later step of the publication fails.
  struct Saved {
    std::shared_ptr<const PluginResourceGenerationV1> generation;
    std::shared_ptr<const services::SkillRegistry> skills;
    std::shared_ptr<const services::FacetRegistry> facets;
    std::shared_ptr<const services::SubagentRegistry> subagents;
  };
  Saved save() const;
  void restore(Saved saved);

 private:
  struct Owned;
  PluginResourceRegistries registries_;
  std::shared_ptr<Owned> owned_;
  rt::Snapshot<PluginResourceGenerationV1> generation_;
};

}  // namespace ow::daemon::plugin_resources
