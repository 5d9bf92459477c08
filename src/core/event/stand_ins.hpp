// Records of other subsystems that events carry whole but that are not built where the event
// types can use them yet. Each keeps the value's JSON (or text) unchanged under the record's
// own schema name and is swapped for the real type when that type exists beside the events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core::event_standin {

// A record held as the JSON object it was read from, member order kept.
template <class Tag>
struct CarriedObject {
  rl::Json value = boost::json::object();
  friend bool operator==(const CarriedObject&, const CarriedObject&) = default;
};
template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<CarriedObject<Tag>>);

#define OW_EVENT_CARRIED(Name)                  \
  struct Name##Tag {                            \
    static constexpr const char* kName = #Name; \
  };                                            \
  using Name = CarriedObject<Name##Tag>

OW_EVENT_CARRIED(PromptImagePart);
OW_EVENT_CARRIED(ResolvedPromptReference);
OW_EVENT_CARRIED(ReloadResponse);
OW_EVENT_CARRIED(ResolvedSelectionV1);
OW_EVENT_CARRIED(ModelOptionMutation);
OW_EVENT_CARRIED(ResolvedSelectionSnapshotV1);
OW_EVENT_CARRIED(PermissionMonitor);
OW_EVENT_CARRIED(ClarificationOption);
OW_EVENT_CARRIED(PermissionClassifierUnsureReportV1);
OW_EVENT_CARRIED(AskUserQuestionPayload);
OW_EVENT_CARRIED(NativeCompactionUsageV1);

#undef OW_EVENT_CARRIED

// A plugin's versioned event record, kept whole. Reading refuses a value that is not an
// object and one whose JSON text is over kPluginEventMaxBytes.
inline constexpr std::size_t kPluginEventMaxBytes = 16384;
struct PluginEvent {
  rl::Json value = boost::json::object();
  friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
};
OW_RL_DECLARE(PluginEvent);

// Values written as one JSON string.
struct ReasoningEffort {
  std::string label;
  friend bool operator==(const ReasoningEffort&, const ReasoningEffort&) = default;
};
OW_RL_DECLARE(ReasoningEffort);

// Checked with the plugin-name rules on reading.
struct PluginNameV1 {
  std::string text;
  friend bool operator==(const PluginNameV1&, const PluginNameV1&) = default;
};
OW_RL_DECLARE(PluginNameV1);

// Exactly 64 lower-case hexadecimal digits.
struct PluginPackageDigestV1 {
  std::string hex;
  friend bool operator==(const PluginPackageDigestV1&, const PluginPackageDigestV1&) = default;
};
OW_RL_DECLARE(PluginPackageDigestV1);

// Open sets of strings.
enum class CatalogDomainKnown { facets, models, subagents, skills, tools, mcp, extensions, permissions };
using CatalogDomainV1 = rl::Open<CatalogDomainKnown>;
OW_RL_DECLARE(CatalogDomainV1);

enum class CompactionMethodKnown { native, text };
using CompactionMethod = rl::Open<CompactionMethodKnown>;
OW_RL_DECLARE(CompactionMethod);

// Where a permission rule may be kept.
enum class PersistenceTarget { session, project_local, project, user_local, user };
OW_RL_DECLARE(PersistenceTarget);

// What revealed deferred tools.
struct ToolRevealSource {
  struct ToolSearch {
    friend bool operator==(const ToolSearch&, const ToolSearch&) = default;
  };
  std::variant<ToolSearch> v;
  friend bool operator==(const ToolRevealSource&, const ToolRevealSource&) = default;
};
OW_RL_DECLARE(ToolRevealSource);

}  // namespace ow::core::event_standin
