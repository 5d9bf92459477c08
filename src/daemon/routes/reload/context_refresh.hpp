// The project context a reload re-reads before it commits: the project variables, the AGENTS.md
// context rendered against the staged registries and model (and rendered again when the new
// configuration changes the core tools), the permission-monitor switch event, and the caches
// that depend on configuration. What must become live with the rest of the reload goes into the
// staged record; warnings go to the session's pending load warnings at once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/event/daemon_event.hpp"
#include "daemon/routes/reload/staging.hpp"
#include "daemon/templating/template_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes::config_reload {

struct ContextRefresh {
  // The first AGENTS.md load delivered other files, or other content, than the session's
  // loader had delivered when the refresh began.
  bool context_files_reloaded = false;
  std::optional<core::DaemonEvent> monitor_switch_event;
  // 1, or 2 when the core tool keys changed and the context was rendered again.
  int agents_md_loads = 0;
};

rt::Task<ContextRefresh> refresh_context_before_commit(ReloadStagedState& staged, std::shared_ptr<state::AppState> app);

// The tool names a registry built (never published) for `config` and `model` offers, without
// the tools the live configuration disables. Empty when the build fails.
rt::Task<std::optional<std::set<std::string>>> rebuilt_core_tool_keys(std::shared_ptr<state::AppState> app,
                                                                      std::shared_ptr<const config::EffectiveConfig> config,
                                                                      config::ModelConfig model);

// `context` with the tool lists taken over, the deferred list and tool library emptied, the
// configuration's MCP servers and spice level; an existing facet name stays.
templating::TemplateContext updated_agents_template_context(templating::TemplateContext context, const std::string& facet,
                                                            std::vector<std::string> tools,
                                                            std::vector<std::string> undeferred,
                                                            const config::Config& config);

}  // namespace ow::daemon::routes::config_reload
