// Test support for session resume: message builders and a fixture over a real sessions root.
// Test code only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/system_reminders/resume.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::session_resume::testing {

using namespace ow::daemon::history::testing;
namespace fs = std::filesystem;

inline core::Message tool_use_message(std::string id) {
  core::Message::Assistant a;
  a.prompt_id = test_prompt();
  a.emitted_at = rl::Timestamp{1700000000, 0};
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), "bash", boost::json::value(), {}}});
  return {std::move(a)};
}

// A portable context transition that passes the load's native validation.
inline core::Message portable_transition_message() {
  core::PortableContextTransitionV1 transition;
  transition.transition_id = core::CompactionId::new_v7();
  transition.carriers = *core::NativeCarrierManifestV1::make(transition.transition_id, {});
  return {core::Message::PortableContextTransitionV1{std::move(transition)}};
}

inline core::Message spawn_message(std::string handle) {
  return {core::Message::SubagentSpawn{std::move(handle), "explore", "model-x", rl::Timestamp{1700000000, 0}}};
}

inline core::Message complete_message(std::string handle, std::string summary = "") {
  return {core::Message::SubagentComplete{std::move(handle),
                                          core::SubagentOutcome{core::SubagentResultKind::success, std::nullopt},
                                          std::move(summary), rl::Timestamp{1700000000, 0}}};
}

inline core::CurrentGoal test_goal(core::GoalLifecycleKnown lifecycle) {
  core::CurrentGoal g;
  g.id = core::GoalId("goal-1");
  g.lifecycle = lifecycle;
  g.summary = "ship the resume";
  return g;
}

inline core::Message goal_message(core::GoalLifecycleKnown lifecycle) {
  core::StateDelta delta{core::StateDelta::GoalMetadataChanged{core::GoalTransitionKnown::proposed, test_goal(lifecycle)}};
  return {core::Message::StateUpdate{std::move(delta), rl::Timestamp{1700000000, 0}}};
}

// One v1 line of `m` at `index` under the test capture's lineage.
inline std::string v1_line_text(std::uint64_t index, const core::Message& m) {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  return *session_history::to_line(session_history::capture(index, test_capture().lineage, {1700000000, 0},
                                                            test_capture().attribution(), inventory, minter, m));
}

// The records of a v1 log, in file order.
inline std::vector<session_history::HistoryRecordV1> records_of(const fs::path& log) {
  std::vector<session_history::HistoryRecordV1> out;
  for (const std::string& line : lines_of(slurp(log))) {
    if (line.empty()) continue;
    auto r = session_history::from_line(line);
    if (!r) throw std::runtime_error(r.error().display());
    out.push_back(std::move(*r));
  }
  return out;
}

// The daemon's own reminder builders over no configuration (every kind at its default): a test
// that includes this header links ow_daemon_system_reminders.
inline std::shared_ptr<ReminderBuilders> production_reminders() {
  return std::make_shared<system_reminders::ResumeReminders>(
      [] { return std::shared_ptr<const config::EffectiveConfig>(); });
}

// Commits by returning the goal (or the configured refusal or none) and recording it.
class InMemoryGoalDriver final : public GoalDriver {
 public:
  std::optional<std::string> refusal;
  bool commit_nothing = false;
  std::vector<core::CurrentGoal> committed;
  rt::Task<std::expected<std::optional<core::CurrentGoal>, std::string>> commit_paused(core::CurrentGoal goal) override {
    using R = std::expected<std::optional<core::CurrentGoal>, std::string>;
    if (refusal) co_return R(std::unexpect, *refusal);
    committed.push_back(goal);
    if (commit_nothing) co_return R(std::nullopt);
    co_return R(std::move(goal));
  }
};

struct Services {
  std::shared_ptr<InMemorySessionMetadataStore> metadata = std::make_shared<InMemorySessionMetadataStore>();
  std::shared_ptr<ReminderBuilders> reminders = production_reminders();
  std::shared_ptr<InMemoryGoalDriver> goals = std::make_shared<InMemoryGoalDriver>();
  std::shared_ptr<InMemoryStartupServices> startup = std::make_shared<InMemoryStartupServices>();
  std::shared_ptr<InMemoryFacetModelServices> facets = std::make_shared<InMemoryFacetModelServices>();
  std::shared_ptr<InMemoryCapabilityDowngrade> capabilities = std::make_shared<InMemoryCapabilityDowngrade>();
  std::shared_ptr<InMemoryMcpPlaceholders> mcp = std::make_shared<InMemoryMcpPlaceholders>();
  std::shared_ptr<InMemoryToolRegistryServices> tools = std::make_shared<InMemoryToolRegistryServices>();
  std::shared_ptr<InMemoryModelGroupRouting> model_groups = std::make_shared<InMemoryModelGroupRouting>();
  std::shared_ptr<InMemoryPermissionRebuild> permissions = std::make_shared<InMemoryPermissionRebuild>();
  RestoreServices all() const {
    return {metadata, reminders, goals, startup, facets, capabilities, mcp, tools, model_groups, permissions};
  }
};

inline core::ResolvedSelectionV1 selection_of(std::string model) {
  core::ResolvedSelectionV1 s;
  s.model = std::move(model);
  return s;
}

}  // namespace ow::daemon::session_resume::testing
