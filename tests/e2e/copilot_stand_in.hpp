// For the Copilot e2e tests: the CLI stand-in (tests/peers/fake_copilot.py) placed and verified
// in the pinned directory of an XDG cache by hand, as docs/models.md tells a user to.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/test_peers.hpp"
#include "base/hex.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {

#if defined(__aarch64__)
inline constexpr std::string_view kCopilotPinId = "1.0.121-1-linux-arm64";
#else
inline constexpr std::string_view kCopilotPinId = "1.0.121-1-linux-x64";
#endif

inline std::filesystem::path copilot_pin_dir(const std::filesystem::path& xdg_cache) {
  return xdg_cache / "ostrawind/copilot-runtime/pins" / std::string(kCopilotPinId);
}

inline void seed_copilot_stand_in(const std::filesystem::path& pin) {
  namespace fs = std::filesystem;
  fs::create_directories(pin);
  fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", pin / "copilot");
  fs::permissions(pin / "copilot", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto digest = base::sha256(slurp(pin / "copilot"));
  spit(pin / ".verified.json", R"({"files":{"copilot":")" + base::hex_encode(std::span<const std::uint8_t>(digest)) + R"("}})");
}

struct StartedDaemon {
  std::uint16_t port = 0;
  pid_t pid = -1;
  std::string token;
};

// `ostrawind new --no-attach` in `project`: the one daemon it registered in `sessions`.
inline std::expected<StartedDaemon, std::string> start_daemon_in(const std::filesystem::path& project,
                                                                 const std::filesystem::path& sessions) {
  const CommandResult spawned = run_shell("cd " + quoted(project) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
  std::smatch m;
  if (!std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) return std::unexpected(spawned.out);
  const auto records = daemon::registry::list_and_cleanup(sessions);
  if (records.size() != 1) return std::unexpected("registered daemons: " + std::to_string(records.size()));
  auto credential = daemon::credential::DaemonCredential::read_and_validate(*records.front().credential_file_path);
  if (!credential) return std::unexpected(std::string("no credential"));
  return StartedDaemon{static_cast<std::uint16_t>(std::stoi(m[2])), static_cast<pid_t>(records.front().pid), credential->token};
}

// SIGTERM, then the daemon's exit status once it is back to us as a subreaper's orphan; -1 when
// it did not exit.
inline int stop_daemon(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return -1;
  int status = -1;
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixture of the Copilot e2e tests: a spawn tree whose user layer holds `user_config`, its
// session data under the tree, the stand-in's scenario file named by OW_FAKE_COPILOT_SCENARIO;
// the daemons still registered at the end are stopped. Skips without curl.
class CopilotStandInTree : public ::testing::Test, public SpawnTree {
 protected:
  void prepare(const std::string& user_config) {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    std::filesystem::create_directories(dir_ / "xdg/config/ostrawind");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", user_config);
    std::filesystem::remove(project() / ".ostrawind" / "config.yaml");
    ::setenv("OW_FAKE_COPILOT_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir())) stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OW_FAKE_COPILOT_SCENARIO");
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // The scripted provider configuration with `provider_entry` among its providers.
  static std::string spawn_config_with(std::string_view provider_entry) {
    const std::size_t models = kSpawnConfig.find("models:");
    return std::string(kSpawnConfig.substr(0, models)) + std::string(provider_entry) + std::string(kSpawnConfig.substr(models));
  }

  std::filesystem::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  std::filesystem::path log() const { return dir_ / "copilot.jsonl"; }
  void seed_pin() const { seed_copilot_stand_in(copilot_pin_dir(dir_ / "xdg/cache")); }
};

}  // namespace ow::e2e
