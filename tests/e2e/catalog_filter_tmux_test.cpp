// The `@` file picker of the real interface in tmux offers no version-control internals and no
// path out of the project, and hidden names only while ignored files are shown: once against a
// stand-in daemon whose listing holds such paths, once against the real daemon and a real git
// repository. The configuration is in the user layer.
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

class catalog_filter_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(""));
    // The daemon this harness spawns itself is handed the user directory as the front end
    // resolves it for a spawn: `global()`.
    spit(global() / "config.yaml", scripted_config(""));
  }
  void TearDown() override {
    tmux_.reset();
    for (const fs::path& sessions : {dir_ / "data" / "sessions", SpawnTree::sessions()})
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions))
        stop_process(static_cast<pid_t>(record.pid));
    stop_process(proxy_);
    stop_process(upstream_);
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void open() {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  // The interface attached to a daemon of our own through respond_proxy.py, which answers
  // GET /files from `listing` (a JSON object with "project" and "browse" lists).
  void open_with_listing(const std::string& listing) {
    const fs::path files = dir_ / "files.json", port_file = dir_ / "proxy.port";
    spit(files, listing);
    // The interface finds the daemon in the registry the harness spawns into.
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    const Daemon upstream = spawn_daemon();
    upstream_ = upstream.pid;
    std::optional<core::SessionRecord> record;
    for (int i = 0; i < 500 && !record; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions());
      if (!records.empty()) {
        record = records.front();
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(record) << "the daemon wrote no record";
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/respond_proxy.py";
    proxy_ = ::fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), (dir_ / "proxy.log").c_str(),
               std::to_string(upstream.port).c_str(), "0", "0", files.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the stand-in daemon did not start";
    record->port = static_cast<std::uint16_t>(std::stoi(session_history::testing::slurp(port_file)));
    ASSERT_TRUE(daemon::registry::write_atomic(sessions(), *record).has_value());
    open();
  }
  bool wait(std::string_view text) const { return tmux_->wait_for(literal(text), 15s); }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }

  std::optional<TmuxSession> tmux_;
  pid_t proxy_ = -1, upstream_ = -1;
};

// Every listed name holds "zq", so that typing "@zq" lists the files alone, each on a row of
// its own, and nothing is out of sight below the popup.
TEST_F(catalog_filter_tmux, ThePickerOffersOnlyWhatItMayWhateverTheDaemonLists) {
  ASSERT_NO_FATAL_FAILURE(open_with_listing(
      R"({"project": ["src/zqmain.rs", ".github/zqci.yml", ".git/zqconfig", "lib/.hg/zqstore",)"
      R"( ".ostrawind/zqnotes.md", "/etc/zqpasswd", "../zqoutside.txt", "./src/zqdotted.rs"],)"
      R"( "browse": ["..", ".git/", "zqkept.rs", "."]})"));
  tmux_->send_literal("@zq");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("src/zqmain.rs")) << tmux_->screen();
  for (const char* hidden : {"zqci", "zqconfig", "zqstore", "zqnotes", "zqpasswd", "zqoutside", "zqdotted"})
    EXPECT_FALSE(shows(hidden)) << hidden << "\n" << tmux_->screen();

  tmux_->send_keys({"BTab"});  // ignored files shown: the listing is asked for again
  ASSERT_TRUE(wait(".github/zqci.yml")) << tmux_->screen();
  EXPECT_TRUE(wait(".ostrawind/zqnotes.md")) << tmux_->screen();
  EXPECT_TRUE(shows("src/zqmain.rs")) << tmux_->screen();
  for (const char* never : {"zqconfig", "zqstore", "zqpasswd", "zqoutside", "zqdotted"})
    EXPECT_FALSE(shows(never)) << never << "\n" << tmux_->screen();

  // A browse answer: its "..", "." and ".git/" are never offered.
  tmux_->send_keys({"C-u"});
  tmux_->send_literal("@./");
  ASSERT_TRUE(wait("zqkept.rs")) << tmux_->screen();
  EXPECT_FALSE(shows("./..")) << tmux_->screen();
  EXPECT_FALSE(shows(".git")) << tmux_->screen();
}

TEST_F(catalog_filter_tmux, ARealRepositorysMetadataIsNeverOffered) {
  OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1") == 0, "git");
  ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
  spit(project() / ".git" / "zqtrap.txt", "inside the repository's metadata\n");
  spit(project() / ".github" / "workflows" / "zqci.yml", "on: push\n");
  spit(project() / "src" / "zqapp.rs", "fn main() {}\n");
  open();
  tmux_->send_literal("@zq");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("src/zqapp.rs")) << tmux_->screen();
  EXPECT_FALSE(shows("zqci")) << tmux_->screen();
  EXPECT_FALSE(shows("zqtrap")) << tmux_->screen();
  tmux_->send_keys({"BTab"});
  ASSERT_TRUE(wait(".github/workflows/zqci.yml")) << tmux_->screen();
  EXPECT_FALSE(shows("zqtrap")) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
