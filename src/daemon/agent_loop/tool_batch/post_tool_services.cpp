#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"

#include <algorithm>
#include <cctype>

#include "daemon/agent_loop/safe_points/runner_state.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_steps.hpp"
#include "daemon/lsp_hint/lsp_hint.hpp"
#include "daemon/lsp_runtime/lsp_runtime.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using turn_runner::TurnRunner;

std::vector<DeferredBatchItem> daemon_lsp_hints(const TurnRunner& runner, const std::filesystem::path& read_path,
                                                const std::filesystem::path& current_dir,
                                                std::set<std::string, std::less<>>& decided) {
  const std::shared_ptr<safe_points::SessionStateSlot> state = safe_points::session_state_of(runner);
  if (!state || !runner.session.app) return {};
  const config::Config& config = safe_points::reminder_config(runner);
  const lsp::ServerOverrides overrides =
      daemon::lsp_runtime::lsp_server_overrides(config.daemon ? &config.daemon->lsp : nullptr);
  const std::filesystem::path file = read_path.is_absolute() ? read_path : current_dir / read_path;
  const std::filesystem::path root = driver_detail::project_root_of(runner);
  std::optional<std::string> extension = lsp::file_name_parts(file).extension;
  if (extension) std::ranges::transform(*extension, extension->begin(), [](unsigned char c) { return std::tolower(c); });
  // The candidates' latches, read under one lock.
  std::set<std::string, std::less<>> latched;
  state->with([&](const core::DurableSessionState& s) {
    for (auto it = s.session_scratch.lower_bound(std::string(lsp_hint::kLatchPrefix));
         it != s.session_scratch.end() && it->first.starts_with(lsp_hint::kLatchPrefix); ++it)
      if (safe_points::reminder_latch(s, it->first)) latched.insert(it->first);
  });
  // A server resolves as the language-server tool would start it, the project's own TypeScript
  // compiler included.
  const daemon::lsp_runtime::DaemonCatalogProbe machine;
  const daemon::lsp_runtime::ProjectTypeScriptProbe probe(
      machine, daemon::lsp_runtime::project_typescript_compiler(root, file, machine, overrides));
  lsp_hint::LspHintQuery query;
  query.file = file;
  query.extension = std::move(extension);
  query.overrides = &overrides;
  query.latched = [&](std::string_view server) { return latched.contains(lsp_hint::latch_key(server)); };
  query.decided = &decided;
  query.applicable = [&](const lsp::CatalogSelection& s) { return lsp::candidate_root_resolves(s, root, file, probe); };
  query.resolves = [&](std::string_view command) { return probe.binary_resolves(command); };
  // A switched-off reminder is not delivered, but its latch is still written: switching it on
  // later does not replay the reads before.
  const bool deliver = system_reminders::lsp_server_missing_enabled(config);
  std::vector<DeferredBatchItem> items;
  for (const lsp_hint::LspHintDecision& decision : lsp_hint::lsp_hint_decisions(query)) {
    if (const std::string* server = lsp_hint::latched_server(decision)) decided.insert(*server);
    std::optional<lsp_hint::DeferredEntry> entry = lsp_hint::deferred_entry(decision);
    if (!entry) continue;
    DeferredBatchItem item{std::move(entry->deltas), std::nullopt, std::nullopt};
    if (deliver) {
      item.message = std::move(entry->reminder);
      item.event = std::move(entry->event);
    }
    items.push_back(std::move(item));
  }
  return items;
}

class DaemonReminders final : public PostToolReminders {
 public:
  std::optional<core::Message> active_plan_updated(const std::filesystem::path& plan,
                                                   std::string_view content) const override {
    return system_reminders::build_active_plan_updated_message(plan, content);
  }
  std::optional<core::Message> active_plan_replacement(const std::filesystem::path& plan, std::string_view old_text,
                                                       std::string_view new_text) const override {
    return system_reminders::build_active_plan_replacement_message(plan, old_text, new_text);
  }
  std::optional<core::Message> plan_review_required(std::string_view tool_name_prefix,
                                                    bool can_start_reviewer) const override {
    return system_reminders::build_plan_review_required_message(tool_name_prefix, can_start_reviewer);
  }
  std::vector<DeferredBatchItem> lsp_hints(const TurnRunner& runner, const std::filesystem::path& read_path,
                                           const std::filesystem::path& current_dir,
                                           std::set<std::string, std::less<>>& decided) const override {
    return daemon_lsp_hints(runner, read_path, current_dir, decided);
  }
};

class NoContextDiscovery final : public PostToolContextDiscovery {
 public:
  rt::Task<std::expected<void, TurnError>> discover_post_tool_context(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      std::string, boost::json::value, bool,
                                                                      std::optional<core::ReadRecord>,
                                                                      std::shared_ptr<const core::ToolMap>,
                                                                      std::vector<DeferredBatchItem>*) override {
    co_return std::expected<void, TurnError>{};
  }
};

}  // namespace

std::shared_ptr<const PostToolReminders> daemon_post_tool_reminders() {
  static const std::shared_ptr<const PostToolReminders> daemon = std::make_shared<DaemonReminders>();
  return daemon;
}

std::shared_ptr<PostToolContextDiscovery> empty_post_tool_context_discovery() {
  static const std::shared_ptr<PostToolContextDiscovery> inert = std::make_shared<NoContextDiscovery>();
  return inert;
}

}  // namespace ow::daemon::agent_loop::tool_batch
