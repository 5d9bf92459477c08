// The unresolved facet tool latch: its key at the hashing edge and the names still to warn about.
#include "daemon/agent_loop/request/request_reminders.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/digest.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

TEST(UnresolvedToolLatch, KeysHashPast231Bytes) {
  const std::string at_edge(231, 't');
  const std::string past_edge(232, 't');
  EXPECT_EQ(unresolved_tool_hint::latch_key(at_edge), "builtin.tools.unresolved." + at_edge);
  EXPECT_EQ(unresolved_tool_hint::latch_key(at_edge).size(), 256u);
  EXPECT_EQ(unresolved_tool_hint::latch_key(past_edge),
            fmt::format("builtin.tools.unresolved.{:016x}", base::fnv1a64(past_edge)));
  EXPECT_EQ(unresolved_tool_hint::latch_delta("grepp"),
            (core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session,
                                                             "builtin.tools.unresolved.grepp", "warned"}}));
  core::DurableSessionState state;
  state.session_scratch[unresolved_tool_hint::latch_key(past_edge)] = "warned";
  const std::vector<std::string> names = {"grepp", past_edge, "globb"};
  EXPECT_EQ(unresolved_tool_hint::unwarned(names, state), (std::vector<std::string>{"grepp", "globb"}));
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request
