// Walking the conversation card by card and copying cards and mouse selections, in the real
// terminal interface against the real daemon and the scripted provider, in tmux. The program
// runs without TMUX so that its OSC 52 copy goes out plainly; tmux, told to accept it, keeps it
// as a paste buffer that `show-buffer` reads back.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

// Thirty paragraphs: more than a screen.
std::string long_answer() {
  std::string out;
  for (int i = 1; i <= 30; ++i) out += (i > 1 ? "\\n\\n" : "") + ("Paragraph " + std::to_string(i)) + " of the long answer.";
  return out;
}

std::string config_with(std::string_view extra) {
  return scripted_config(
      "        - {matcher: {exact: hello}, response: {text: \"First paragraph of hello.\\n\\nSecond paragraph of "
      "hello.\"}}\n"
      "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: c1, name: "
      "shell_exec, input: {command: ls}}]}}}\n"
      "        - {matcher: {exact: \"read three\"}, count: 1, response: {tool_use: {calls: ["
      "{id: r1, name: file_read, input: {path: one.txt}}, {id: r2, name: file_read, input: {path: two.txt}}, "
      "{id: r3, name: file_read, input: {path: three.txt}}]}}}\n"
      "        - {matcher: {history_contains: \"read three\"}, response: {text: \"Read them all.\"}}\n"
      "        - {matcher: {history_contains: \"list the files\"}, response: {text: \"Done listing.\"}}\n"
      "        - {matcher: {exact: long}, response: {text: \"" + long_answer() + "\"}}\n",
      extra);
}

std::string sgr(int code, int column, int row, char end = 'M') {
  return "\x1b[<" + std::to_string(code) + ";" + std::to_string(column + 1) + ";" + std::to_string(row + 1) + end;
}

// Column (in characters) and row of the first cell of `text` on the screen.
std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line); ++row) {
    if (const auto at = line.find(text); at != std::string::npos) {
      int column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      return std::pair{column, row};
    }
  }
  return std::nullopt;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class card_copy_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(project() / "a.txt", "x\n");
    spit(project() / "b.txt", "x\n");
    spit(project() / "one.txt", "first file\n");
    spit(project() / "two.txt", "second file\n");
    spit(project() / "three.txt", "third file\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // The configuration in the user's layer.
  void start(std::string_view extra = {}) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", config_with(extra));
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
    ASSERT_TRUE(wait("perms: "));
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view text, std::string_view answer) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(wait(answer)) << tmux_->screen();
    // The turn's footer closes it: the next key meets a finished turn.
    ++turns_;
    for (int i = 0; i < 250 && count_of(tmux_->screen(), "Completed in") < turns_; ++i) std::this_thread::sleep_for(20ms);
  }
  // The paste buffer once `done` holds for it (or the last one read after 5 s).
  template <class Done>
  std::string buffer_when(Done done) const {
    std::string buffer;
    for (int i = 0; i < 250; ++i) {
      const auto shown = tmux_->tmux({"show-buffer"});
      buffer = shown.status == 0 ? shown.output : std::string();
      if (done(buffer)) break;
      std::this_thread::sleep_for(20ms);
    }
    return buffer;
  }
  std::string buffer_is(std::string_view expected) const {
    return buffer_when([&](const std::string& b) { return b == expected; });
  }
  void keys(std::initializer_list<std::string> names, std::string_view settle) const {
    tmux_->send_keys(names);
    if (!settle.empty()) {
      EXPECT_TRUE(wait(settle)) << tmux_->screen();
    }
  }

  mutable std::size_t turns_ = 0;
  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(card_copy_tmux, KeysWalkTheCardsAndCopyOne) {
  start();
  submit("hello", "Second paragraph of hello.");
  submit("list the files", "Done listing.");

  // The navigation key starts at the card at the top of the view (everything fits: the
  // session's notice); the copy key copies the focused card. The top card is the one the last
  // frame drew: a key that beats the frame after the turn's last card starts at the last card
  // (the turn's footer, which has nothing to copy), so leave and press it again.
  bool copied = false;
  for (int attempt = 0; attempt < 5 && !copied; ++attempt) {
    ASSERT_TRUE(tmux_->wait_gone("No focused card to copy")) << tmux_->screen();
    keys({"C-Up", "C-y"}, "");
    std::string shown;
    for (int i = 0; i < 1000 && shown.find("No focused card to copy") == std::string::npos; ++i) {
      shown = tmux_->screen();
      if ((copied = shown.find("Copy card - 1 lines") != std::string::npos)) break;
      std::this_thread::sleep_for(20ms);
    }
    if (!copied) keys({"Escape"}, "");
  }
  ASSERT_TRUE(copied) << tmux_->screen();
  EXPECT_TRUE(buffer_when([](const std::string& b) { return b.starts_with("created session "); })
                  .starts_with("created session "));

  // Two pages down reach the last card (the second turn's footer); Up twice the command's card.
  keys({"S-Down", "S-Down", "Up", "Up"}, "");
  keys({"C-y"}, "Copy card - ");
  const std::string card = buffer_when([](const std::string& b) { return b.starts_with("ok shell_exec ls"); });
  EXPECT_TRUE(card.starts_with("ok shell_exec ls\nls\n\n")) << card;
  EXPECT_NE(card.find("a.txt\nb.txt"), std::string::npos) << card;

  // Shift+Up pages back to the first card; Up at the first stays there; Down is the prompt.
  keys({"S-Up", "S-Up", "Up", "Down"}, "");
  keys({"C-y"}, "Copy card - 1 lines");
  EXPECT_EQ(buffer_is("hello"), "hello");
  // Right and Left expand and collapse the focused card; nothing else moves.
  keys({"Right", "Left"}, "");

  // Esc leaves: the copy key now copies the prompt, which is empty.
  keys({"Escape"}, "");
  std::this_thread::sleep_for(200ms);
  keys({"C-y"}, "No prompt to copy");

  // A letter while navigating leaves navigation and lands in the prompt.
  keys({"C-Up"}, "");
  tmux_->send_literal("z");
  keys({"C-y"}, "Copy prompt - 1 lines");
  EXPECT_EQ(buffer_is("z"), "z");
}

TEST_F(card_copy_tmux, AGroupOfReadsCopiesEveryCall) {
  start();
  submit("read three", "Read them all.");
  // The session's notice, the prompt, the group card, the answer, the footer: from the last
  // card (a page down from the first), Up twice.
  keys({"C-Up", "S-Down", "Up", "Up"}, "");
  keys({"C-y"}, "Copy card - ");
  const std::string group = buffer_when([](const std::string& b) { return count_of(b, "ok file_read") == 3; });
  EXPECT_EQ(count_of(group, "ok file_read"), 3u) << group;
  EXPECT_TRUE(group.starts_with("ok file_read")) << group;
  EXPECT_EQ(count_of(group, "\n\nok file_read"), 2u) << "joined by blank lines: " << group;
  for (std::string_view text : {"first file", "second file", "third file"}) {
    EXPECT_NE(group.find(text), std::string::npos) << group;
  }
}

TEST_F(card_copy_tmux, AMouseSelectionIsCopiedWithoutTheCardsBar) {
  start();
  submit("hello", "Second paragraph of hello.");
  const std::string screen = tmux_->screen();
  const auto first = find_on_screen(screen, "paragraph of hello.");
  const auto second = find_on_screen(screen, "Second paragraph");
  ASSERT_TRUE(first && second) << screen;

  // From "paragraph" on the first line to the end of "Second": over the blank line between.
  tmux_->send_bytes(sgr(0, first->first, first->second) + sgr(32, second->first + 3, second->second) +
                    sgr(0, second->first + 6, second->second, 'm'));
  EXPECT_TRUE(wait("to copy entire card")) << tmux_->screen();
  EXPECT_EQ(buffer_is("paragraph of hello.\n\nSecond"), "paragraph of hello.\n\nSecond");
  // The copy key copies the selection again.
  ASSERT_EQ(tmux_->tmux({"delete-buffer"}).status, 0);
  tmux_->send_bytes("\x1b[99;6u");
  EXPECT_EQ(buffer_is("paragraph of hello.\n\nSecond"), "paragraph of hello.\n\nSecond");

  // Past the bottom of the conversation (the card ends above it): up to the card's last line.
  tmux_->send_bytes(sgr(0, first->first, first->second) + sgr(32, 60, 39) + sgr(0, 60, 39, 'm'));
  EXPECT_EQ(buffer_is("paragraph of hello.\n\nSecond paragraph of hello."),
            "paragraph of hello.\n\nSecond paragraph of hello.");

  // A double-click on the card copies its whole text.
  const std::string twice = sgr(0, second->first, second->second) + sgr(0, second->first, second->second, 'm');
  tmux_->send_bytes(twice + twice);
  EXPECT_EQ(buffer_is("First paragraph of hello.\n\nSecond paragraph of hello."),
            "First paragraph of hello.\n\nSecond paragraph of hello.");
}

TEST_F(card_copy_tmux, ADragPastTheBottomOfAScrolledViewStopsAtTheCardsLastVisibleLine) {
  start();
  submit("long", "Paragraph 30 of the long answer.");
  // One wheel step up: the answer runs on below the view, whose last row the jump bar holds.
  tmux_->send_bytes(sgr(64, 10, 10));
  ASSERT_TRUE(wait("click to jump to end")) << tmux_->screen();
  const std::string screen = tmux_->screen();
  const auto bar = find_on_screen(screen, "click to jump to end");
  ASSERT_TRUE(bar) << screen;
  // The last paragraph shown above the bar, and the one two before it.
  int last = 0;
  std::istringstream lines(screen);
  std::string line;
  for (int row = 0; std::getline(lines, line) && row < bar->second; ++row) {
    if (const auto at = line.find("Paragraph "); at != std::string::npos) last = std::stoi(line.substr(at + 10));
  }
  ASSERT_GT(last, 3) << screen;
  auto paragraph = [](int n) { return "Paragraph " + std::to_string(n) + " of the long answer."; };
  const auto from = find_on_screen(screen, paragraph(last - 2));
  ASSERT_TRUE(from) << screen;
  tmux_->send_bytes(sgr(0, from->first, from->second) + sgr(32, 60, 39) + sgr(0, 60, 39, 'm'));
  const std::string expected = paragraph(last - 2) + "\n\n" + paragraph(last - 1) + "\n\n" + paragraph(last);
  EXPECT_EQ(buffer_is(expected), expected) << screen;
}

TEST_F(card_copy_tmux, TheSizeCapRefusesACopy) {
  start("tui: {copy: {size-cap: 10}}\n");
  submit("hello", "Second paragraph of hello.");
  const auto first = find_on_screen(tmux_->screen(), "First paragraph");
  ASSERT_TRUE(first) << tmux_->screen();
  tmux_->send_bytes(sgr(0, first->first, first->second) + sgr(32, first->first + 10, first->second) +
                    sgr(0, first->first + 15, first->second, 'm'));
  EXPECT_TRUE(wait("Selection is 15 bytes; copy size cap is 10 bytes")) << tmux_->screen();
  // The answer's card (the one above the footer, the last): 53 bytes.
  keys({"C-Up", "S-Down", "Up"}, "");
  keys({"C-y"}, "Selection is 53 bytes; copy size cap is 10 bytes");
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(tmux_->tmux({"show-buffer"}).status, 0) << "nothing reached the clipboard";
}

}  // namespace
}  // namespace ow::e2e
