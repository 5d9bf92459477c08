// What a successful call may leave for the post-batch step beyond its own deltas: the plan
// carriers and the plan-review reminder of the plan tools, language-server hints after a read,
// and the AGENTS.md context of the paths a call used.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/message/message.hpp"
#include "core/tool/sinks.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::tool_batch {

class PostToolReminders {
 public:
  virtual ~PostToolReminders() = default;
  // write_plan with its content, while a plan file is active.
  virtual std::optional<core::Message> active_plan_updated(const std::filesystem::path& plan,
                                                           std::string_view content) const = 0;
  // edit_plan with its replacement, while a plan file is active.
  virtual std::optional<core::Message> active_plan_replacement(const std::filesystem::path& plan,
                                                               std::string_view old_text,
                                                               std::string_view new_text) const = 0;
  virtual std::optional<core::Message> plan_review_required(std::string_view tool_name_prefix,
                                                            bool can_start_reviewer) const = 0;
  // The language-server hints to defer after the main session's successful read of `read_path`
  // (relative to `current_dir`): the latches and at most one "Language server missing" reminder.
  // `decided` is the batch's record of servers decided already; it gains those decided now.
  virtual std::vector<DeferredBatchItem> lsp_hints(const turn_runner::TurnRunner& runner,
                                                   const std::filesystem::path& read_path,
                                                   const std::filesystem::path& current_dir,
                                                   std::set<std::string, std::less<>>& decided) const = 0;
};

// The daemon's plan carriers, plan review and language-server hints.
std::shared_ptr<const PostToolReminders> daemon_post_tool_reminders();

class PostToolContextDiscovery {
 public:
  virtual ~PostToolContextDiscovery() = default;
  // Appends the records of newly found context files to `deferred`. Fails only when an event
  // cannot be sent; the records appended before stay.
  virtual rt::Task<std::expected<void, TurnError>> discover_post_tool_context(
      std::shared_ptr<turn_runner::TurnRunner> runner, std::string tool_name, boost::json::value input,
      bool call_failed, std::optional<core::ReadRecord> provenance, std::shared_ptr<const core::ToolMap> tools,
      std::vector<DeferredBatchItem>* deferred) = 0;
};

// Finds nothing.
std::shared_ptr<PostToolContextDiscovery> empty_post_tool_context_discovery();
// The AGENTS.md files of the directories a call touched, inside the project (the driver's default).
std::shared_ptr<PostToolContextDiscovery> project_context_discovery();

}  // namespace ow::daemon::agent_loop::tool_batch
