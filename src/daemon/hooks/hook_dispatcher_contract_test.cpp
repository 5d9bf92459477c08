// The dispatcher contract the turn loop relies on, run against each implementation in the
// table: the empty dispatcher and a loaded one whose entries match nothing.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json/serialize.hpp>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::hooks {
namespace {

const std::vector<std::function<std::shared_ptr<HookDispatcher>()>>& dispatchers_without_hooks() {
  static const std::vector<std::function<std::shared_ptr<HookDispatcher>()>> impls = {
      HookDispatcher::empty, [] {
        // Every event has an entry, but its matcher accepts no subject the daemon raises.
        std::vector<HookEntry> entries;
        const EventRegistry registry = EventRegistry::builtin();
        for (const auto& event : registry.builtin_event_names())
          entries.push_back(HookEntry{"never-" + event, event, "no-such-subject-*", HandlerKind::bash, "exit 2"});
        return HookDispatcher::with_entries(std::move(entries));
      }};
  return impls;
}

TEST(HookDispatcherContract, WithoutHooksNothingRuns) {
  const auto registry = EventRegistry::builtin();
  for (const auto& make : dispatchers_without_hooks()) {
    auto d = make();
    rt::TestRuntime rt;
    for (const auto& event : registry.builtin_event_names()) {
      d->dispatch_fire_and_forget(event, boost::json::object{{"x", 1}}, DispatchEnv{});
      EXPECT_TRUE(rt.block_on(d->dispatch(event, boost::json::object{}, DispatchEnv{})).empty()) << event;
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

namespace ow::daemon::hooks {
namespace {

HookEntry bash(std::string name, std::string event, std::string command, std::optional<std::string> matcher = {}) {
  return HookEntry{std::move(name), std::move(event), std::move(matcher), HandlerKind::bash, std::move(command)};
}

TEST(HookDispatcher, EntriesRunInOrderUntilOneBlocks) {
  rt::Runtime rt;
  DispatchEnv env;
  env.bash_path = "/bin/bash";
  auto d = HookDispatcher::with_entries({
      bash("first", "pre_tool_use", "exit 0"),
      bash("other-tool", "pre_tool_use", "exit 3", "edit*"),
      bash("other-event", "stop", "exit 3"),
      bash("denier", "pre_tool_use", R"(echo '{"outcome":"deny","reason":"no"}')", "sh*"),
      bash("never", "pre_tool_use", "exit 0"),
      HookEntry{"ps", "post_tool_use", std::nullopt, HandlerKind::powershell, "x"},
  });
  auto input = boost::json::object{{"prompt_id", "p"}, {"tool_name", "shell_exec"}, {"call_id", "c"}};
  auto results = rt.block_on(d->dispatch("pre_tool_use", input, env));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].handler, "first");
  EXPECT_EQ(results[1].handler, "denier");
  EXPECT_EQ(results[1].event, "pre_tool_use");
  EXPECT_EQ(boost::json::serialize(*results[1].output), R"({"outcome":"deny","reason":"no"})");

  HookEntry ps{"ps", "stop", std::nullopt, HandlerKind::powershell, "x"};
  HookEntry wasm{"w", "stop", std::nullopt, HandlerKind::wasm, "x"};
  auto other = HookDispatcher::with_entries({ps, wasm});
  auto stops = rt.block_on(other->dispatch("stop", boost::json::object{{"prompt_id", "p"}}, env));
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(boost::json::serialize(*stops[0].output),
            R"({"outcome":"error","message":"powershell not supported on this platform"})");
  EXPECT_EQ(boost::json::serialize(*stops[1].output), R"({"outcome":"error","message":"wasm executor not configured"})");
}

// Answers for one plugin, "guard"; any other is not published.
class OnePluginExecutor final : public WasmHookExecutor {
 public:
  rt::Task<std::expected<std::string, HookError>> execute(std::string plugin, std::string event,
                                                          std::string input) override {
    seen.push_back(plugin + " " + event + " " + input);
    if (plugin != "guard") co_return std::unexpected(HookError{HookError::Kind::UnknownExtensionExport, plugin, event});
    if (event == "pre_tool_use") co_return std::string(R"({"outcome":"deny","reason":"no shell here"})");
    co_return std::string("not json");
  }
  std::vector<std::string> seen;
};

TEST(HookDispatcher, WasmHandlersRunThroughTheExecutor) {
  rt::Runtime rt;
  auto executor = std::make_shared<OnePluginExecutor>();
  auto d = HookDispatcher::with_executor({HookEntry{"ghost-hook", "pre_tool_use", std::nullopt, HandlerKind::wasm, "ghost"},
                                          HookEntry{"plugin:guard:pre_tool_use", "pre_tool_use", std::nullopt,
                                                    HandlerKind::wasm, "guard"},
                                          HookEntry{"odd", "stop", std::nullopt, HandlerKind::wasm, "guard"}},
                                         executor);
  ASSERT_TRUE(d);
  const auto input = boost::json::object{{"prompt_id", "p"}, {"tool_name", "shell_exec"}};
  auto results = rt.block_on((*d)->dispatch("pre_tool_use", input, DispatchEnv{}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].failed);
  EXPECT_EQ(boost::json::serialize(*results[0].output),
            R"({"outcome":"error","message":"extension ghost: unknown hook export 'pre_tool_use'"})");
  EXPECT_EQ(boost::json::serialize(*results[1].output), R"({"outcome":"deny","reason":"no shell here"})");
  EXPECT_EQ(executor->seen.at(1), R"(guard pre_tool_use {"prompt_id":"p","tool_name":"shell_exec"})");
  auto stops = rt.block_on((*d)->dispatch("stop", boost::json::object{{"prompt_id", "p"}}, DispatchEnv{}));
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(boost::json::serialize(*stops[0].output),
            R"({"outcome":"error","message":"wasm hook output is not a JSON object"})");
  EXPECT_FALSE(HookDispatcher::with_executor({HookEntry{"bad", "stop", std::string("[a"), HandlerKind::wasm, "g"}}, executor));
}

TEST(HookDispatcher, TheSubagentStopDocumentAlwaysCarriesItsOptionalMembers) {
  const auto input = boost::json::object{{"handle", "h"}, {"job_id", "j"}, {"subagent_type", "explore"},
                                         {"result_kind", "success"}};
  EXPECT_EQ(boost::json::serialize(shell_extra_of("subagent_stop", input)),
            R"({"handle":"h","job_id":"j","subagent_type":"explore","result_kind":"success","message":null,"result_summary":null})");
  // A summary without a message keeps the record's order: "message" first.
  boost::json::object summarised = input;
  summarised["result_summary"] = "done";
  EXPECT_EQ(boost::json::serialize(shell_extra_of("subagent_stop", summarised)),
            R"({"handle":"h","job_id":"j","subagent_type":"explore","result_kind":"success","message":null,"result_summary":"done"})");
  EXPECT_EQ(matcher_subject_of("subagent_stop", input), "explore");
  EXPECT_EQ(matcher_subject_of("pre_tool_use", boost::json::object{{"tool_name", "grep"}}), "grep");
  EXPECT_EQ(matcher_subject_of("session_start", input), "session_start");
}

}  // namespace
}  // namespace ow::daemon::hooks
