// The configured theme file as the interface starts with it, and the theme picker of `/theme`:
// `ostrawind` in tmux against its own daemon and the scripted provider, the theme and the user's
// theme files in the user layer, the pane's colours read with capture-pane -e.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>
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
  void open(std::string_view tui_block, const std::string& ready = "perms: ", std::string_view rules = "",
            std::string_view env = "") {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules, tui_block));
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c",
                               "cd " + quoted(project()) + " && " + std::string(env) +
                                   " OSTRAWIND_TUI_COLOR_MODE=truecolor exec " + OW_BINARY},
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

  // Polls the styled screen until it no longer holds `part`.
  bool wait_unstyled(std::string_view part) const {
    for (int i = 0; i < 500; ++i) {
      if (styled().find(part) == std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "styled screen:\n%s\n", styled().c_str());
    return false;
  }
  bool wait(std::string_view text) const { return tmux_->wait_for(literal(text), 15s); }
  std::string tui_log() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.is_regular_file() && entry.path().string().ends_with("-tui.log")) out += slurp(entry.path());
    return out;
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

// A user theme whose every colour is its own: body text #a1b2c3 on #0a0b0c.
constexpr std::string_view kMine =
    "version: 1\ntitle: Mine\n"
    "dark: {body: {fg: {rgb: \"#a1b2c3\"}}, app_background: {bg: {rgb: \"#0a0b0c\"}}}\n"
    "light: {body: {fg: {rgb: \"#111111\"}}, app_background: {bg: {rgb: \"#ffffff\"}}}\n";
constexpr std::string_view kDefaultBody = "38;2;220;220;220", kRosePineBody = "38;2;224;222;244",
                           kMineBody = "38;2;161;178;195";

// The picker lists the built-in themes, then the user's (an unparsable one too) with the
// session's theme highlighted; a move previews the highlighted theme, Esc puts the theme from
// before back, Enter makes the chosen theme the session's or names the one that cannot load.
TEST_F(theme_tmux, ThePickerPreviewsAppliesAndRestoresThemes) {
  spit(dir_ / "xdg/config/ostrawind/themes/mine.yaml", kMine);
  spit(dir_ / "xdg/config/ostrawind/themes/broken.yaml", "version: [unclosed\n");
  open("tui: {theme: dark}\n", "perms: ",
       "        - {matcher: {exact: hello}, response: {text: \"first answer\"}}\n"
       "        - {matcher: {exact: again}, response: {text: \"second answer\"}}\n",
       "OSTRAWIND_LOG=info,ostrawind_cli::tui=debug");
  tmux_->send_literal("hello");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("first answer"));
  ASSERT_TRUE(wait_styled(kDefaultBody));

  // Open: every theme, in discovery's order, the current one highlighted.
  tmux_->send_literal("/theme ");
  ASSERT_TRUE(wait("Select Theme"));
  ASSERT_TRUE(wait("mine"));
  {
    const std::string screen = tmux_->screen();
    std::vector<std::size_t> at;
    for (const char* name : {"boringcyberpunk", "default", "rose-pine", "broken", "mine"}) {
      at.push_back(screen.find(std::string(name) + "  from "));
      ASSERT_NE(at.back(), std::string::npos) << name << "\n" << screen;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << screen;
    EXPECT_NE(screen.find("mine  from user directory"), std::string::npos) << screen;
    EXPECT_NE(screen.find("broken  from user directory"), std::string::npos) << screen;
  }

  // Move: rose-pine is previewed while the picker stays open.
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait_styled(kRosePineBody));
  EXPECT_NE(tmux_->screen().find("Select Theme"), std::string::npos);
  // Cancel: the colours from before come back.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Theme"));
  EXPECT_TRUE(wait_unstyled(kRosePineBody));
  EXPECT_TRUE(wait_styled(kDefaultBody));

  // Choose: mine becomes the session's theme and stays through the next turn.
  tmux_->send_keys({"C-u"});
  tmux_->send_literal("/theme ");
  ASSERT_TRUE(wait("Select Theme"));
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait_styled(kMineBody));
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Theme set to mine"));
  tmux_->send_literal("again");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("second answer"));
  EXPECT_TRUE(wait_styled(kMineBody));
  EXPECT_EQ(styled().find(kDefaultBody), std::string::npos);

  // Choose the unparsable file: its name in a warning, the colours as they were.
  tmux_->send_literal("/theme ");
  ASSERT_TRUE(wait("Select Theme"));
  tmux_->send_keys({"Up"});  // from mine, the session's theme, to broken
  std::this_thread::sleep_for(300ms);
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Theme 'broken' could not be loaded"));
  EXPECT_TRUE(wait_styled(kMineBody));
  EXPECT_EQ(styled().find(kDefaultBody), std::string::npos);

  // Quick moves over five entries, back to mine: one preview load at a time, and only an answer
  // for the newest request is shown.
  tmux_->send_keys({"C-u"});
  tmux_->send_literal("/theme ");
  ASSERT_TRUE(wait("Select Theme"));
  tmux_->send_keys({"Down", "Down", "Down", "Down", "Down"});
  std::this_thread::sleep_for(1s);
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Select Theme"));
  EXPECT_TRUE(wait_styled(kMineBody));

  const std::regex generation_field(R"re("generation":(\d+))re"), applied_field(R"re("applied":(true|false))re");
  std::istringstream log(tui_log());
  std::uint64_t newest_requested = 0, last_started = 0, requests = 0, completions = 0;
  bool loading = false;
  for (std::string line; std::getline(log, line);) {
    std::smatch g;
    if (line.find("theme preview") == std::string::npos || !std::regex_search(line, g, generation_field)) continue;
    const std::uint64_t generation = std::stoull(g[1]);
    if (line.find("theme preview requested") != std::string::npos) {
      EXPECT_GT(generation, newest_requested) << line;
      newest_requested = generation;
      ++requests;
    } else if (line.find("theme preview load started") != std::string::npos) {
      EXPECT_FALSE(loading) << "a second load started while one ran: " << line;
      EXPECT_GT(generation, last_started) << line;
      loading = true;
      last_started = generation;
    } else if (line.find("theme preview load completed") != std::string::npos) {
      ++completions;
      loading = false;
      std::smatch a;
      ASSERT_TRUE(std::regex_search(line, a, applied_field)) << line;
      if (a[1] == "true") {
        EXPECT_EQ(generation, newest_requested) << "a stale answer was shown: " << line;
      }
    }
  }
  EXPECT_EQ(requests, 10u) << "one request per move: 1 + 3 + 1 + 5 moves";
  EXPECT_GE(completions, 4u);
}

}  // namespace
}  // namespace ow::e2e
