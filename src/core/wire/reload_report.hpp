// The report of one configuration reload (POST /reload and the reload_completed event). A
// reload is not transactional across targets: each target reloads or fails on its own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {

// Declaration order is the order of `failed`. Clients must treat the set as open.
enum class ReloadSubsystem {
  facets, hooks, permissions, context_files, extensions, subagents, skills, providers, active_model, mcp,
  permission_monitor, plugins
};
OW_RL_DECLARE(ReloadSubsystem);

struct ReloadResponse {
  bool queued = false;
  bool facets_changed = false;
  bool hooks_changed = false;
  bool permissions_changed = false;
  bool context_files_reloaded = false;
  bool extensions_changed = false;
  bool subagents_changed = false;
  bool skills_changed = false;
  bool mcp_servers_changed = false;
  bool permission_monitor_changed = false;
  bool plugins_changed = false;
  bool plugins_deferred = false;
  std::vector<ReloadSubsystem> failed;   // each at most once, in declaration order
  std::vector<std::string> failed_details;
  std::optional<RevisionString> resulting_cursor;
  std::optional<RevisionString> target_revision;

  // The immediate answer when the reload waits for the running turn.
  static ReloadResponse queued_acknowledgement();
  // A queued reload whose run ended in an error instead of a report; `message` is the
  // error's own text when it has one.
  static ReloadResponse queued_run_failed(std::optional<std::string> message);
  friend bool operator==(const ReloadResponse&, const ReloadResponse&) = default;
};
OW_RL_DECLARE(ReloadResponse);

// Collects failures in the order they happen and writes them out as a report wants them.
class ReloadFailures {
 public:
  void fail(ReloadSubsystem target);
  void fail_with_detail(ReloadSubsystem target, std::string detail);
  // Fills `failed` (declaration order, no repeats) and `failed_details` (recorded order).
  void write_to(ReloadResponse& report) const;

 private:
  std::set<ReloadSubsystem> targets_;
  std::vector<std::string> details_;
};

}  // namespace ow::core
