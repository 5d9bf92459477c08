// The reminders of a resume and the goal notices, word for word, each off when its kind is
// disabled; and where a resume was asked from, over real directories and links.
#include "daemon/system_reminders/resume.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/test_temp_dir.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::system_reminders::resume_test {
namespace {

namespace fs = std::filesystem;

const core::SystemReminder& reminder_of(const core::Message& message) {
  return std::get<core::Message::SystemReminder>(message.value).reminder;
}

config::Config disabling(std::string slug) {
  config::Config config;
  config.daemon.emplace();
  config.daemon->system_reminders.disabled = {std::move(slug)};
  return config;
}

core::CurrentGoal goal() {
  core::CurrentGoal g;
  g.summary = "ship the parser";
  g.continuation_count = 7;
  return g;
}

TEST(ResumeReminders, TextsSlugsAndSwitches) {
  struct Row {
    std::string slug;
    std::string title;
    std::string reason;
    std::function<std::optional<core::Message>(const config::Config&)> build;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"session-resumed", "Session resumed", "session_resumed",
       [](const config::Config& c) { return build_session_resumed_message(c); },
       "This session has been resumed from saved history.\n"
       "\n"
       "The shell environment has been recaptured fresh. Environment variables\n"
       "that were set during the previous session may no longer be available.\n"
       "Use `test -n \"$VAR_NAME\" && echo \"set\" || echo \"unset\"` to check\n"
       "variable availability. Do NOT echo variable values directly, especially\n"
       "for API keys or secrets.\n"
       "\n"
       "Some in-progress work from the previous session may need to be redone."},
      {"resumed-from-different-directory", "Resumed from a different directory", "resumed_from_different_directory",
       [](const config::Config& c) { return build_resumed_from_different_directory_message(c, "/w/app", "/w/other"); },
       "This session was resumed from a different directory than the session's\nproject root.\n\n"
       "Session project root: /w/app\nDirectory the session was resumed from: /w/other\n\n"
       "Relative paths in file tools resolve against the session project root, and\n"
       "file access is confined to the project root plus paths the user has\n"
       "granted for this session. The directory you were resumed from is outside\n"
       "that scope until access is granted. To work there, call pushd with that\n"
       "directory; the user will be asked to approve it, and approval also grants\n"
       "read access. Otherwise, work relative to the session project root."},
      {"goal-paused-on-resume", "Goal paused on resume", "goal_reminder",
       [](const config::Config& c) { return build_goal_paused_on_resume_message(c, goal()); },
       "Your goal was paused when this session was resumed.\n\nGoal: ship the parser\nUse `/goal resume` to pick up "
       "where you left off, then send a prompt to continue."},
      {"goal-fuel-exhausted", "Goal continuation limit reached", "goal_reminder",
       [](const config::Config& c) { return build_goal_fuel_exhausted_message(c, goal(), 50); },
       "Automatic continuations for the active goal reached the configured limit.\n\nGoal: ship the parser\n"
       "Continuations used: 7\nLimit: 50\nUpdate the goal or use `/goal resume` after deciding how to continue."},
      {"goal-empty-response-paused", "Goal paused after empty responses", "goal_reminder",
       [](const config::Config& c) { return build_goal_empty_response_paused_message(c); },
       "Automatic goal continuation paused after repeated provider responses produced no visible output. Send a "
       "prompt when you are ready to continue the goal."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.slug);
    const std::optional<core::Message> built = row.build(unconfigured());
    ASSERT_TRUE(built);
    EXPECT_EQ(reminder_of(*built).slug, row.slug);
    EXPECT_EQ(reminder_of(*built).display_name, row.title);
    EXPECT_EQ(reminder_of(*built).reason.tag(), row.reason);
    EXPECT_EQ(reminder_of(*built).body, row.body);
    EXPECT_FALSE(row.build(disabling(row.slug)));
    EXPECT_TRUE(row.build(disabling("context-pressure")));
  }
}

TEST(ResumeReminders, WhereTheResumeWasAskedFrom) {
  base::TempDir tmp;
  const fs::path root = tmp.path() / "app";
  fs::create_directories(root / "sub");
  fs::create_directories(tmp.path() / "sibling");
  fs::create_directories(tmp.path() / "apple");
  fs::create_directory_symlink(root, tmp.path() / "link-to-app");
  struct Row {
    std::string name;
    std::optional<fs::path> from;
    bool outside;
  };
  const std::vector<Row> rows = {
      {"not given", std::nullopt, false},
      {"the root", root, false},
      {"the root with a trailing separator", root.string() + "/", false},
      {"a subdirectory", root / "sub", false},
      {"the root through a link", tmp.path() / "link-to-app", false},
      {"a sibling", tmp.path() / "sibling", true},
      {"a sibling sharing the root's prefix", tmp.path() / "apple", true},
      {"a missing directory under the root, compared as given", root / "gone", false},
      {"a missing directory elsewhere, compared as given", tmp.path() / "gone", true},
  };
  for (const Row& row : rows) {
    const std::optional<fs::path> outside = resume_cwd_outside_root(root, row.from);
    EXPECT_EQ(outside.has_value(), row.outside) << row.name;
    if (outside) {
      EXPECT_EQ(*outside, *row.from) << row.name << ": as given";
    }
  }
}

TEST(ResumeReminders, TheServiceReadsTheConfigurationInForceAndStampsTheCallersTime) {
  std::shared_ptr<const config::EffectiveConfig> in_force;
  const ResumeReminders reminders([&] { return in_force; });
  const base::Timestamp at{1'800'000'000, 0};
  const std::optional<core::Message> resumed = reminders.build_session_resumed_message(at);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(reminder_of(*resumed).emitted_at, at);
  config::EffectiveConfig effective;
  effective.config = disabling("session-resumed");
  in_force = std::make_shared<const config::EffectiveConfig>(std::move(effective));
  EXPECT_FALSE(reminders.build_session_resumed_message(at));
  EXPECT_TRUE(reminders.build_goal_paused_on_resume_message(goal(), at));
  EXPECT_FALSE(reminders.build_active_plan_updated_message("/p/plan.md", "\n", at));
  EXPECT_EQ(reminder_of(*reminders.build_active_plan_updated_message("/p/plan.md", "1. x", at)).emitted_at, at);
}

}  // namespace
}  // namespace ow::daemon::system_reminders::resume_test
