// Which tools the model gets for one turn and in which form, why the exposure broke
// continuity with the previous turn, and how a deferred tool was revealed.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_loading.hpp"

namespace ow::core {

struct ToolCatalogEntry {
  std::string name;
  std::string description;
  friend bool operator==(const ToolCatalogEntry&, const ToolCatalogEntry&) = default;
};
OW_RL_DECLARE(ToolCatalogEntry);

struct ExposurePlanDiscontinuityTrace {
  struct ModelChanged {
    std::string from;
    std::string to;
    std::optional<std::string> facet_from;
    std::optional<std::string> facet_to;
    friend bool operator==(const ModelChanged&, const ModelChanged&) = default;
  };
  struct FacetChanged {
    std::string from;
    std::string to;
    friend bool operator==(const FacetChanged&, const FacetChanged&) = default;
  };
  struct ReloadAffectedToolLoading {
    friend bool operator==(const ReloadAffectedToolLoading&, const ReloadAffectedToolLoading&) = default;
  };
  struct CompactionReset {
    friend bool operator==(const CompactionReset&, const CompactionReset&) = default;
  };
  struct EagerFallbackActivated {
    friend bool operator==(const EagerFallbackActivated&, const EagerFallbackActivated&) = default;
  };
  struct SessionEditFormatRelocked {
    std::string from;
    std::string to;
    friend bool operator==(const SessionEditFormatRelocked&, const SessionEditFormatRelocked&) = default;
  };
  struct ActiveModelRemoved {
    std::string from;
    std::string fell_back_to;
    friend bool operator==(const ActiveModelRemoved&, const ActiveModelRemoved&) = default;
  };
  std::variant<ModelChanged, FacetChanged, ReloadAffectedToolLoading, CompactionReset, EagerFallbackActivated,
               SessionEditFormatRelocked, ActiveModelRemoved>
      v;
  friend bool operator==(const ExposurePlanDiscontinuityTrace&, const ExposurePlanDiscontinuityTrace&) = default;
};
OW_RL_DECLARE(ExposurePlanDiscontinuityTrace);

// Invariants kept by the plan builder: `revealed` is disjoint from `full_schema`, and is
// empty under eager loading. Callable this turn: full_schema plus revealed.
struct ToolExposurePlan {
  std::vector<ToolDefinition> full_schema;
  std::vector<ToolCatalogEntry> deferred_catalog;
  std::vector<ToolDefinition> revealed;
  std::vector<std::string> hidden;
  ToolLoading provider_capability_mode = ToolLoading::Eager;
  std::optional<ExposurePlanDiscontinuityTrace> discontinuity_trace;   // written as null when absent
  std::vector<std::string> unresolved_names;                           // left out when empty
  friend bool operator==(const ToolExposurePlan&, const ToolExposurePlan&) = default;
};
OW_RL_DECLARE(ToolExposurePlan);

struct ToolRevealSource {
  struct ToolSearch {
    friend bool operator==(const ToolSearch&, const ToolSearch&) = default;
  };
  std::variant<ToolSearch> v;
  friend bool operator==(const ToolRevealSource&, const ToolRevealSource&) = default;
};
OW_RL_DECLARE(ToolRevealSource);

}  // namespace ow::core
