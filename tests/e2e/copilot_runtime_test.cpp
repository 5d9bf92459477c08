// The Copilot CLI bridge through the real program: a fresh HOME whose user configuration names a
// GitHub Copilot provider next to the scripted one, and whose cache holds the CLI stand-in
// (tests/peers/fake_copilot.py) in the pinned directory, verified as a user places it by hand.
// What the stand-in logged shows whether, and how often, the CLI was started and stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

#if defined(__aarch64__)
constexpr std::string_view kPinId = "1.0.121-1-linux-arm64";
#else
constexpr std::string_view kPinId = "1.0.121-1-linux-x64";
#endif

class CopilotRuntime : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::create_directories(dir_ / "xdg/config/ostrawind");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         std::string(kSpawnConfig.substr(0, kSpawnConfig.find("models:"))) +
             "  gh:\n    kind: {type: catalog, name: copilot}\n" + std::string(kSpawnConfig.substr(kSpawnConfig.find("models:"))));
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "scenario.json", R"({"log":")" + log().string() + R"("})");
    ::setenv("OW_FAKE_COPILOT_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OW_FAKE_COPILOT_SCENARIO");
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path log() const { return dir_ / "copilot.jsonl"; }
  fs::path pin_dir() const { return dir_ / "xdg/cache/ostrawind/copilot-runtime/pins" / std::string(kPinId); }
  // The stand-in placed and verified by hand, as docs/models.md tells a user to.
  void seed_pin() const {
    fs::create_directories(pin_dir());
    fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", pin_dir() / "copilot");
    fs::permissions(pin_dir() / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const auto digest = base::sha256(slurp(pin_dir() / "copilot"));
    spit(pin_dir() / ".verified.json",
         R"({"files":{"copilot":")" + base::hex_encode(std::span<const std::uint8_t>(digest)) + R"("}})");
  }
  std::string stand_in_log() const { return fs::exists(log()) ? slurp(log()) : std::string(); }
};

TEST_F(CopilotRuntime, ADaemonWithAnUnusedCopilotProviderStartsNoCliAndStopsCleanly) {
  seed_pin();
  const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
  const auto records = daemon::registry::list_and_cleanup(dir_ / "data" / "sessions");
  ASSERT_EQ(records.size(), 1u);
  const pid_t pid = static_cast<pid_t>(records.front().pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  // The daemon came back to us as a subreaper's orphan; wait for its orderly exit.
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(count_of(stand_in_log(), "\"event\": \"start\""), 0u) << stand_in_log();
  // The provider was built: its catalog was asked for (and answered without the CLI).
  std::string logs;
  for (const auto& entry : fs::directory_iterator(dir_ / "data" / "logs")) logs += slurp(entry.path());
  EXPECT_NE(logs.find(R"("provider":"gh")"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("cannot serve"), std::string::npos) << logs;
}

}  // namespace
}  // namespace ow::e2e
