// What a sub-agent's run and runner hold instead of the whole application state: the parent
// session's state (read through it, never copied), the caller's facet (its registry and its
// name, replaced for nested sub-agents) and, once the run built them, the sub-agent's own tools
// and facet registry. The agent loop reads a sub-agent's tools and facet from here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/message.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/services/facet_registry.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agents_context {
class AgentsLoader;
}

namespace ow::daemon::turn_runner {

struct TurnRunner;

struct SubagentRuntimeContext {
  std::shared_ptr<state::AppState> app;
  // The facet of the agent that launches sub-agents through this context.
  std::shared_ptr<const services::FacetRegistry> facet_registry;
  std::shared_ptr<rt::Locked<std::string>> active_facet;
  // The sub-agent's own tools; null in a launching context.
  std::shared_ptr<const core::ToolMap> tools;
  // The AGENTS.md loader of the sub-agent's launch (its own loaded set); null in a launching context.
  std::shared_ptr<const agents_context::AgentsLoader> agents_loader;
  // Serves another edit format's tools in the sub-agent's own tools and facet, for a routed
  // candidate of that format: the context to run on from then on, or null when this context
  // has no facet or tools to swap (nothing changed then). This context is left as it is: nested
  // launches may be reading it. Set by the run that built the tools; empty in the session's own.
  using EditFormatSwap = std::function<std::shared_ptr<SubagentRuntimeContext>(
      const SubagentRuntimeContext& current, std::string_view from, std::string_view to,
      std::span<const std::string> retained)>;
  EditFormatSwap swap_edit_format;

  // Shares the state's handles; the caller's facet is the session's.
  static std::shared_ptr<SubagentRuntimeContext> from_app_state(std::shared_ptr<state::AppState> app);
  // A copy whose facet registry and active facet are the given ones; nothing else changes.
  std::shared_ptr<SubagentRuntimeContext> with_caller_facet(std::shared_ptr<const services::FacetRegistry> registry,
                                                            std::shared_ptr<rt::Locked<std::string>> facet) const;
  std::string caller_facet_name() const;
  std::shared_ptr<const services::FacetRegistry> caller_facet_registry() const;
};

// A system reminder with reason agents_md_chain or agents_md_chain_injected.
bool contains_agents_md_chain_reminder(const std::vector<core::Message>& messages);

// The session a runner belongs to: its own for the main session, the parent's for a sub-agent
// (whose permission rules, monitor and answer route are the session's).
std::shared_ptr<state::AppState> session_app_state(const TurnRunner& runner);

// The tools a runner's turn offers and runs: the application state's registry for the main
// session, the sub-agent's own for a sub-agent, an empty map otherwise.
std::shared_ptr<const core::ToolMap> runner_tool_map(const TurnRunner& runner);

}  // namespace ow::daemon::turn_runner
