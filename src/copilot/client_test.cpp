#include "copilot/client.hpp"

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace ow::copilot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int count_events(const fs::path& log, std::string_view event) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("\"event\": \"" + std::string(event) + "\"") != std::string::npos;
  return n;
}

// A runtime root whose one pin is the stand-in CLI, installed and verified as a user would.
struct StandIn {
  base::TempDir root, work;
  fs::path log = work / "log.jsonl";
  std::shared_ptr<RuntimeManager> runtime;

  explicit StandIn(std::string scenario_extra = "") {
    fs::path dir = pins_dir(root.path()) / "pin";
    fs::create_directories(dir);
    fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", dir / "copilot");
    fs::permissions(dir / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto digest = base::sha256(read_text(dir / "copilot"));
    std::ofstream(dir / ".verified.json") << R"({"files":{"copilot":")" << base::hex_encode(std::span<const std::uint8_t>(digest)) << R"("}})";
    std::ofstream(work / "scenario.json") << R"({"log":")" << log.string() << "\"" << scenario_extra << "}";
    ::setenv("OW_FAKE_COPILOT_SCENARIO", (work / "scenario.json").c_str(), 1);
    runtime = std::make_shared<RuntimeManager>(root.path(), std::vector<Pin>{Pin{"pin", "linux-x64", "a.tar.gz", "", "copilot"}}, "",
                                               [](const fs::path& exe) { return process_probe(exe); });
  }
  ~StandIn() { ::unsetenv("OW_FAKE_COPILOT_SCENARIO"); }
  CopilotClientConfig config() const { return {.copilot_home = work / "home", .environment = {}}; }
};

template <class T>
T run_on(rt::Runtime& runtime, rt::Task<T> task) {
  return runtime.block_on(std::move(task));
}

rt::Task<bool> wait_until(std::function<bool()> ready) {
  // A state wait bounded far above any real delay; the loop ends as soon as the state is there.
  for (int i = 0; i < 3000 && !ready(); ++i) {
    auto napping = rt::sleep(std::chrono::milliseconds(10));
    co_await std::move(napping);
  }
  co_return ready();
}

rt::Task<std::pair<bool, bool>> start_twice(CopilotClient* client) {
  auto first = rt::spawn(client->ensure_started());
  auto second = rt::spawn(client->ensure_started());
  auto a = co_await first.join();
  auto b = co_await second.join();
  co_return std::pair{a && a->has_value(), b && b->has_value()};
}

TEST(CopilotClient, StartsOnceAsksWhoIsSignedInAndStopsInOrder) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  auto [a, b] = run_on(runtime, start_twice(&client));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(count_events(stand_in.log, "start"), 1);
  EXPECT_THAT(read_text(stand_in.log), HasSubstr("\"copilot_home\": \"" + (stand_in.work / "home").string() + "\""));
  auto status = run_on(runtime, client.request("auth.getStatus", "{}"));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, R"({"isAuthenticated":true,"login":"octo"})");
  auto unknown = run_on(runtime, client.request("no.such", "{}"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Copilot SDK error: unknown method no.such");
  auto stopped = run_on(runtime, client.shutdown());
  EXPECT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(count_events(stand_in.log, "exit"), 1);
  EXPECT_FALSE(client.transport_closed());
}

TEST(CopilotClient, ADeadCliShowsAsATransportClosedUntilForceStop) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  ASSERT_TRUE(client.pid());
  ASSERT_EQ(::kill(*client.pid(), SIGKILL), 0);
  EXPECT_TRUE(run_on(runtime, wait_until([&client] { return client.transport_closed(); })));
  auto after = run_on(runtime, client.request("auth.getStatus", "{}"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "Copilot client transport closed during session setup");
  client.force_stop();
  EXPECT_FALSE(client.transport_closed());
  client.force_stop();  // again: nothing happens
}

TEST(CopilotClient, AStopTheCliIgnoresEndsWithAKill) {
  StandIn stand_in(R"(, "shutdown": "ignore")");
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  int pid = *client.pid();
  auto stopped = run_on(runtime, client.shutdown(std::chrono::milliseconds(500)));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_THAT(stopped.error(), HasSubstr("the CLI did not answer the stop request"));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

TEST(CopilotClient, FailedHandshakesKeepNothingAndAreRetried) {
  struct Row {
    std::string scenario;
    std::string error;
  };
  std::vector<Row> rows = {
      {R"(, "initialize": "die")", "failed to start Copilot SDK client: handshake failed: connection closed"},
      {R"(, "initialize": "junk")", "failed to start Copilot SDK client: handshake failed: startup negotiation failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    StandIn stand_in(row.scenario);
    rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
    CopilotClient client(stand_in.runtime, stand_in.config());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto started = run_on(runtime, client.ensure_started());
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().display(), row.error);
    }
    EXPECT_EQ(count_events(stand_in.log, "start"), 2);
  }
}

TEST(CopilotClient, ARuntimeFailureIsReportedWithItsId) {
  base::TempDir root;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto manager = std::make_shared<RuntimeManager>(root.path(), std::vector<Pin>{Pin{"pin", "linux-x64", "a.tar.gz", "", "copilot"}}, "",
                                                  [](const fs::path& exe) { return process_probe(exe); });
  CopilotClient client(manager);
  auto started = run_on(runtime, client.ensure_started());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "Copilot runtime acquisition failed (copilot_runtime_download_failed): failed to download Copilot runtime artifact from "
            "a.tar.gz: no Copilot download host is set in this build");
}

TEST(CopilotClient, HostHomeFallsBackFromCopilotHomeToHome) {
  struct Row {
    const char* copilot_home;
    const char* home;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"/c", "/h", "/c"},
      {"", "/h", "/h/.copilot"},
      {nullptr, "/h", "/h/.copilot"},
      {nullptr, "", "Copilot CLI home unavailable: neither COPILOT_HOME nor HOME is set in the environment"},
  };
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Row& row : rows) {
    row.copilot_home ? ::setenv("COPILOT_HOME", row.copilot_home, 1) : ::unsetenv("COPILOT_HOME");
    ::setenv("HOME", row.home, 1);
    auto home = resolve_host_copilot_home();
    EXPECT_EQ(home ? home->string() : home.error().display(), row.expected);
  }
  ::unsetenv("COPILOT_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace ow::copilot
