#include "daemon/turn_runner/subagent_runtime_context.hpp"

#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::turn_runner {

std::shared_ptr<SubagentRuntimeContext> SubagentRuntimeContext::from_app_state(std::shared_ptr<state::AppState> app) {
  auto context = std::make_shared<SubagentRuntimeContext>();
  context->app = std::move(app);
  return context;
}

std::shared_ptr<SubagentRuntimeContext> SubagentRuntimeContext::with_caller_facet(
    std::shared_ptr<const services::FacetRegistry> registry, std::shared_ptr<rt::Locked<std::string>> facet) const {
  auto copy = std::make_shared<SubagentRuntimeContext>(*this);
  copy->facet_registry = std::move(registry);
  copy->active_facet = std::move(facet);
  return copy;
}

std::string SubagentRuntimeContext::caller_facet_name() const {
  if (active_facet) return active_facet->get();
  return app ? app->session.active_facet.get() : std::string();
}

std::shared_ptr<const services::FacetRegistry> SubagentRuntimeContext::caller_facet_registry() const {
  if (facet_registry) return facet_registry;
  return app ? app->services.facet_registry.load() : nullptr;
}

bool contains_agents_md_chain_reminder(const std::vector<core::Message>& messages) {
  using Known = core::KnownSystemReminderReason;
  for (const core::Message& message : messages) {
    const auto* reminder = std::get_if<core::Message::SystemReminder>(&message.value);
    if (!reminder) continue;
    const Known* known = reminder->reminder.reason.known();
    if (!known) continue;
    if (std::holds_alternative<Known::AgentsMdChain>(known->value) ||
        std::holds_alternative<Known::AgentsMdChainInjected>(known->value))
      return true;
  }
  return false;
}

std::shared_ptr<state::AppState> session_app_state(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app;
  if (runner.session.subagent_context) return runner.session.subagent_context->app;
  return nullptr;
}

std::shared_ptr<const core::ToolMap> runner_tool_map(const TurnRunner& runner) {
  if (runner.session.app) {
    if (auto tools = runner.session.app->services.tool_registry.load()) return tools;
  } else if (runner.session.subagent_context && runner.session.subagent_context->tools) {
    return runner.session.subagent_context->tools;
  }
  return std::make_shared<const core::ToolMap>();
}

}  // namespace ow::daemon::turn_runner
