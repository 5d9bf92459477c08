// References typed into the prompt of the real `ostrawind`, in tmux against the real daemon:
// a known skill, model and project file are drawn in one colour, unknown ones in another, and
// the colours follow the text as it is edited.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
using session_history::testing::spit;

constexpr std::string_view kConfig =
    "providers:\n"
    "  scripted:\n"
    "    kind: {type: custom_open_ai_compatible}\n"
    "    protocol: test\n"
    "    url: \"http://127.0.0.1:9\"\n"
    "    auth: {type: no_auth}\n"
    "    test:\n"
    "      rules:\n"
    "        - {matcher: {exact: hello}, response: {text: \"Hello there\"}}\n"
    "      default: error\n"
    "models:\n"
    "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";

class prompt_references_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(run_shell("command -v tmux >/dev/null 2>&1").status == 0, "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", std::string(kConfig));
    spit(project() / ".ostrawind/skills/demo/SKILL.md", "---\ndescription: a demo skill\n---\nbody\n");
    spit(project() / "notes-file-7.txt", "x\n");
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data_ / "sessions")) {
      const auto pid = static_cast<pid_t>(record.pid);
      if (pid <= 0 || ::kill(pid, 0) != 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 250 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  std::string styled() const { return tmux_->tmux({"capture-pane", "-p", "-e", "-t", "t"}).output; }

  // The last colour change before `token` in the styled screen, or nothing when the token is absent.
  static std::optional<std::string> style_before(const std::string& screen, std::string_view token) {
    const std::size_t at = screen.find(token);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t esc = screen.rfind("\x1b[", at);
    if (esc == std::string::npos) return std::string();
    return screen.substr(esc, screen.find('m', esc) + 1 - esc);
  }

  // Polls until every token is on the screen with a colour set before it.
  std::string wait_styled(std::initializer_list<std::string_view> tokens) const {
    std::string screen;
    for (int i = 0; i < 500; ++i) {
      screen = styled();
      bool all = true;
      for (std::string_view t : tokens) all = all && style_before(screen, t).has_value();
      if (all) return screen;
      std::this_thread::sleep_for(20ms);
    }
    return screen;
  }

  fs::path data_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(prompt_references_tmux, KnownAndUnknownReferencesGetTheirOwnColours) {
  // A two-byte character first: the spans are placed by characters, not bytes.
  tmux_->send_literal("\u00e9 zqplain @skill:demo @skill:nope @m:tiny(high) @m:absent");
  tmux_->send_keys({"Escape"});  // the reference list, if open, closes
  const std::string screen =
      wait_styled({"zqplain", "@skill:demo", "@skill:nope", "@m:tiny(high)", "@m:absent"});
  const auto plain = style_before(screen, "zqplain");
  const auto known = style_before(screen, "@skill:demo");
  const auto unknown = style_before(screen, "@skill:nope");
  ASSERT_TRUE(plain && known && unknown) << screen;
  EXPECT_NE(*known, *plain) << screen;
  EXPECT_NE(*unknown, *plain) << screen;
  EXPECT_NE(*known, *unknown) << screen;
  EXPECT_EQ(style_before(screen, "@m:tiny(high)"), known) << "a model with a reasoning suffix is known";
  EXPECT_EQ(style_before(screen, "@m:absent"), unknown);

  // Editing the text recolours it: the unknown skill's name is shortened to the known one.
  tmux_->send_keys({"C-u"});
  tmux_->send_literal("zqnow @skill:dem");
  tmux_->send_literal("o ");
  tmux_->send_keys({"Escape"});
  const std::string edited = wait_styled({"zqnow", "@skill:demo"});
  EXPECT_EQ(style_before(edited, "@skill:demo"), known) << edited;
}

TEST_F(prompt_references_tmux, AFileTurnsKnownOnceTheCatalogListsIt) {
  // Typing the reference asks the daemon for the file catalog; its listing colours the file.
  tmux_->send_literal("zqsee @notes-file-7.txt and @notes-missing-7.txt ");
  tmux_->send_keys({"Escape"});
  std::string screen;
  std::optional<std::string> file, missing;
  for (int i = 0; i < 500; ++i) {
    screen = styled();
    file = style_before(screen, "@notes-file-7.txt");
    missing = style_before(screen, "@notes-missing-7.txt");
    if (file && missing && *file != *missing) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(file && missing) << screen;
  EXPECT_NE(*file, *missing) << screen;
  EXPECT_NE(*file, style_before(screen, "zqsee").value_or("")) << screen;
}

}  // namespace
}  // namespace ow::e2e
