// The tool exposure plan of one model request: which allowed tools go to the provider in full,
// which sit in the deferred catalog behind tool_search, which were revealed earlier and which
// are hidden; the reminder that tells the model about a discontinuity; and the check that a
// deferred catalog stays reachable. Pure name logic, rebuilt for every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event/event_types.hpp"
#include "core/message/message.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_search.hpp"

namespace ow::daemon::tool_registry {

// Looked up several times per tool on every request: hashed, and by string_view as well.
struct ToolNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using ToolDefinitionMap = std::unordered_map<std::string, core::ToolDefinition, ToolNameHash, std::equal_to<>>;

// The tool lists of the governing facet.
struct FacetToolSelection {
  std::vector<std::string> tools;
  std::vector<std::string> undeferred_tools;
};

struct EffectiveToolLists {
  std::vector<std::string> allowed;
  std::vector<std::string> undeferred;
};

// The facet's lists, then each extra name not yet present, in the given order.
EffectiveToolLists effective_tool_lists(const FacetToolSelection& facet, std::span<const std::string> extra_allowed,
                                        std::span<const std::string> extra_undeferred);
// `file_read` and `file_read_hashline` stand in for each other when the map has only the other;
// a name already listed is dropped.
std::vector<std::string> normalize_read_tools(std::span<const std::string> names, const ToolDefinitionMap& definitions);

struct ExposurePlanInputs {
  const FacetToolSelection& facet;
  core::ToolLoading model_tool_loading;   // of the governing model
  const core::PermissionEvaluator* permissions = nullptr;   // null: nothing denied
  const core::RevealedNames& revealed;
  const ToolDefinitionMap& definitions;
  const core::ToolExposureConfig& config;
  std::optional<core::ExposurePlanDiscontinuityTrace> trace;
  std::span<const std::string> extra_allowed;
  std::span<const std::string> extra_undeferred;
};

core::ToolExposurePlan build_exposure_plan(const ExposurePlanInputs& in);

// The reminder message and the counts the `tool_exposure_changed` event carries.
struct ToolExposureReminderMessage {
  core::Message message;
  core::ToolExposureReason reason;
  core::ToolLoading mode = core::ToolLoading::Eager;
  std::size_t revealed_count = 0;
  std::size_t exposed_count = 0;
  std::size_t catalog_count = 0;
};

// The reminder text of a trace under the plan's mode.
std::string reminder_text(const core::ExposurePlanDiscontinuityTrace& trace, core::ToolLoading mode,
                          std::string_view tool_name_prefix);
// None without a trace. `tool_name_prefix` is the active provider's prefix of tool names.
std::optional<ToolExposureReminderMessage> build_reminder(const core::ToolExposurePlan& plan,
                                                          std::string_view tool_name_prefix, base::Timestamp now);

struct CatalogReachabilityViolation {
  // 0: tool_search not allowed; 1: denied by a rule; 2: not registered; 3: registered, allowed, not exposed.
  enum class Kind : std::uint8_t { excluded_by_tool_list = 0, denied = 1, missing = 2, unexposed = 3 };
  std::size_t deferred_count = 0;
  Kind kind = Kind::excluded_by_tool_list;
  std::string error_message(std::string_view subject) const;
  friend bool operator==(const CatalogReachabilityViolation&, const CatalogReachabilityViolation&) = default;
};

std::optional<CatalogReachabilityViolation> catalog_reachable_violation(
    std::span<const std::string> allowed, std::span<const std::string> undeferred, core::ToolLoading model_tool_loading,
    const core::ToolExposureConfig& config, const core::RevealedNames& revealed,
    const core::PermissionEvaluator* permissions, const ToolDefinitionMap& definitions);

}  // namespace ow::daemon::tool_registry
