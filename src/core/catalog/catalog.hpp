// The daemon catalog: the one document through which a session daemon tells its clients what
// it can do (facets, models, sub-agents, skills, tools, MCP servers, extensions), each reduced
// to sanitized metadata. Bodies are never part of it. Written by the daemon, never read back
// except for the catalog domain.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "core/options/model_options_state.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// The wire form of a model's reasoning capability, kept in the core vocabulary so that the
// daemon and the terminal interface exchange it without depending on the configuration.
struct WireModelReasoningCapability {
  struct NoReasoning {
    friend bool operator==(const NoReasoning&, const NoReasoning&) = default;
  };
  struct Effort {
    std::string effort_set;
    bool can_disable;
    std::vector<std::string> levels;
    std::optional<std::string> default_level;
    friend bool operator==(const Effort&, const Effort&) = default;
  };
  struct Thinking {
    bool can_disable;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  std::variant<NoReasoning, Effort, Thinking> v;
  friend bool operator==(const WireModelReasoningCapability&, const WireModelReasoningCapability&) = default;
};
OW_RL_DECLARE(WireModelReasoningCapability);

enum class CatalogDomainKnown { facets, models, subagents, skills, tools, mcp, extensions, permissions };
using CatalogDomainV1 = rl::Open<CatalogDomainKnown>;
OW_RL_DECLARE(CatalogDomainV1);
std::string_view as_str(const CatalogDomainV1& domain);
// The eight domains of a full projection, in publication order.
std::vector<CatalogDomainV1> all_catalog_domains();

enum class CatalogSkillOriginKnown { internal, global, project };
using CatalogSkillOriginV1 = rl::Open<CatalogSkillOriginKnown>;
// Out of line, for default member initialisers: converting a known value in one instantiates
// the open value's constructor in every file that includes the record.
CatalogSkillOriginV1 make_catalog_skill_origin(CatalogSkillOriginKnown known);
OW_RL_DECLARE(CatalogSkillOriginV1);
std::string_view as_str(const CatalogSkillOriginV1& origin);

// An open capability value; unknown values are kept for display.
class CatalogCapabilityId {
 public:
  CatalogCapabilityId() = default;
  CatalogCapabilityId(std::string text) : text_(std::move(text)) {}   // NOLINT: any text is a value
  CatalogCapabilityId(const char* text) : text_(text) {}              // NOLINT
  const std::string& as_str() const { return text_; }
  friend bool operator==(const CatalogCapabilityId&, const CatalogCapabilityId&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(CatalogCapabilityId);

// Red, green, blue; written as a JSON array of three integers.
struct RgbBytes {
  std::array<std::uint8_t, 3> rgb{};
  friend bool operator==(const RgbBytes&, const RgbBytes&) = default;
};
OW_RL_DECLARE(RgbBytes);

struct CatalogFacetColorsV1 {
  RgbBytes light;
  RgbBytes dark;
  friend bool operator==(const CatalogFacetColorsV1&, const CatalogFacetColorsV1&) = default;
};
OW_RL_DECLARE(CatalogFacetColorsV1);

struct DaemonCatalogFacetV1 {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::vector<std::string> fallback_models;
  CatalogFacetColorsV1 colors;
  std::vector<std::string> tools;
  std::vector<std::string> undeferred_tools;
  std::vector<std::string> tools_deny;
  std::vector<std::string> skills_allow;
  std::vector<std::string> skills_deny;
  std::map<std::string, bool> transitions;
  std::optional<std::string> autonomous_hint;
  std::optional<std::string> compaction_hint;
  friend bool operator==(const DaemonCatalogFacetV1&, const DaemonCatalogFacetV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogFacetV1);

struct DaemonCatalogModelV1 {
  std::string name;
  std::string label;
  std::string provider;
  CatalogCapabilityId api_type;
  std::optional<CatalogCapabilityId> reasoning;
  WireModelReasoningCapability reasoning_capability;
  std::optional<std::string> autonomous_hint;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<bool> supports_vision;
  std::optional<std::string> edit_format;
  std::optional<std::string> tool_loading;
  std::optional<ModelOptionsStateSnapshotV1> request_options;
  friend bool operator==(const DaemonCatalogModelV1&, const DaemonCatalogModelV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogModelV1);

struct DaemonCatalogSubagentV1 {
  std::string name;
  std::string description;
  std::optional<std::string> model;
  std::vector<std::string> fallback_models;
  bool inherit_tools = false;
  bool allow_subagent_spawn = false;
  std::vector<std::string> tools;
  std::vector<std::string> undeferred_tools;
  std::vector<std::string> tools_deny;
  std::vector<std::string> skills_allow;
  std::vector<std::string> skills_deny;
  friend bool operator==(const DaemonCatalogSubagentV1&, const DaemonCatalogSubagentV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogSubagentV1);

struct DaemonCatalogSkillV1 {
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  CatalogSkillOriginV1 origin = make_catalog_skill_origin(CatalogSkillOriginKnown::internal);
  bool user_referenceable = false;
  bool model_invocable = false;
  friend bool operator==(const DaemonCatalogSkillV1&, const DaemonCatalogSkillV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogSkillV1);

struct DaemonCatalogToolV1 {
  std::string name;
  std::string description;
  boost::json::value input_schema;
  std::optional<bool> strict;
  CatalogCapabilityId source;
  friend bool operator==(const DaemonCatalogToolV1&, const DaemonCatalogToolV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogToolV1);

struct DaemonCatalogMcpV1 {
  std::string name;
  CatalogCapabilityId transport;
  CatalogCapabilityId state;
  std::uint32_t tool_count = 0;
  std::vector<std::string> synthetic_tools;
  friend bool operator==(const DaemonCatalogMcpV1&, const DaemonCatalogMcpV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogMcpV1);

struct DaemonCatalogExtensionV1 {
  std::string name;
  CatalogCapabilityId role;
  std::vector<CatalogCapabilityId> capabilities;
  friend bool operator==(const DaemonCatalogExtensionV1&, const DaemonCatalogExtensionV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogExtensionV1);

struct DaemonCatalogV1 {
  std::uint32_t version = 1;
  SyncEpochId daemon_epoch;
  RevisionString catalog_revision;
  std::vector<CatalogDomainV1> domains;
  std::vector<DaemonCatalogFacetV1> facets;
  std::vector<DaemonCatalogModelV1> models;
  std::vector<DaemonCatalogSubagentV1> subagents;
  std::vector<DaemonCatalogSkillV1> skills;
  std::vector<DaemonCatalogToolV1> tools;
  std::vector<DaemonCatalogMcpV1> mcp;
  std::vector<DaemonCatalogExtensionV1> extensions;

  static DaemonCatalogV1 empty(SyncEpochId epoch, RevisionString revision);
  friend bool operator==(const DaemonCatalogV1&, const DaemonCatalogV1&) = default;
};
OW_RL_DECLARE(DaemonCatalogV1);

// The revision of the next publication over `held`: its counter plus one, stopping at the
// largest value; 1 when the held revision is not a decimal counter.
RevisionString next_catalog_revision(const RevisionString& held);

}  // namespace ow::core
