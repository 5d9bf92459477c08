// Bodies of GET /plugins (every published plugin with state, health, provenance and what it
// contributes) and GET /tools/effective (a facet's resolved tool exposure plan).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/event/event_types.hpp"
#include "core/state/tool_exposure.hpp"

namespace ow::core {

enum class PluginRuntimeStateKnown { ready, invalidated };
using PluginRuntimeStateV1 = rl::Open<PluginRuntimeStateKnown>;
OW_RL_DECLARE(PluginRuntimeStateV1);

struct PluginRuntimeStateWireV1 {
  std::string text;
  friend bool operator==(const PluginRuntimeStateWireV1&, const PluginRuntimeStateWireV1&) = default;
};
PluginRuntimeStateV1 from_wire(PluginRuntimeStateWireV1 w);
PluginRuntimeStateWireV1 to_wire(const PluginRuntimeStateV1& v);

// Tagged by `kind`; an unknown provenance is an error, unlike the open enumerations.
struct PluginProvenanceWireV1 {
  struct Verified {
    std::string issuer;
    std::string identity;
    friend bool operator==(const Verified&, const Verified&) = default;
  };
  struct UnsignedLocal {
    friend bool operator==(const UnsignedLocal&, const UnsignedLocal&) = default;
  };
  std::variant<Verified, UnsignedLocal> v;
  friend bool operator==(const PluginProvenanceWireV1&, const PluginProvenanceWireV1&) = default;
};
OW_RL_DECLARE(PluginProvenanceWireV1);

struct PluginStatusEntry {
  std::string name;
  std::string version;
  std::string package_digest;
  PluginRuntimeStateV1 state = PluginRuntimeStateKnown::ready;
  std::optional<PluginHealthSnapshot> health;
  std::vector<std::string> capabilities;
  PluginProvenanceWireV1 provenance;
  std::vector<std::string> tool_names;   // plugin__<plugin>__<tool>
  std::uint32_t skill_count = 0;
  std::uint32_t facet_count = 0;
  std::uint32_t subagent_count = 0;
  friend bool operator==(const PluginStatusEntry&, const PluginStatusEntry&) = default;
};
OW_RL_DECLARE(PluginStatusEntry);

// A package the latest load pass refused: the stage and reason of its `plugin_load_failed`.
struct PluginRefusalEntry {
  std::optional<std::string> name;   // absent before the manifest name is known
  PluginLoadFailureStage stage = PluginLoadFailureStageKnown::discovery;
  std::string reason;
  friend bool operator==(const PluginRefusalEntry&, const PluginRefusalEntry&) = default;
};
OW_RL_DECLARE(PluginRefusalEntry);

struct PluginsStatusResponse {
  std::vector<PluginStatusEntry> plugins;
  std::optional<std::string> approval_path_fingerprint;
  std::vector<PluginRefusalEntry> refused;
  friend bool operator==(const PluginsStatusResponse&, const PluginsStatusResponse&) = default;
};
OW_RL_DECLARE(PluginsStatusResponse);

struct ToolsEffectiveResponse {
  std::string facet;
  std::string model;
  std::optional<std::string> model_selection;   // canonical `model(effort)[key=value,...]` when pinned
  ToolExposurePlan plan;
  friend bool operator==(const ToolsEffectiveResponse&, const ToolsEffectiveResponse&) = default;
};
OW_RL_DECLARE(ToolsEffectiveResponse);

}  // namespace ow::core
