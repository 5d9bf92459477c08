// The models of a signed-in Copilot account through the real daemon: `ostrawind new --no-attach`
// in a fresh HOME whose user configuration names a Copilot provider, the CLI stand-in
// (tests/peers/fake_copilot.py) placed in the pinned directory by hand. The daemon lists the
// account's models in its catalog and caches them per account; what the stand-in logged shows
// which requests the listing made.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "copilot_stand_in.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

// Three models: a window from the prompt and output limits, one from the published window, and
// one that publishes none (estimated).
constexpr std::string_view kModels = R"([
  {"id": "gpt-5", "name": "GPT-5", "billing": {"tokenPrices": {"maxPromptTokens": 200000}},
   "capabilities": {"limits": {"max_output_tokens": 64000}}},
  {"id": "claude-sonnet-4", "capabilities": {"limits": {"max_context_window_tokens": 144000}}},
  {"id": "o4-mini", "supportedReasoningEfforts": ["low", "high"]}])";

class CopilotModels : public CopilotStandInTree {
 protected:
  void SetUp() override {
    prepare(spawn_config_with("  copilot:\n    kind: {type: catalog, name: copilot}\n"));
    seed_pin();
  }

  fs::path catalogs() const { return dir_ / "xdg/cache/ostrawind/provider-catalogs/copilot"; }
  // A fresh stand-in log for the next start, with `extra` members of the scenario.
  void scenario(const std::string& extra) const {
    fs::remove(log());
    spit(dir_ / "scenario.json", R"({"log":")" + log().string() + R"(","models":)" + std::string(kModels) + extra + "}");
  }
  // The methods the stand-in received, in order, each with its parameters.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::istringstream lines(fs::exists(log()) ? slurp(log()) : std::string());
    for (std::string line; std::getline(lines, line);) {
      const json::value event = json::parse(line);
      if (event.at("event") != "recv") continue;
      const json::object& message = event.at("message").as_object();
      if (const json::value* method = message.if_contains("method"))
        out.push_back(std::string(method->as_string()) + " " + json::serialize(message.at("params")));
    }
    return out;
  }

  void start() {
    auto started = start_daemon_in(project(), sessions_dir());
    ASSERT_TRUE(started.has_value()) << started.error();
    port_ = started->port;
    pid_ = started->pid;
    token_ = started->token;
  }
  void stop() const { EXPECT_EQ(stop_daemon(pid_), 0); }
  // "name window" of each Copilot model of GET /daemon-state (the catalog sorts them by name).
  std::vector<std::string> copilot_models() const {
    const std::string body = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
                                       std::to_string(port_) + "/daemon-state")
                                 .out;
    std::vector<std::string> out;
    const json::value state = json::parse(body);
    for (const json::value& model : state.at("models").as_array()) {
      if (model.at("provider") != "copilot") continue;
      out.push_back(std::string(model.at("name").as_string()) + " " + json::serialize(model.at("context_window")));
    }
    return out;
  }
  // The one cached Copilot record's raw listing.
  json::value cached_raw() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(catalogs())) files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? json::value() : json::parse(slurp(files.front())).at("raw");
  }

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

std::size_t count(const std::vector<std::string>& methods, std::string_view method) {
  return static_cast<std::size_t>(
      std::count_if(methods.begin(), methods.end(), [&](const std::string& m) { return m.starts_with(std::string(method) + " "); }));
}

const std::vector<std::string> kListed = {"copilot/claude-sonnet-4 144000", "copilot/gpt-5 264000", "copilot/o4-mini 128000"};

TEST_F(CopilotModels, TheSignedInAccountsModelsAreListedCachedForItAndReusedOnlyByIt) {
  scenario("");
  start();
  EXPECT_EQ(copilot_models(), kListed);
  const json::value raw = cached_raw();
  EXPECT_EQ(raw.at("account_login"), "octo");
  EXPECT_EQ(json::serialize(raw.at("models")), json::serialize(json::parse(kModels)));
  const std::vector<std::string> methods = received();
  std::vector<std::string> expected = {
      R"(initialize {"protocolVersion":1,"clientName":"ostrawind"})",
      "auth.getStatus {}",
      "mcp.config.list {}",
      R"(session.create {"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1E0,"bufferExhaustionThreshold":1E0},"availableTools":[],"tools":[]})",
      R"(session.mcp.listConfigured {"sessionId":"session-1"})",
      R"(session.mcp.list {"sessionId":"session-1"})",
      R"(session.delete {"sessionId":"session-1"})",
      R"(session.create {"requestPermission":true,"infiniteSessions":{"enabled":false,"backgroundCompactionThreshold":1E0,"bufferExhaustionThreshold":1E0},"availableTools":[],"tools":[],"disabledMcpServers":["github-mcp-server"]})",
      R"(session.mcp.list {"sessionId":"session-2"})",
      R"(session.model.list {"skipCache":true,"sessionId":"session-2"})",
      R"(session.detach {"sessionId":"session-2"})",
      R"(session.delete {"sessionId":"session-2"})",
      "models.list {}",
      "auth.getStatus {}",
      "shutdown {}",
  };
  EXPECT_EQ(methods, expected);
  stop();

  // Within 300 s, the same account: the record is rebuilt; the CLI is asked who is signed in,
  // and never for its models (it would refuse).
  scenario(R"(, "models_list": "fail")");
  start();
  EXPECT_EQ(copilot_models(), kListed);
  EXPECT_EQ(count(received(), "auth.getStatus"), 1u);
  EXPECT_EQ(count(received(), "models.list"), 0u);
  stop();

  // Another account: the record is dropped, the models listed live and cached for that account.
  scenario(R"(, "login": "other", "models": [{"id": "gpt-5", "capabilities": {"limits": {"max_context_window_tokens": 100000}}}])");
  start();
  EXPECT_EQ(copilot_models(), std::vector<std::string>{"copilot/gpt-5 100000"});
  EXPECT_EQ(count(received(), "models.list"), 1u);
  EXPECT_EQ(cached_raw().at("account_login"), "other");
  stop();
}

}  // namespace
}  // namespace ow::e2e
