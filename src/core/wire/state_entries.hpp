// Element records of the session state read model (GET /state): the selectable models and
// model groups, in-flight waits, test-provider rule statistics, the usage provenance, flagged
// files, source-control kind, goal bounds, load-time warnings, provider notices and MCP
// server states. Plugins receive the same records through the state host operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/catalog/catalog.hpp"
#include "core/options/model_selection.hpp"
#include "core/state/provider_waits.hpp"
#include "core/state/state_values.hpp"

namespace ow::core {

struct AvailableModelEntry {
  std::string name;    // registry key of the configured model
  std::string label;   // provider-qualified display label
  WireModelReasoningCapability reasoning;
  bool recommend_autonomous_mode = false;
  friend bool operator==(const AvailableModelEntry&, const AvailableModelEntry&) = default;
};
OW_RL_DECLARE(AvailableModelEntry);

struct ModelGroupCatalogEntry {
  ModelGroupName name;
  std::vector<std::string> candidates;   // in routing order
  friend bool operator==(const ModelGroupCatalogEntry&, const ModelGroupCatalogEntry&) = default;
};
OW_RL_DECLARE(ModelGroupCatalogEntry);

// Authoritative when present: an empty list means that no group exists.
struct ModelGroupCatalogV1 {
  std::uint8_t version = 1;
  std::uint64_t generation = 0;
  std::vector<ModelGroupCatalogEntry> groups;
  friend bool operator==(const ModelGroupCatalogV1&, const ModelGroupCatalogV1&) = default;
};
OW_RL_DECLARE(ModelGroupCatalogV1);

struct ActiveCooldown {
  std::string provider;
  std::uint64_t remaining_ms = 0;
  friend bool operator==(const ActiveCooldown&, const ActiveCooldown&) = default;
};
OW_RL_DECLARE(ActiveCooldown);

struct SubagentBackoffEntry {
  std::string subagent_handle;
  ActiveBackoff backoff;
  friend bool operator==(const SubagentBackoffEntry&, const SubagentBackoffEntry&) = default;
};
OW_RL_DECLARE(SubagentBackoffEntry);

struct TestRuleStat {
  std::uint64_t index = 0;
  std::string matcher;
  std::uint32_t hits = 0;
  friend bool operator==(const TestRuleStat&, const TestRuleStat&) = default;
};
OW_RL_DECLARE(TestRuleStat);

enum class UsageSource { provider, estimated };
OW_RL_DECLARE(UsageSource);

struct FlagEntry {
  std::string path;
  FlagMode mode = FlagMode::included;
  friend bool operator==(const FlagEntry&, const FlagEntry&) = default;
};
OW_RL_DECLARE(FlagEntry);

enum class SourceControlKind { git, jj, sapling };
OW_RL_DECLARE(SourceControlKind);

struct GoalDriverLimitsSnapshot {
  std::uint64_t max_continuations_per_goal = 0;   // 0 switches automatic continuation off
  std::uint64_t max_agent_resumes_per_goal = 0;   // 0 switches agent resumes off
  friend bool operator==(const GoalDriverLimitsSnapshot&, const GoalDriverLimitsSnapshot&) = default;
};
OW_RL_DECLARE(GoalDriverLimitsSnapshot);

struct SymlinkWarningInfo {
  std::string path;
  std::string description;
  friend bool operator==(const SymlinkWarningInfo&, const SymlinkWarningInfo&) = default;
};
OW_RL_DECLARE(SymlinkWarningInfo);

struct SkillLoadWarningInfo {
  std::string path;
  std::string description;
  friend bool operator==(const SkillLoadWarningInfo&, const SkillLoadWarningInfo&) = default;
};
OW_RL_DECLARE(SkillLoadWarningInfo);

struct ConfigPrecedenceWarningInfo {
  std::string path;
  std::string message;
  friend bool operator==(const ConfigPrecedenceWarningInfo&, const ConfigPrecedenceWarningInfo&) = default;
};
OW_RL_DECLARE(ConfigPrecedenceWarningInfo);

// `code` is any string to a reader; the daemon sends only its fixed vocabulary.
struct ProviderNoticeInfo {
  std::string provider;
  std::string code;
  std::string message;
  bool cached_models_available = false;
  friend bool operator==(const ProviderNoticeInfo&, const ProviderNoticeInfo&) = default;
};
OW_RL_DECLARE(ProviderNoticeInfo);

enum class McpServerStatus { connected, disconnected, reconnecting, disabled };
OW_RL_DECLARE(McpServerStatus);

struct McpServerStatusEntry {
  std::string server_name;
  McpServerStatus status = McpServerStatus::disconnected;
  std::uint32_t tool_count = 0;   // saturated by the daemon
  friend bool operator==(const McpServerStatusEntry&, const McpServerStatusEntry&) = default;
};
OW_RL_DECLARE(McpServerStatusEntry);

}  // namespace ow::core
