// The help overlay and the document viewer of the real interface: `ostrawind` in tmux against
// its own daemon and the scripted provider, configured in the user layer, the screen read with
// capture-pane. And the open-source notices checked against the executable's link line.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class help_license_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    user_config("");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(dir_ / "data" / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void user_config(std::string_view extra) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config("", extra));
  }
  void open() {
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && exec " + OW_BINARY}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  }
  bool wait(std::string_view text) const { return tmux_->wait_for(literal(text), 15s); }
  bool gone(std::string_view text) const { return tmux_->wait_gone(text, 15s); }
  void submit(std::string_view line) const {
    tmux_->send_literal(line);
    tmux_->send_keys({"Enter"});
  }
  // Escape alone: a key in the same read would make an Alt chord of it.
  void escape() const {
    tmux_->send_keys({"Escape"});
    std::this_thread::sleep_for(150ms);
  }
  // The screen's first row and column (in characters) showing `text`.
  std::optional<std::pair<int, int>> where(std::string_view text) const {
    const std::vector<std::string> rows = all_lines_of(tmux_->screen());
    for (std::size_t y = 0; y < rows.size(); ++y) {
      const std::size_t at = rows[y].find(text);
      if (at == std::string::npos) continue;
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(rows[y][i]) & 0xC0) != 0x80;
      return std::pair{static_cast<int>(y), column};
    }
    return std::nullopt;
  }
  void click(int row, int column) const {
    const auto sgr = [&](char end) {
      return "\x1b[<0;" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
    };
    tmux_->send_bytes(sgr('M') + sgr('m'));
  }

  // The selected command's row: the marker, its keys, the blanks up to the scope's key column
  // (as wide as its longest chords) and its title.
  static std::regex marked(std::string_view keys, std::string_view title) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const auto escaped = [&](std::string_view text) { return std::regex_replace(std::string(text), special, R"(\$&)"); };
    return std::regex("> " + escaped(keys) + "  +" + escaped(title));
  }
  bool wait(const std::regex& pattern) const { return tmux_->wait_for(pattern, 15s); }

  std::optional<TmuxSession> tmux_;
};

TEST_F(help_license_tmux, HelpListsTheCommandsOfEachScope) {
  open();
  submit("/help");
  ASSERT_TRUE(wait("\u250cHelp"));
  EXPECT_TRUE(wait("> Global"));
  EXPECT_TRUE(wait(marked("Ctrl+/, F1", "Open help")));
  EXPECT_TRUE(wait("Open this command reference from any normal input context."));
  EXPECT_TRUE(wait("[Up]/[Down] Move Scopes  [PageUp]/[PageDown] Select Action  [Esc] Close"));
  for (int i = 0; i < 3; ++i) tmux_->send_keys({"Down"});
  EXPECT_TRUE(wait("> Sidebar"));
  EXPECT_TRUE(wait(marked("Ctrl+Shift+B, Ctrl+F1", "Toggle sidebar")));
  for (int i = 0; i < 2; ++i) tmux_->send_keys({"Down"});
  EXPECT_TRUE(wait("> Slash palette"));
  EXPECT_TRUE(wait(marked("text", "Type query")));
  tmux_->send_keys({"PageDown"});
  EXPECT_TRUE(wait(marked("Esc", "Cancel")));
  EXPECT_TRUE(wait("Close the list without choosing."));
  escape();
  EXPECT_TRUE(gone("\u250cScopes"));
  EXPECT_TRUE(wait("perms: "));
}

// The help key over an open viewer; Esc brings the viewer back as it was.
TEST_F(help_license_tmux, TheHelpKeyCoversAWindowAndEscBringsItBack) {
  open();
  submit("/license");
  ASSERT_TRUE(wait("\u250cDocuments"));
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait("\u250cPrivacy Policy"));
  tmux_->send_keys({"F1"});
  ASSERT_TRUE(wait("\u250cScopes"));
  EXPECT_TRUE(gone("\u250cDocuments")) << "only the top window is drawn";
  escape();
  EXPECT_TRUE(wait("\u250cPrivacy Policy"));
  EXPECT_TRUE(gone("\u250cScopes"));
}

TEST_F(help_license_tmux, ANarrowTerminalShowsTheCompactLine) {
  open();
  tmux_->resize(30, 40);
  submit("/help");
  EXPECT_TRUE(wait("\u2502Global  Ctrl+/, F1  Open he"));
  EXPECT_FALSE(where("\u250cScopes")) << tmux_->screen();
  tmux_->send_keys({"Down"});
  EXPECT_TRUE(wait("\u2502Prompt  Enter  Submit prompt"));
  escape();
  EXPECT_TRUE(gone("\u250cHelp"));
}

TEST_F(help_license_tmux, TheViewerStepsScrollsAndTakesClicks) {
  open();
  submit("/license");
  ASSERT_TRUE(wait("\u250cLicenses"));
  EXPECT_TRUE(wait("\u250cLicense Agreement"));
  EXPECT_TRUE(wait("# Ostrawind End-User License Agreement #"));
  EXPECT_TRUE(wait("[Up]/[Down] Navigate  [PageUp]/[PageDown] Scroll  [Esc] Close"));
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Down"});
  ASSERT_TRUE(wait("\u250cOpen Source Licenses"));
  ASSERT_TRUE(wait("# Open Source Licenses #"));
  std::this_thread::sleep_for(200ms);
  const std::string before = tmux_->screen();
  tmux_->send_keys({"Down"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tmux_->screen(), before) << "Down on the last document changes nothing";
  tmux_->send_keys({"PageDown"});
  EXPECT_TRUE(gone("# Open Source Licenses #")) << "three lines scrolled off the top";
  EXPECT_TRUE(wait("\u250cOpen Source Licenses"));

  const auto title = where("Privacy Policy");
  ASSERT_TRUE(title) << tmux_->screen();
  click(title->first, title->second + 2);
  EXPECT_TRUE(wait("\u250cPrivacy Policy"));
  EXPECT_TRUE(wait("# Ostrawind Privacy Policy #")) << "a new document starts at its top";
  escape();
  EXPECT_TRUE(gone("\u250cLicenses"));
  EXPECT_TRUE(wait("perms: "));
}

// A rebound help key in the user's configuration opens help and is the one help lists.
TEST_F(help_license_tmux, TheConfiguredHelpKey) {
  user_config("tui:\n  keyboard:\n    commands:\n      open-help: F2\n");
  open();
  tmux_->send_keys({"F2"});
  ASSERT_TRUE(wait("\u250cScopes"));
  EXPECT_TRUE(wait(marked("F2", "Open help")));
  escape();
  EXPECT_TRUE(gone("\u250cScopes"));
}

// Every library on the executable's link line has its section in the open-source notices the
// viewer shows, so that a new dependency cannot ship unlisted.
TEST(OpenSourceNotices, ListEveryLinkedLibrary) {
  const fs::path build = fs::path(OW_BINARY).parent_path();
  const CommandResult commands = run_shell("ninja -C " + quoted(build) + " -t commands ostrawind 2>/dev/null");
  OW_SKIP_WITHOUT_PEER(commands.status == 0 && !commands.out.empty(), "ninja and the build's build.ninja");
  const std::vector<std::string> steps = lines_of(commands.out);
  const std::string& link = steps.back();
  ASSERT_NE(link.find(" -o ostrawind "), std::string::npos) << "not the link: " << link.substr(0, 300);

  // The link names of the libraries and the notices' section for each.
  const std::map<std::string, std::string> sections{
      {"boost_container", "Boost"}, {"boost_json", "Boost"},   {"boost_url", "Boost"},
      {"fmt", "{fmt}"},             {"icudata", "ICU"},        {"icui18n", "ICU"},
      {"icuuc", "ICU"},             {"md4c", "MD4C"},          {"re2", "RE2"},
      {"tinfo", "ncurses"},         {"tomlplusplus", "toml++"}, {"utf8proc", "utf8proc"},
      {"yaml-cpp", "yaml-cpp"},     {"zstd", "Zstandard"},     {"dl", "GNU C Library"},
      {"pthread", "GNU C Library"}, {"m", "GNU C Library"},    {"ow_tree_sitter", "tree-sitter"},
      {"png16", "libpng"},          {"turbojpeg", "libjpeg-turbo"}, {"gumbo", "Gumbo"},
      {"z", "zlib"},                {"wabt", "WABT"},          {"archive", "libarchive"},
      {"pcre2-8", "PCRE2"},
  };
  const std::string notices = slurp(fs::path(OW_SOURCE_DIR) / "src/cli/tui/popups/legal/open_source_licenses.md");
  ASSERT_FALSE(notices.empty());
  std::set<std::string> linked;
  std::istringstream words(link);
  for (std::string word; words >> word;) {
    std::string name;
    if (word.starts_with("-l")) {
      name = word.substr(2);
    } else if (word.find(".so") != std::string::npos || word.ends_with(".a")) {
      name = fs::path(word).filename().string();
      if (!name.starts_with("lib")) continue;
      name = name.substr(3, std::min(name.find(".so"), name.rfind(".a")) - 3);
    } else {
      continue;
    }
    // The project's own libraries; the tree-sitter runtime and grammars are built as one of them.
    if (name.starts_with("ow_") && name != "ow_tree_sitter") continue;
    linked.insert(name);
  }
  EXPECT_TRUE(linked.contains("ow_tree_sitter") && linked.contains("fmt")) << link.substr(0, 500);
  for (const std::string& name : linked) {
    const auto section = sections.find(name);
    if (section == sections.end()) {
      ADD_FAILURE() << "ostrawind links lib" << name
                    << ", which the open-source notices do not list: add its section to "
                       "src/cli/tui/popups/legal/open_source_licenses.md and its row here";
      continue;
    }
    EXPECT_NE(notices.find("\n## " + section->second + "\n"), std::string::npos)
        << "no section \"## " << section->second << "\" for lib" << name;
  }
}

}  // namespace
}  // namespace ow::e2e
