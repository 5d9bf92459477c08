// The kinds of DaemonEvent's field table, declared in two files by what they are about (all
// in one file with the union took half a minute to compile); daemon_event_records.cpp puts
// them in declaration order. Include only from those files, where `E` names DaemonEvent.
#pragma once

#include <vector>

#include "base/record/define.hpp"

// Optional members are left out when absent and, having a default, may also be left off the
// end of the array form.
#define OW_OPT skip_if_json_null
#define OW_HANDLE(K) field<&E::K::subagent_handle>("subagent_handle", OW_OPT)

namespace ow::core::detail {

// A turn: its streamed output, queued input, tool calls, questions and permission
// classifications, errors, retries and waits, cache warming.
std::vector<rl::dsl::AltDecl> turn_event_kinds();
// The session around the turns: reloads, goals, jobs, state and catalog changes, switches,
// compaction, notifications, tool exposure, services, plugins, hooks, MCP servers and sub-agents.
std::vector<rl::dsl::AltDecl> session_event_kinds();

}  // namespace ow::core::detail
