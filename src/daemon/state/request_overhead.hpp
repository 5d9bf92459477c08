// The fixed part of the last committed request (system prompt and tool schemas) and what
// identifies it, so that a measured overhead is reused while nothing that shapes it changed.
// The key lives only inside the process: registry snapshots compare by address, so an equal
// copy of a registry is a different key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rt/locked.hpp"

namespace ow::daemon::state {

struct RequestOverheadKey {
  std::string model;
  std::optional<std::string> model_config_json;   // absent when serialization failed
  std::uint64_t model_config_hash = 0;
  std::string facet;
  const void* facet_registry = nullptr;
  const void* tool_registry = nullptr;
  std::uint64_t options_hash = 0;
  friend bool operator==(const RequestOverheadKey&, const RequestOverheadKey&) = default;
};

struct RequestOverheadRecord {
  RequestOverheadKey key;
  std::uint32_t history_tokens = 0;
  std::uint32_t system_prompt_tokens = 0;
  std::uint32_t tool_schema_tokens = 0;
  std::uint32_t fixed_overhead_tokens = 0;
  friend bool operator==(const RequestOverheadRecord&, const RequestOverheadRecord&) = default;
};

using RequestOverheadSlot = rt::Locked<std::optional<RequestOverheadRecord>>;
// The root conversation identity of the main session, recomputed for every request.
using RootConversationSlot = rt::Locked<std::optional<std::string>>;

}  // namespace ow::daemon::state
