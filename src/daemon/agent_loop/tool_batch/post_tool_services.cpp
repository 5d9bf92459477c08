#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"

#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/plan_carriers.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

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
  std::vector<DeferredBatchItem> lsp_hints(const std::filesystem::path&, const std::filesystem::path&,
                                           std::map<std::string, bool>&) const override {
    return {};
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
