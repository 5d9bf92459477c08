// Built-in reminders through the real daemon that `ostrawind new --no-attach` starts, its model
// a python3 Chat Completions server on 127.0.0.1 that records every request body: the
// task-tracking and conversation-update nudges on their iterations, a kind disabled in the
// project's configuration and an unexposed tool leaving theirs out, and the context-pressure
// reminder once while its latch holds, across turns and a resume. A python3 reader of /events
// checks that each reminder is in log.jsonl when its event arrives.
#include "daemon/system_reminders/builders.hpp"
#include "reminder_session.hpp"

namespace ow::e2e {
namespace {

using namespace reminders;

class reminder_delivery : public ReminderSession {};

TEST_F(reminder_delivery, NudgesArriveOnTheirIterations) {
  start();
  turn("look around [calls=8]");
  const std::vector<Request> iterations = requests_of("look around");
  ASSERT_EQ(iterations.size(), 9u);
  const std::string task_tracking = wrapped(daemon::system_reminders::build_task_tracking_nudge_message(""));
  const std::string conversation_update = wrapped(daemon::system_reminders::build_conversation_update_nudge_message(""));
  for (std::size_t i = 0; i < iterations.size(); ++i) {
    const std::size_t iteration = i + 1;
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    EXPECT_EQ(iterations[i].results, i);
    EXPECT_TRUE(iterations[i].offers("conversation_update"));
    EXPECT_EQ(iterations[i].count(task_tracking), iteration >= 8 ? 1u : 0u);
    EXPECT_EQ(iterations[i].count(conversation_update), iteration >= 5 ? 1u : 0u);
  }
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "reminder task-tracking-nudge") == 1; }));
  EXPECT_EQ(count_of(events(), "reminder task-tracking-nudge logged=1"), 1u) << events();
  EXPECT_EQ(count_of(events(), "reminder conversation-update-nudge logged=1"), 1u) << events();
}

TEST_F(reminder_delivery, ADisabledKindAndAnUnexposedToolGiveNoNudge) {
  project_config(
      "daemon:\n  system_reminders:\n    disabled: [task-tracking-nudge]\n  disabled_tools: [conversation_update]\n");
  start();
  turn("look around [calls=8]");
  const std::vector<Request> iterations = requests_of("look around");
  ASSERT_EQ(iterations.size(), 9u);
  for (const Request& r : iterations) {
    EXPECT_FALSE(r.offers("conversation_update"));
    EXPECT_EQ(r.count("The task tools haven"), 0u);
    EXPECT_EQ(r.count("without a conversation update"), 0u);
  }
  EXPECT_EQ(count_of(events(), "reminder task-tracking-nudge"), 0u) << events();
}

TEST_F(reminder_delivery, ContextPressureOnceWhileItsLatchHolds) {
  start();
  const std::string pressure = wrapped(daemon::system_reminders::build_context_pressure_message());
  // The model reports each answer's occupancy of the 100000-token window; the reminder is
  // checked before the request that follows it.
  turn("below the band [calls=1 usage=67000]");
  turn("past the threshold [calls=1 usage=86000]");
  for (const std::string_view plan : {"below the band", "past the threshold"})
    for (const Request& r : requests_of(plan)) EXPECT_EQ(r.count(pressure), 0u) << plan;
  EXPECT_EQ(count_of(slurp(log_path()), "builtin.reminders.context_pressure.fired"), 0u);

  turn("in the band [calls=1 usage=75000]");
  const std::vector<Request> in_band = requests_of("in the band");
  ASSERT_EQ(in_band.size(), 2u);
  EXPECT_EQ(in_band[0].count(pressure), 0u);
  EXPECT_EQ(in_band[1].count(pressure), 1u);
  EXPECT_EQ(count_of(slurp(log_path()), "builtin.reminders.context_pressure.fired"), 1u);
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "reminder context-pressure") == 1; }));
  EXPECT_EQ(count_of(events(), "reminder context-pressure logged=1"), 1u) << events();

  turn("still in it [calls=1 usage=76000]");
  for (const Request& r : requests_of("still in it")) EXPECT_EQ(r.count(pressure), 1u) << "only the earlier one";

  restart();
  turn("after the resume [calls=1 usage=77000]");
  const std::vector<Request> resumed = requests_of("after the resume");
  ASSERT_EQ(resumed.size(), 2u);
  for (const Request& r : resumed) EXPECT_EQ(r.count(pressure), 1u) << "the latch came back with the session";
  EXPECT_EQ(count_of(slurp(log_path()), "builtin.reminders.context_pressure.fired"), 1u);
  EXPECT_EQ(count_of(events(), "reminder context-pressure"), 1u) << events();
}

}  // namespace
}  // namespace ow::e2e
