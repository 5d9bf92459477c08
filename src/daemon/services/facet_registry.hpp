// Facet definitions as prompt assembly, request preparation and compaction read them (model
// pin, skill access settings, tool lists, prompt template and compaction hint). The facet
// subsystem implements this; InMemoryFacetRegistry serves until it does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::services {

struct FacetDefinition {
  std::string name;
  std::optional<std::string> model;
  std::vector<std::string> skills_allow;
  std::vector<std::string> skills_deny;
  bool skills_access_closed = false;
  // The tools the facet exposes, those of them never deferred, and its prompt template.
  std::vector<std::string> tools;
  std::vector<std::string> undeferred_tools;
  std::optional<std::string> prompt;
  // What the summary of a compaction under this facet should focus on.
  std::optional<std::string> compaction_hint;
  friend bool operator==(const FacetDefinition&, const FacetDefinition&) = default;
};

// A skill tag: ^[a-z][a-z0-9-]*$.
inline bool is_valid_tag_name(std::string_view tag) {
  if (tag.empty() || tag[0] < 'a' || tag[0] > 'z') return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

class FacetRegistry {
 public:
  virtual ~FacetRegistry() = default;
  virtual std::optional<FacetDefinition> get(std::string_view name) const = 0;
};

// The shipped execute facet as far as its tool policy goes: every built-in and MCP tool except
// the plan tools. Its model pin and prompt come with the facet subsystem. `extra_tools` join the
// list, never deferred (exec's capture tool).
FacetDefinition builtin_execute_facet(const std::vector<std::string>& extra_tools = {});

// Whether a session may run under the facet: the registry has it, and "execute" always counts,
// so a daemon whose facets have not loaded yet still runs the default facet.
bool facet_registered(const FacetRegistry& registry, std::string_view name);

class InMemoryFacetRegistry final : public FacetRegistry {
 public:
  explicit InMemoryFacetRegistry(std::vector<FacetDefinition> facets = {});
  std::optional<FacetDefinition> get(std::string_view name) const override;

 private:
  std::vector<FacetDefinition> facets_;
};

}  // namespace ow::daemon::services
