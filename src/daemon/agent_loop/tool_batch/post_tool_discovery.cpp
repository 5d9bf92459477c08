// After each call of a batch: the AGENTS.md files of the directories the call touched, inside
// the project, reach the model once. The records go to the batch's deferred list and take effect
// when the batch commits them; the hit ledger is written at once.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/event/daemon_event.hpp"
#include "core/message/system_reminder.hpp"
#include "core/tool/tool.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agents_context/agents_context.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/agents_context/agents_md.hpp"
#include "daemon/agents_ledger/agents_ledger.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/templating/template_context.hpp"
#include "daemon/tool_registry/tool_metadata.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

namespace fs = std::filesystem;
using turn_runner::TurnRunner;
constexpr std::string_view kPostToolDiscoveryTarget = "ostrawind_daemon::agents_md";
constexpr std::string_view kBlockingName = "agents-md-discovery";
constexpr std::string_view kSymlinkedComponent = "skipping AGENTS.md discovery through symlinked path component";

struct Confinement {
  fs::path project;     // as the runner holds it
  fs::path canonical;
};

std::optional<Confinement> confinement_blocking(const fs::path& project) {
  std::error_code ec;
  fs::path canonical = fs::canonical(project, ec);
  if (ec) return std::nullopt;
  return Confinement{project, std::move(canonical)};
}

// The canonical form must lie in the project, and the directory as written must reach it
// through real directories only: a link inside the project could point anywhere later.
bool allows_dir_blocking(const Confinement& confinement, const fs::path& dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  if (ec) return false;
  if (!agents_context::path_within(canonical, confinement.canonical)) {
    OW_LOG_WARN(kPostToolDiscoveryTarget, "skipping AGENTS.md discovery outside project root", {"path", dir.string()},
                {"canonical", canonical.string()}, {"project", confinement.canonical.string()});
    return false;
  }
  auto d = dir.begin();
  for (auto p = confinement.project.begin(); p != confinement.project.end(); ++p, ++d) {
    if (p->empty()) continue;   // a trailing separator of the project text
    if (d == dir.end() || *d != *p) {
      OW_LOG_WARN(kPostToolDiscoveryTarget, kSymlinkedComponent, {"path", dir.string()});
      return false;
    }
  }
  fs::path running = confinement.project;
  for (; d != dir.end(); ++d) {
    const fs::path& part = *d;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.has_root_name() || part.has_root_directory()) {
      OW_LOG_WARN(kPostToolDiscoveryTarget, kSymlinkedComponent, {"path", dir.string()});
      return false;
    }
    running /= part;
    const fs::file_status status = fs::symlink_status(running, ec);
    if (ec || fs::is_symlink(status) || !fs::exists(status)) {
      OW_LOG_WARN(kPostToolDiscoveryTarget, kSymlinkedComponent, {"path", dir.string()});
      return false;
    }
  }
  return true;
}

fs::path project_of(const TurnRunner& runner) {
  if (!runner.identity.project_dir.empty()) return runner.identity.project_dir;
  if (runner.session.app) return runner.session.app->identity.session_context.project_dir;
  return {};
}

core::DurableSessionState session_state_of(const TurnRunner& runner) {
  if (runner.session.session_state) return runner.session.session_state->get();
  if (runner.session.app) return runner.session.app->session.session_state.get();
  return {};
}

bool latch_present(const TurnRunner& runner, const std::string& key) {
  auto has = [&](const core::DurableSessionState& s) { return s.context_scratch.contains(key); };
  if (runner.session.session_state) return runner.session.session_state->with(has);
  if (runner.session.app) return runner.session.app->session.session_state.with(has);
  return false;
}

// The AGENTS.md template context before the post-tool changes: the main conversation's from the
// state, a sub-agent's from its runner context (its facet, the session's registries, the
// runner's own configuration and client context).
templating::TemplateContext runner_template_context(const TurnRunner& runner, std::vector<std::string> names) {
  const templating::ActiveModelDescriptor model = agents_context::model_descriptor(runner.model.model);
  if (runner.session.app) {
    templating::TemplateContext context = agents_context::agents_md_template_context_from_state(*runner.session.app, model);
    context.available_undeferred_tools = names;
    context.available_tools = std::move(names);
    return context;
  }
  const turn_runner::SubagentRuntimeContext& own = *runner.session.subagent_context;
  agents_context::SubagentTemplateSources sources;
  sources.facet_name = own.caller_facet_name();
  sources.facets = own.caller_facet_registry();
  if (own.app) {
    sources.skills = own.app->services.skill_registry.load();
    sources.project_vars = agents_context::project_vars_of(*own.app);
  }
  if (const std::shared_ptr<const config::EffectiveConfig>& config = runner.session.config) {
    for (const auto& server : config->config.mcp_servers) sources.mcp_server_names.push_back(server.first);
    sources.spice_level = config->config.daemon ? static_cast<std::uint8_t>(config->config.daemon->spice_level) : 1;
  }
  sources.project_dir = project_of(runner);
  sources.harness_type = runner.identity.client_context.first;
  sources.orchestrators = runner.identity.client_context.second;
  return agents_context::agents_md_template_context_for_subagent(sources, model, std::move(names));
}

// The runner's template context with the batch's tools and their library.
rt::Task<templating::TemplateContext> post_tool_template_context(std::shared_ptr<TurnRunner> runner,
                                                                 std::shared_ptr<const core::ToolMap> tools) {
  std::vector<std::string> names = tools ? agents_context::sorted_tool_names(*tools) : std::vector<std::string>{};
  templating::TemplateContext context = runner_template_context(*runner, std::move(names));
  context.available_subagents.clear();
  std::vector<templating::TemplateToolLibraryEntry> library;
  if (tools) {
    for (const auto& [name, tool] : *tools) {
      if (!tool) continue;
      const core::ToolDefinition definition = co_await tool->definition();
      library.push_back(templating::tool_definition_library_entry(definition));
    }
  }
  std::stable_sort(library.begin(), library.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  context.tool_library = std::move(library);
  co_return context;
}

// The runner's own loader: the state's shared one for the main conversation, the launch's for a
// sub-agent (its own loaded set, never the parent's). None: nothing to compare with.
std::optional<agents_context::AgentsLoader> runner_loader(const TurnRunner& runner) {
  if (runner.session.app) return agents_context::shared_loader(*runner.session.app);
  if (runner.session.subagent_context && runner.session.subagent_context->agents_loader)
    return *runner.session.subagent_context->agents_loader;
  return std::nullopt;
}

struct LookUp {
  bool allowed = false;
  std::optional<fs::path> file;
};

class ProjectContextDiscovery final : public PostToolContextDiscovery {
 public:
  rt::Task<std::expected<void, TurnError>> discover_post_tool_context(
      std::shared_ptr<TurnRunner> runner, std::string tool_name, boost::json::value input, bool call_failed,
      std::optional<core::ReadRecord> provenance, std::shared_ptr<const core::ToolMap> tools,
      std::vector<DeferredBatchItem>* deferred) override {
    using Ok = std::expected<void, TurnError>;
    const fs::path project = project_of(*runner);
    const std::vector<fs::path> dirs = tool_registry::discovery_dirs_for_tool(tool_name, input, project);
    if (dirs.empty()) co_return Ok{};
    const std::optional<agents_context::AgentsLoader> own_loader = runner_loader(*runner);
    if (!own_loader) co_return Ok{};
    const agents_context::AgentsLoader loader = *own_loader;
    // Only the main conversation keeps a hit ledger; a sub-agent's hits write its inventory alone.
    const std::shared_ptr<state::AppState> ledger = runner->session.app;

    tool_registry::ReadPathContext read_context{project, session_state_of(*runner).cwd.current(), nullptr};
    if (read_context.working_directory.empty()) read_context.working_directory = project;
    // Coroutine arguments are named first (see docs/HACKING.md).
    std::string read_tool = tool_name;
    boost::json::value read_input = input;
    const std::optional<fs::path> read_path = co_await tool_registry::successful_read_path_for_tool_async(
        std::move(read_tool), std::move(read_input), std::move(read_context), call_failed);

    auto confine = [project] { return confinement_blocking(project); };
    auto confining = rt::spawn_blocking(std::move(confine), std::string(kBlockingName));
    auto made = co_await confining.join();
    if (!made || !*made) {
      OW_LOG_WARN(kPostToolDiscoveryTarget, "could not canonicalize project path for AGENTS.md discovery", {"path", project.string()});
      co_return Ok{};
    }
    const Confinement confinement = std::move(**made);
    // Built when the first file is about to be loaded: a call that finds nothing awaits no definition.
    std::optional<templating::TemplateContext> context;

    for (const fs::path& dir : dirs) {
      auto job = [confinement, dir, loader] {
        LookUp out;
        out.allowed = allows_dir_blocking(confinement, dir);
        if (out.allowed) out.file = loader.discover_in_directory(dir);
        return out;
      };
      auto looking = rt::spawn_blocking(std::move(job), std::string(kBlockingName));
      auto looked = co_await looking.join();
      if (!looked || !looked->allowed || !looked->file) continue;
      const fs::path file = std::move(*looked->file);

      if (read_path && paths_match_lexically(*read_path, file)) {
        OW_LOG_DEBUG(kPostToolDiscoveryTarget, "skipping AGENTS.md injection because the read tool already returned this file",
                     {"path", file.string()});
        const std::optional<core::ReadRecord> matched = core::provenance_matching_path(provenance, file);
        fs::path hit_path = matched ? matched->path : file;
        if (ledger) {
          std::string hit_hash = matched ? matched->content_hash : std::string();
          std::optional<state::LoadedAgentsMd> no_pair;
          const bool mark = matched && matched->flag;
          std::shared_ptr<state::AppState> hit_ledger = ledger;
          co_await agents_ledger::record_agents_md_hit_with_read(std::move(hit_ledger), std::move(hit_path), std::move(hit_hash),
                                                                 std::move(no_pair), false, mark);
        } else {
          deferred->push_back(DeferredBatchItem{{agents_md::inventory_delta(hit_path)}, std::nullopt, std::nullopt});
        }
        continue;
      }

      if (!context) {
        std::shared_ptr<TurnRunner> for_context = runner;
        std::shared_ptr<const core::ToolMap> batch_tools = tools;
        context = co_await post_tool_template_context(std::move(for_context), std::move(batch_tools));
      }
      fs::path tree_root = file;
      fs::path confinement_root = project;
      templating::TemplateContext tree_context = *context;
      agents_context::ContextTree tree =
          co_await loader.load_context_tree(std::move(tree_root), std::move(confinement_root), std::move(tree_context), true);
      if (tree.loaded.empty()) {
        agents_context::AgentsLoader known_loader = loader;
        std::shared_ptr<state::AppState> known_ledger = ledger;
        fs::path known = file;
        co_await known_file(std::move(known_loader), std::move(known_ledger), std::move(known), deferred);
        continue;
      }
      for (agents_context::AgentsContextFile& loaded : tree.loaded) {
        std::vector<core::StateDelta> deltas{agents_md::inventory_delta(loaded.path)};
        const std::string latch = agents_md::path_latch_key(loaded.path);
        if (latch_present(*runner, latch)) {
          deferred->push_back(DeferredBatchItem{std::move(deltas), std::nullopt, std::nullopt});
        } else {
          deltas.push_back(core::StateDelta{
              core::StateDelta::ScratchWrite{core::ScratchPad::context, latch, boost::json::value(true)}});
          core::Message reminder{core::Message::SystemReminder{
              agents_md::discovery_injection_message(core::AgentsMdEntry{loaded.path, loaded.content})}};
          deferred->push_back(DeferredBatchItem{std::move(deltas), std::move(reminder), std::nullopt});
        }
        core::DaemonEvent event(
            core::DaemonEvent::ContextLoaded{loaded.path.string(), loaded.dedup, runner->identity.subagent_handle});
        std::shared_ptr<TurnRunner> sender = runner;
        OW_CO_TRY(std::ignore, co_await turn_runner_impl::send_event(std::move(sender), std::move(event)));
      }
    }
    co_return Ok{};
  }

 private:
  // Loaded before (start-up, an earlier call or directory): refresh its hit.
  static rt::Task<void> known_file(agents_context::AgentsLoader loader, std::shared_ptr<state::AppState> ledger,
                                   fs::path file, std::vector<DeferredBatchItem>* deferred) {
    auto job = [file]() -> std::optional<fs::path> {
      std::error_code ec;
      fs::path c = fs::canonical(file, ec);
      if (ec) return std::nullopt;
      return c;
    };
    auto canonicalising = rt::spawn_blocking(std::move(job), std::string(kBlockingName));
    auto canonical = co_await canonicalising.join();
    if (!canonical || !*canonical) co_return;
    const std::map<fs::path, std::string> set = loader.loaded_set_copy();
    auto found = set.find(**canonical);
    if (found == set.end()) co_return;
    if (ledger) {
      std::string hash = found->second;
      std::optional<state::LoadedAgentsMd> no_pair;
      fs::path hit_path = file;
      co_await agents_ledger::record_agents_md_hit_with_read(std::move(ledger), std::move(hit_path), std::move(hash), std::move(no_pair),
                                                             false, false);
    } else {
      deferred->push_back(DeferredBatchItem{{agents_md::inventory_delta(file)}, std::nullopt, std::nullopt});
    }
  }
};

}  // namespace

std::shared_ptr<PostToolContextDiscovery> project_context_discovery() {
  static const std::shared_ptr<PostToolContextDiscovery> discovery = std::make_shared<ProjectContextDiscovery>();
  return discovery;
}

}  // namespace ow::daemon::agent_loop::tool_batch
