// The Web Search and Plugin Trust panes of `ostrawind config ui` on a real terminal: the real
// binary in tmux, a fresh HOME whose user layer is the XDG one. Each key of the two panes once,
// and what the saved file then holds.
#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class configurator_integrations_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(user_file(), scripted_config(""));
  }
  void TearDown() override {
    tmux_.reset();
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path user_file() const { return dir_ / "xdg/config/ostrawind/config.yaml"; }
  void open_pane(int tabs, std::string_view title) {
    const std::string script = "cd " + quoted(project()) +
                               " && env -u TMUX -u BRAVE_SEARCH_API_KEY NEURALWATT_API_KEY=nw-key TYPESAFE_API_KEY=ts-key " +
                               OW_BINARY + " config ui; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 140, 44});
    ASSERT_TRUE(shows("Configure Ostrawind")) << tmux_->screen();
    keys({"Tab"}, tabs);
    ASSERT_TRUE(shows("> " + std::string(title))) << tmux_->screen();
    keys({"Enter"});
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  void keys(std::initializer_list<std::string> names, int times = 1) const {
    for (int i = 0; i < times; ++i)
      for (const std::string& name : names) tmux_->send_keys({name});
  }
  void save_and_quit() {
    keys({"C-s"});
    ASSERT_TRUE(shows("Saved config.")) << tmux_->screen();
    keys({"Escape"});
    ASSERT_TRUE(shows("exit=0")) << tmux_->screen();
  }
  std::optional<TmuxSession> tmux_;
};

TEST_F(configurator_integrations_tmux, BraveIsSwitchedOnWithItsUsualKeyReference) {
  open_pane(7, "Web\u00a0Search");
  ASSERT_TRUE(shows("Search Providers")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Edit Search Provider: Brave")) << tmux_->screen();
  keys({"Space"});
  keys({"Down"}, 2);
  keys({"Enter"});
  ASSERT_TRUE(shows("Updated Brave search integration.")) << tmux_->screen();
  ASSERT_TRUE(shows("Enabled: on")) << tmux_->screen();
  ASSERT_TRUE(shows("API key: ${BRAVE_SEARCH_API_KEY}")) << tmux_->screen();
  // The unset reference is named where the save is checked, and the save is refused.
  keys({"End"});
  ASSERT_TRUE(shows("integrations.search.providers.brave.key")) << tmux_->screen();
  keys({"C-s"});
  ASSERT_TRUE(shows("Save failed")) << tmux_->screen();
  EXPECT_EQ(slurp(user_file()).find("brave"), std::string::npos);

  // Tavily's form: Esc drops it.
  keys({"Home"});
  keys({"Tab"}, 7);
  ASSERT_TRUE(shows("Provider Details")) << tmux_->screen();
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Edit Search Provider: Tavily")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("Rolled back integration edits.")) << tmux_->screen();
}

TEST_F(configurator_integrations_tmux, TrustedPublishersAreAddedRefusedEditedAndRemoved) {
  open_pane(11, "Plugin\u00a0Trust");
  ASSERT_TRUE(shows("Allow unsigned local packages")) << tmux_->screen();
  ASSERT_TRUE(shows("off (default)")) << tmux_->screen();
  keys({"Enter"});
  const auto add = [&] {
    keys({"n"});
    ASSERT_TRUE(shows("Add Trusted Publisher")) << tmux_->screen();
    tmux_->send_literal("demo");
    keys({"Enter"});
    tmux_->send_literal("https://token.actions.example.com");
    keys({"Enter"});
    tmux_->send_literal("release@example.com");
  };
  add();
  // Tab on the identity goes back to the plugin name, Shift+Tab returns.
  keys({"Tab"});
  keys({"BTab"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Saved trusted publisher demo")) << tmux_->screen();
  keys({"Down"});
  ASSERT_TRUE(shows("release@example.com @")) << tmux_->screen();
  add();
  keys({"Enter"});
  ASSERT_TRUE(shows("! an entry with this plugin name")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Add Trusted Publisher")) << tmux_->screen();
  // Editing the entry and saving it unchanged is accepted.
  keys({"e"});
  ASSERT_TRUE(shows("Edit Trusted Publisher 0")) << tmux_->screen();
  keys({"Enter"}, 3);
  ASSERT_TRUE(shows("Saved trusted publisher demo")) << tmux_->screen();
  save_and_quit();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("allow_unsigned_local: true"), std::string::npos) << saved;
  EXPECT_NE(saved.find("plugin_name: demo"), std::string::npos) << saved;

  open_pane(11, "Plugin\u00a0Trust");
  ASSERT_TRUE(shows("demo")) << tmux_->screen();
  keys({"Down"});
  keys({"x"});
  ASSERT_TRUE(shows("Removed trusted publisher demo")) << tmux_->screen();
  save_and_quit();
  EXPECT_EQ(slurp(user_file()).find("plugin_name"), std::string::npos) << slurp(user_file());
}

TEST_F(configurator_integrations_tmux, DecisionBackendsAreMadeFromPresetsAndDeleted) {
  open_pane(8, "Decisions");
  ASSERT_TRUE(shows("No decision backends configured. Use New to add one.")) << tmux_->screen();
  keys({"n"});
  ASSERT_TRUE(shows("Search: ")) << tmux_->screen();
  tmux_->send_literal("type");
  ASSERT_TRUE(tmux_->wait_gone("Neuralwatt")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Name the new decision backend")) << tmux_->screen();
  keys({"Enter"});
  ASSERT_TRUE(shows("Edit Decision Backend: typesafe")) << tmux_->screen();
  keys({"Escape"});
  ASSERT_TRUE(shows("\u25cf typesafe")) << tmux_->screen();
  for (int i = 0; i < 2; ++i) {
    keys({"n"});
    ASSERT_TRUE(shows("Search: ")) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(shows("Name the new decision backend")) << tmux_->screen();
    keys({"Enter"});
    ASSERT_TRUE(shows("Edit Decision Backend: neuralwatt")) << tmux_->screen();
    keys({"Escape"});
  }
  ASSERT_TRUE(shows("neuralwatt-2")) << tmux_->screen();
  // A custom host saved without a key: the empty-key message.
  keys({"n"});
  keys({"Up"});
  keys({"Enter"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Edit Decision Backend: systemone")) << tmux_->screen();
  keys({"Down"}, 5);
  keys({"Enter"});
  ASSERT_TRUE(shows("has an empty `key`")) << tmux_->screen();
  keys({"Escape"});
  // The active backend is the last row; deleting it names the new one.
  keys({"Down"}, 3);
  keys({"x"});
  ASSERT_TRUE(shows("Delete decision backend `typesafe`?")) << tmux_->screen();
  keys({"Left"});
  keys({"Enter"});
  ASSERT_TRUE(shows("Deleted decision backend typesafe; Active Backend is now neuralwatt.")) << tmux_->screen();
  save_and_quit();
  const std::string saved = slurp(user_file());
  EXPECT_NE(saved.find("active: neuralwatt"), std::string::npos) << saved;
  EXPECT_NE(saved.find("neuralwatt-2"), std::string::npos) << saved;
  const CommandResult validated =
      run_shell("cd " + quoted(project()) + " && NEURALWATT_API_KEY=k " + OW_BINARY + " config validate 2>&1");
  EXPECT_EQ(validated.status, 0) << validated.out;

  // Deleting every backend removes the block.
  open_pane(8, "Decisions");
  for (int i = 0; i < 3; ++i) {
    keys({"x"});
    ASSERT_TRUE(shows("Delete Decision Backend")) << tmux_->screen();
    keys({"Left"});
    keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_gone("Delete Decision Backend")) << tmux_->screen();
  }
  ASSERT_TRUE(shows("No decision backends configured.")) << tmux_->screen();
  save_and_quit();
  EXPECT_EQ(slurp(user_file()).find("decisions"), std::string::npos) << slurp(user_file());
}

}  // namespace
}  // namespace ow::e2e
