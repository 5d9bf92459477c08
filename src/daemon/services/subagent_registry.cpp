#include "daemon/services/subagent_registry.hpp"

#include <algorithm>

namespace ow::daemon::services {

DefinitionOrigin SubagentDefinition::origin_or_builtin() const { return origin ? *origin : DefinitionOrigin{}; }

InMemorySubagentRegistry::InMemorySubagentRegistry(std::vector<SubagentDefinition> defs) : defs_(std::move(defs)) {}

std::vector<SubagentDefinition> InMemorySubagentRegistry::definitions() const {
  std::vector<SubagentDefinition> out = defs_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<SubagentDefinition> InMemorySubagentRegistry::list() const { return defs_; }

std::optional<SubagentDefinition> InMemorySubagentRegistry::get(std::string_view name) const {
  for (const SubagentDefinition& d : defs_) {
    if (d.name == name) return d;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::services
