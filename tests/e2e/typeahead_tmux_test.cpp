// The prompt typeahead of the real `ostrawind` against the real daemon and the scripted
// provider, in tmux: the slash list and its picker, the reference list from the daemon's file
// catalog and directory browsing, Esc keeping a list closed, and the facet picker over a draft.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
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

class typeahead_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    spit(project() / ".ostrawind" / "config.yaml", std::string(kConfig));
    spit(project() / "fixture-file-42.txt", "x\n");
    fs::create_directories(project() / "docs");
    spit(project() / "docs" / "guide.md", "# guide\n");
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    // The status line is drawn only by an attached screen.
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
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }
  // The screen stays without `text` for a while (the list did not come back).
  bool stays_without(std::string_view text) const {
    for (int i = 0; i < 25; ++i) {
      if (shows(text)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The row of the screen holding `text`, or the empty text.
  std::string row_with(std::string_view text) const {
    const std::string screen = tmux_->screen();
    const std::size_t at = screen.find(text);
    if (at == std::string::npos) return {};
    const std::size_t begin = screen.rfind('\n', at) == std::string::npos ? 0 : screen.rfind('\n', at) + 1;
    return screen.substr(begin, screen.find('\n', at) - begin);
  }

  fs::path data_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(typeahead_tmux, SlashListCompletesIntoTheModelPickerAndSwitches) {
  tmux_->send_literal("/mo");
  ASSERT_TRUE(wait("Slash Commands"));
  EXPECT_TRUE(wait("/model-option"));
  EXPECT_TRUE(shows("/model ")) << tmux_->screen();
  // The matched characters are drawn bold.
  const std::string styled = tmux_->tmux({"capture-pane", "-p", "-e", "-t", "t"}).output;
  EXPECT_TRUE(std::regex_search(styled, std::regex("\x1b\\[1m(\x1b\\[[0-9;]*m)*mo")))
      << "no bold \"mo\" in\n" << styled;

  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(wait("Select Model"));
  // The prompt holds the completed command (its trailing blank is not on the screen).
  EXPECT_TRUE(tmux_->wait_for(std::regex("\n/model *\n"))) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("\n> tiny"))) << "tiny is selected";
  tmux_->send_keys({"Enter"});
  // The line went out as a model switch: its flash, or the daemon's answer to it (tiny is the
  // session's model already, so nothing changes).
  EXPECT_TRUE(tmux_->wait_for(std::regex("Switching model to tiny|Nothing changed"))) << tmux_->screen();
}

TEST_F(typeahead_tmux, ReferencesComeFromTheProjectAndADirectoryKeepsTheListOpen) {
  tmux_->send_literal("@fixture-fi");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("fixture-file-42.txt"));
  tmux_->send_keys({"Tab"});
  EXPECT_TRUE(tmux_->wait_gone("References")) << tmux_->screen();
  EXPECT_TRUE(shows("@fixture-file-42.txt")) << tmux_->screen();

  tmux_->send_literal("@./do");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("./docs/"));
  tmux_->send_keys({"Tab"});
  EXPECT_TRUE(wait("./docs/guide.md")) << "browsing goes on in the directory";
  EXPECT_TRUE(shows("References"));
}

TEST_F(typeahead_tmux, EscClosesTheListUntilACharacterIsTyped) {
  tmux_->send_literal("/he");
  ASSERT_TRUE(wait("Slash Commands"));
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Slash Commands")) << tmux_->screen();
  tmux_->send_keys({"Left", "Right"});
  EXPECT_TRUE(stays_without("Slash Commands"));
  tmux_->send_literal("l");
  EXPECT_TRUE(wait("Slash Commands"));
  EXPECT_TRUE(wait("/help"));
}

TEST_F(typeahead_tmux, ShiftTabOverADraftOpensTheFacetPickerAndEscBringsTheDraftBack) {
  tmux_->send_literal("my half-written draft");
  ASSERT_TRUE(wait("my half-written draft"));
  tmux_->send_keys({"BTab"});
  ASSERT_TRUE(wait("Select Facet"));
  EXPECT_TRUE(wait("/facet"));
  EXPECT_FALSE(shows("my half-written draft")) << tmux_->screen();
  tmux_->send_keys({"Escape"});
  EXPECT_TRUE(wait("my half-written draft"));
  EXPECT_TRUE(tmux_->wait_gone("Select Facet"));
  // The cursor came back at the draft's end: typing continues it.
  tmux_->send_literal("!");
  EXPECT_TRUE(wait("my half-written draft!"));
}

class typeahead_tmux_catalog : public typeahead_tmux {
 protected:
  void SetUp() override {
    // A project skill and a project sub-agent, which the daemon loads at start-up.
    fs::create_directories(project() / ".ostrawind" / "skills" / "release-notes");
    spit(project() / ".ostrawind" / "skills" / "release-notes" / "SKILL.md",
         "---\ndescription: Writes release notes\n---\nWrite them.\n");
    fs::create_directories(project() / ".ostrawind" / "subagents");
    spit(project() / ".ostrawind" / "subagents" / "helper-scout.md",
         "---\nname: helper-scout\ndescription: Scouts.\nostrawind:\n  tools: [grep]\n  model: tiny\n---\nScout.\n");
    typeahead_tmux::SetUp();
  }
};

// The skill and sub-agent names come from the daemon's state snapshot.
TEST_F(typeahead_tmux_catalog, ShortReferencePrefixesListTheDaemonsSkillsAndSubagents) {
  tmux_->send_literal("@s:release");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("skill:release-notes")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  EXPECT_TRUE(tmux_->wait_gone("References")) << tmux_->screen();
  EXPECT_TRUE(shows("@skill:release-notes")) << tmux_->screen();

  tmux_->send_literal("@a:scout");
  ASSERT_TRUE(wait("References"));
  ASSERT_TRUE(wait("subagent:helper-scout")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  EXPECT_TRUE(tmux_->wait_gone("References")) << tmux_->screen();
  EXPECT_TRUE(shows("@skill:release-notes @subagent:helper-scout")) << tmux_->screen();
}

class typeahead_tmux_large : public typeahead_tmux {
 protected:
  void SetUp() override {
    // 50,000 files in 100 directories, before the daemon first lists the project.
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = project() / "src" / ("d" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 500; ++f) {
        std::ofstream(dir / ("file" + std::to_string(d * 500 + f) + ".txt")) << "x";
      }
    }
    typeahead_tmux::SetUp();
  }
};

TEST_F(typeahead_tmux_large, FiftyThousandFilesKeepThePromptTypingAndSettleOnTheNewestQuery) {
  tmux_->send_literal("@src/");
  ASSERT_TRUE(wait("References", 60s));
  // Every key shows in the prompt whatever the matcher is doing.
  tmux_->send_literal("d7/file3");
  ASSERT_TRUE(wait("@src/d7/file3", 10s)) << tmux_->screen();
  tmux_->send_literal("999");
  ASSERT_TRUE(wait("@src/d7/file3999", 10s)) << tmux_->screen();
  // The list ends up on the newest query: the one file it names exactly comes first.
  EXPECT_TRUE(tmux_->wait_for(std::regex("> .*src/d7/file3999\\.txt"), 60s)) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
