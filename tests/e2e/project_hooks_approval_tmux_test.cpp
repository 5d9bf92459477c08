// The project hooks question answered in the real interface: `ostrawind` in tmux in a project
// whose own `hooks.json` is not approved yet, the configuration in the user layer.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class project_hooks_approval_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config("", {}, "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "hooks.json",
         R"([{"name":"mark","event":"session_start","handler":{"bash":"touch marker"}}])");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void open_on_the_question() {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("Run the hooks defined by"), std::chrono::seconds(30))) << tmux_->screen();
    EXPECT_NE(tmux_->screen().find("mark: event session_start"), std::string::npos) << tmux_->screen();
  }
  bool store_written() const {
    const fs::path projects = dir_ / "xdg/config/ostrawind/projects";
    if (!fs::exists(projects)) return false;
    for (const auto& key : fs::directory_iterator(projects))
      if (fs::exists(key.path() / "launch-approvals.json")) return true;
    return false;
  }
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::optional<TmuxSession> tmux_;
};

TEST_F(project_hooks_approval_tmux, YesRunsTheProjectHooksAndRemembersThem) {
  open_on_the_question();
  EXPECT_FALSE(fs::exists(project() / "marker"));
  tmux_->send_keys({"y"});
  EXPECT_TRUE(eventually([&] { return fs::exists(project() / "marker"); })) << tmux_->screen();
  EXPECT_TRUE(store_written());
  EXPECT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(10))) << tmux_->screen();
}

TEST_F(project_hooks_approval_tmux, NoLeavesThemOffAndSavesNothing) {
  open_on_the_question();
  tmux_->send_keys({"n"});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), std::chrono::seconds(10))) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return tmux_->screen().find("Run the hooks defined by") == std::string::npos; }))
      << tmux_->screen();
  EXPECT_FALSE(fs::exists(project() / "marker"));
  EXPECT_FALSE(store_written());
}

}  // namespace
}  // namespace ow::e2e
