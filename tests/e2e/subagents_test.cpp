// Sub-agents in the real daemon: a project definition next to the shipped ones is loaded by
// the start-up phase, and the phase's count says so (the offline scripted provider).
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

class subagents : public ::testing::Test, public SpawnTree {};

TEST_F(subagents, AProjectDefinitionLoadsBesideTheShippedOnes) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  spit(project() / ".ostrawind" / "config.yaml", std::string(kSpawnConfig) + "daemon:\n  log_level: debug\n");
  spit(project() / ".ostrawind/subagents/helper.md",
       "---\nname: helper\ndescription: Helps.\nostrawind:\n  tools: [grep]\n  model: tiny\n---\nHelp.\n");
  spit(global() / "subagents/global-helper.md", "---\nname: global-helper\nostrawind: {inherit_tools: true}\n---\n");
  const Daemon daemon = spawn_daemon();
  std::string phase;
  for (int i = 0; i < 3000 && phase.empty(); ++i) {
    if (curl_health(daemon.port, daemon.token).ends_with("\n200")) {
      const std::string log = daemon_log(daemon.pid);
      for (std::size_t start = 0; start < log.size() && phase.empty();) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if (line.find(R"("phase":"subagent_registry_load")") != std::string::npos) phase = line;
        start = end + 1;
      }
    }
    if (phase.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The read model lists the loaded definitions.
  const std::string state = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon.token +
                                      "' http://127.0.0.1:" + std::to_string(daemon.port) + "/state")
                                .out;
  ::kill(daemon.pid, SIGTERM);
  const int status = reap(daemon.pid);
  ASSERT_FALSE(phase.empty()) << daemon_log(daemon.pid);
  std::vector<std::string> names;
  const boost::json::value model = boost::json::parse(state);
  for (const auto& n : model.at("available_subagents").as_array()) names.emplace_back(n.as_string());
  EXPECT_EQ(names.size(), 6u) << state;
  EXPECT_NE(std::find(names.begin(), names.end(), "helper"), names.end()) << state;
  EXPECT_NE(std::find(names.begin(), names.end(), "global-helper"), names.end()) << state;
  // Spice level 1 ships four; the global and the project definition make six.
  EXPECT_EQ(boost::json::parse(phase).at("fields").at("subagents_loaded").as_int64(), 6) << phase;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
