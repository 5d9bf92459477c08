// References typed into the prompt of the real `ostrawind`, in tmux against the real daemon:
// a known model and project file are drawn in one colour, unknown references in another, and
// the colours follow the text as it is edited. (The daemon's state snapshot does not list skills
// yet, so a skill reference is drawn as unknown here.)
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

const std::string kConfig = scripted_config(
    "        - {matcher: {exact: hello}, response: {text: \"Hello there\"}}\n");

class prompt_references_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", std::string(kConfig));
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
  tmux_->send_literal("\u00e9 zqplain @m:tiny(high) @m:absent @skill:nope");
  tmux_->send_keys({"Escape"});  // the reference list, if open, closes
  const std::string screen = wait_styled({"zqplain", "@m:tiny(high)", "@m:absent", "@skill:nope"});
  const auto plain = style_before(screen, "zqplain");
  const auto known = style_before(screen, "@m:tiny(high)");  // a reasoning suffix still names the model
  const auto unknown = style_before(screen, "@m:absent");
  ASSERT_TRUE(plain && known && unknown) << screen;
  EXPECT_NE(*known, *plain) << screen;
  EXPECT_NE(*unknown, *plain) << screen;
  EXPECT_NE(*known, *unknown) << screen;
  EXPECT_EQ(style_before(screen, "@skill:nope"), unknown) << screen;

  // Editing recolours: a name completed to a known model turns known.
  tmux_->send_keys({"C-u"});
  tmux_->send_literal("zqnow @m:tin");
  tmux_->send_literal("y ");
  tmux_->send_keys({"Escape"});
  const std::string edited = wait_styled({"zqnow", "@m:tiny"});
  EXPECT_EQ(style_before(edited, "@m:tiny"), known) << edited;
}

TEST_F(prompt_references_tmux, AFileTurnsKnownOnceTheCatalogListsIt) {
  // Typing the reference asks the daemon for the file catalog; its listing colours the file.
  tmux_->send_literal("zqsee @m:absent @notes-file-7.txt ");
  tmux_->send_keys({"Escape"});
  std::string screen;
  std::optional<std::string> file, unknown;
  for (int i = 0; i < 500; ++i) {
    screen = styled();
    file = style_before(screen, "@notes-file-7.txt");
    unknown = style_before(screen, "@m:absent");
    if (file && unknown && *file != *unknown) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(file && unknown) << screen;
  EXPECT_NE(*file, *unknown) << screen;
  EXPECT_NE(*file, style_before(screen, "zqsee").value_or("")) << screen;
}

}  // namespace
}  // namespace ow::e2e
