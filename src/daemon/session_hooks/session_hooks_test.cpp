#include "daemon/session_hooks/session_hooks.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "rt/runtime.hpp"

namespace ow::daemon::session_hooks {
namespace {

// Hook results as a loaded hook configuration would give them.
class ScriptedDispatcher final : public hooks::HookDispatcher {
 public:
  explicit ScriptedDispatcher(std::vector<hooks::TypedHookRun> results) : results_(std::move(results)) {}
  std::vector<hooks::HookEntry> entries() const override { return {}; }
  void dispatch_fire_and_forget(std::string_view, boost::json::value, hooks::DispatchEnv) override {}
  rt::Task<std::vector<hooks::TypedHookRun>> dispatch(std::string event, boost::json::value, hooks::DispatchEnv) override {
    last_event = event;
    std::vector<hooks::TypedHookRun> out = results_;
    for (hooks::TypedHookRun& r : out) r.event = event;
    co_return out;
  }
  std::string last_event;

 private:
  std::vector<hooks::TypedHookRun> results_;
};

hooks::TypedHookRun contributed(std::string handler, std::string text) {
  return {std::move(handler), false, boost::json::object{{"outcome", "allow"}, {"additional_context", text}}};
}

struct Events {
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> rx;
  std::optional<dispatch::ScopedEventSender> tx;
  Events() {
    auto [s, r] = rt::mpsc::channel<core::DaemonEvent>(16);
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }
  std::vector<core::DaemonEvent::HookFired> drain() {
    std::vector<core::DaemonEvent::HookFired> out;
    while (auto e = rx->try_recv())
      if (const auto* h = e->get_if<core::DaemonEvent::HookFired>()) out.push_back(*h);
    return out;
  }
};

TEST(SessionHooks, EmptyDispatcherFiresNothingAndAddsNothing) {
  rt::TestRuntime rt;
  Events events;
  auto reminder = rt.block_on(run_session_start_hooks(boost::json::object{}, {}, hooks::HookDispatcher::empty(), *events.tx));
  EXPECT_FALSE(reminder.has_value());
  EXPECT_TRUE(events.drain().empty());
}

TEST(SessionHooks, PostClearJoinsContributionsAndReportsEveryHandler) {
  rt::TestRuntime rt;
  Events events;
  auto dispatcher = std::make_shared<ScriptedDispatcher>(std::vector<hooks::TypedHookRun>{
      contributed("h1", "A"), {"broken", true, std::nullopt}, contributed("blank", "   "),
      {"silent", false, boost::json::object{{"outcome", "allow"}}}, contributed("h2", "  B  ")});
  auto reminder = rt.block_on(run_post_clear_hooks(boost::json::object{}, {}, dispatcher, *events.tx));
  EXPECT_EQ(dispatcher->last_event, "post_clear");
  ASSERT_TRUE(reminder.has_value());
  const auto& r = std::get<core::Message::SystemReminder>(reminder->value).reminder;
  EXPECT_EQ(r.slug, "post-clear:h1");
  EXPECT_EQ(r.display_name, "Post-clear hook context");
  EXPECT_EQ(r.body, "A\n\n  B  ");
  EXPECT_EQ(r.reason, core::SystemReminderReason(core::KnownSystemReminderReason::HookAdditionalContext{"h1"}));

  const auto fired = events.drain();
  ASSERT_EQ(fired.size(), 5u);
  EXPECT_EQ(fired[0].event_type, "post_clear");
  EXPECT_EQ(fired[0].additional_context, std::optional<std::string>("A"));
  EXPECT_EQ(fired[1].hook_name, "broken");
  EXPECT_EQ(fired[1].outcome, core::HookOutcome::error);
  EXPECT_EQ(fired[3].outcome, core::HookOutcome::allowed);
}

TEST(SessionHooks, SessionStartReminderNamesTheFirstContributor) {
  const auto reminder = build_session_start_reminder({{"first", "x"}, {"second", "y"}});
  ASSERT_TRUE(reminder.has_value());
  const auto& r = std::get<core::Message::SystemReminder>(reminder->value).reminder;
  EXPECT_EQ(r.slug, "session-start:first");
  EXPECT_EQ(r.display_name, "Session-start hook context");
  EXPECT_FALSE(build_session_start_reminder({}).has_value());
}

}  // namespace
}  // namespace ow::daemon::session_hooks
