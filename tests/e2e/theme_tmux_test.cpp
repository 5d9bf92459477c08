// The configured theme file as the interface starts with it: `ostrawind` in tmux against its own
// daemon and the scripted provider, the theme named in the user layer, the pane's colours read
// with capture-pane -e.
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

class theme_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  // Waits for `ready`: the status line, or what stands in its place.
  void open(std::string_view tui_block, const std::string& ready = "perms: ") {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config("", tui_block));
    tmux_.emplace(TmuxOptions{
        {"/bin/sh", "-c", "cd " + quoted(project()) + " && OSTRAWIND_TUI_COLOR_MODE=truecolor exec " + OW_BINARY},
        120, 40});
    ASSERT_TRUE(tmux_->wait_for(literal(ready), 30s));
  }
  std::string styled() const { return tmux_->tmux({"capture-pane", "-p", "-e", "-t", "t"}).output; }
  // Polls the styled screen until it holds `part`.
  bool wait_styled(std::string_view part) const {
    for (int i = 0; i < 500; ++i) {
      if (styled().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "styled screen:\n%s\n", styled().c_str());
    return false;
  }

  std::optional<TmuxSession> tmux_;
};

TEST_F(theme_tmux, ARosePineThemeFilePaintsTheInterface) {
  open("tui: {theme: dark, theme-file: \"ostrawind://themes/rose-pine.yaml/\"}\n");
  // Rose Pine's dark body text (#e0def4) and app background (#191724).
  EXPECT_TRUE(wait_styled("38;2;224;222;244"));
  EXPECT_TRUE(wait_styled("48;2;25;23;36"));
  EXPECT_EQ(tmux_->screen().find("Theme file"), std::string::npos);
}

TEST_F(theme_tmux, AMissingThemeFileStartsOnTheDefaultWithANotice) {
  // A relative path is taken as it is, from the working directory.
  const std::string missing = "missing-theme.yaml";
  // The notice stands in the status line's place until the first key.
  open("tui: {theme: dark, theme-file: \"" + missing + "\"}\n",
       "Theme file '" + missing + "' was not found; using the built-in default.");
  // The default theme's dark body text (#dcdcdc).
  EXPECT_TRUE(wait_styled("38;2;220;220;220"));
  EXPECT_EQ(styled().find("38;2;224;222;244"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
