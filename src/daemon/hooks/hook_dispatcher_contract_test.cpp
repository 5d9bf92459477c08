// The dispatcher contract the turn loop relies on, run against each implementation in the
// table: the empty dispatcher now, a loaded one with no matching hook when hooks land.
#include <gtest/gtest.h>

#include <functional>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::hooks {
namespace {

const std::vector<std::function<std::shared_ptr<HookDispatcher>()>>& dispatchers_without_hooks() {
  static const std::vector<std::function<std::shared_ptr<HookDispatcher>()>> impls = {HookDispatcher::empty};
  return impls;
}

TEST(HookDispatcherContract, WithoutHooksNothingRunsAndEveryVerdictAllows) {
  const auto registry = EventRegistry::builtin();
  for (const auto& make : dispatchers_without_hooks()) {
    auto d = make();
    EXPECT_TRUE(d->entries().empty());
    rt::TestRuntime rt;
    for (const auto& event : registry.builtin_event_names()) {
      d->dispatch_fire_and_forget(event, boost::json::object{{"x", 1}}, DispatchEnv{});
      EXPECT_TRUE(rt.block_on(d->dispatch(event, boost::json::object{}, DispatchEnv{})).empty()) << event;
      EXPECT_EQ(rt.block_on(d->verdict(event, boost::json::object{}, DispatchEnv{})), HookVerdict::allow) << event;
    }
  }
}

TEST(EventRegistry, BuiltinHoldsTheSeventeenEventsInOrder) {
  const auto r = EventRegistry::builtin();
  const auto& names = r.builtin_event_names();
  ASSERT_EQ(names.size(), 17u);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  for (const char* n : {"pre_tool_use", "session_start", "post_clear", "subagent_start", "stop"}) EXPECT_TRUE(r.contains(n)) << n;
  EXPECT_FALSE(r.contains("pre_tool"));
  EXPECT_EQ(EventRegistry::with_builtins().builtin_event_names(), names);
}

}  // namespace
}  // namespace ow::daemon::hooks
