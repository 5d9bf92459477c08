// POST /clear and POST /reset-shell served in process over a real session on disk with a
// scripted hook dispatcher: the post-clear hooks' input, events and reminder, the plugin step,
// the usage side file, and the refusals that change nothing. The main road (fencepost, queue,
// sub-agents, events and the interface) runs through the real binary in
// tests/e2e/context_clear_test.cpp.
#include "daemon/routes/clear/clear.hpp"

#include <gtest/gtest.h>

#include "daemon/history/paths.hpp"
#include "daemon/routes/reset_shell/reset_shell.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace clear_route_test {
namespace {

using testing::hook;

class ClearRoute : public testing::PromptRouteFixture {
 protected:
  std::expected<void, ClearError> clear() { return harness_.run(clear_context(app_)); }
  // The message types of the log, in order.
  std::vector<std::string> kinds_in_log() const {
    std::vector<std::string> out;
    for (const std::string& line : log_lines()) {
      const auto at = line.find("\"message\":{\"type\":\"");
      if (at == std::string::npos) continue;
      const auto start = at + std::string_view("\"message\":{\"type\":\"").size();
      out.push_back(line.substr(start, line.find('"', start) - start));
    }
    return out;
  }
  bool slot_free() const { return !slot_busy() && session_switch::TurnSlotGuard::try_acquire(app_).has_value(); }
};

TEST_F(ClearRoute, PostClearHooksCountTheClearsAndLeaveTheirReminderPersistedOnly) {
  hooks_->answer("post_clear", {hook("greeter", {{"outcome", "allow"}, {"additional_context", "fresh start"}}), hook("silent", {{"outcome", "allow"}})});
  for (std::uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    (void)events();
    const auto cleared = clear();
    ASSERT_TRUE(cleared) << cleared.error().message();
    const auto inputs = hooks_->inputs.get();
    ASSERT_EQ(inputs.size(), round);
    EXPECT_EQ(inputs.back().at("clear_count").to_number<std::uint64_t>(), round);
    EXPECT_EQ(inputs.back().at("session_id").as_string(), app_->session_id().as_str());

    const std::vector<std::string> kinds = kinds_in_log();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds[kinds.size() - 2], "context_cleared");
    EXPECT_EQ(kinds.back(), "system_reminder") << "the hook's context follows the fencepost";
    EXPECT_NE(log_lines().back().find("fresh start"), std::string::npos);

    const std::vector<core::DaemonEvent> seen = events();
    EXPECT_EQ(only<core::DaemonEvent::HookFired>(seen).size(), 2u) << "one event per hook";
    EXPECT_EQ(only<core::DaemonEvent::ContextCleared>(seen).size(), 1u);
    for (const auto& reminder : only<core::DaemonEvent::SystemReminder>(seen))
      EXPECT_EQ(reminder.body.find("fresh start"), std::string::npos) << "the hook reminder was emitted";
    // hook_fired comes before context_cleared.
    std::size_t fired_at = seen.size(), cleared_at = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (fired_at == seen.size() && std::holds_alternative<rl::Box<core::DaemonEvent::HookFired>>(seen[i].v)) fired_at = i;
      if (std::holds_alternative<core::DaemonEvent::ContextCleared>(seen[i].v)) cleared_at = i;
    }
    EXPECT_LT(fired_at, cleared_at);
    EXPECT_TRUE(slot_free());
  }
}

TEST_F(ClearRoute, WithoutHookContextOnlyTheFencepostIsAppended) {
  ASSERT_TRUE(clear());
  const std::vector<std::string> kinds = kinds_in_log();
  // The project is no repository: no status reminder either.
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "context_cleared");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "system_reminder"), 0);
}

TEST_F(ClearRoute, TheClearRunsThePluginStepAndDropsTheUsageOfTheOldContext) {
  const auto usage_file = history::usage_sibling_path(session_dir());
  std::filesystem::create_directories(session_dir());
  session_history::testing::spit(usage_file, "{}");
  app_->session.session_history.usage->set(usage::UsageSnapshot{});
  ASSERT_TRUE(clear());
  EXPECT_FALSE(std::filesystem::exists(usage_file));
  EXPECT_FALSE(app_->session.session_history.usage->get().has_value());
  EXPECT_EQ(app_->services.plugin_lifecycle.get()->trace_steps(),
            (std::vector<std::string>{"before_clear", "scheduler_clear_invoked", "after_clear"}));
  // A second clear finds no side file and still succeeds.
  ASSERT_TRUE(clear());
  EXPECT_EQ(app_->services.plugin_lifecycle.get()->trace_steps().size(), 6u);
}

TEST_F(ClearRoute, RefusalsChangeNothing) {
  app_->session.shell_env.with([](core::SessionShellEnv& env) { env.env_vars["Z"] = "1"; });
  {
    std::optional<session_switch::TurnSlotGuard> held = session_switch::TurnSlotGuard::try_acquire(app_);
    ASSERT_TRUE(held);
    const auto busy = clear();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().status(), 409);
    const auto reset = harness_.run(reset_shell_environment(app_));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().status(), 409);
    EXPECT_EQ(reset.error().message(), "a turn is already in flight for this session");
  }
  app_->latch_durable_state_inconsistent();
  const auto cleared = clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().status(), 503);
  EXPECT_EQ(cleared.error().code(), "durable_state_inconsistent");
  const auto reset = harness_.run(reset_shell_environment(app_));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().status(), 503);
  const std::vector<std::string> kinds = kinds_in_log();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "context_cleared"), 0);
  EXPECT_EQ(app_->session.shell_env.get().env_vars.at("Z"), "1") << "a refused reset touched the environment";
  EXPECT_TRUE(slot_free());
}

TEST_F(ClearRoute, AShellResetPutsTheWholeStartupShellBack) {
  const core::SessionShellEnv startup{"alias ll='ls -l'", "", "shopt -s extglob", {{"KEEP", "kept"}}};
  app_->session.initial_shell_env.store(startup);
  app_->session.shell_env.set(core::SessionShellEnv{"alias zz='echo'", "zf () { :; }", "", {{"KEEP", "changed"}, {"Z", "1"}}});
  (void)events();
  const std::size_t logged = log_lines().size();
  ASSERT_TRUE(harness_.run(reset_shell_environment(app_)));
  EXPECT_EQ(app_->session.shell_env.get(), startup);
  const auto changed = only<core::DaemonEvent::SessionStateChanged>(events());
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].domains, std::vector<core::SessionStateDomain>{core::SessionStateDomain::env()});
  EXPECT_EQ(log_lines().size(), logged) << "the reset was written to the conversation";
  EXPECT_TRUE(slot_free());
}

}  // namespace
}  // namespace clear_route_test
}  // namespace ow::daemon::routes
