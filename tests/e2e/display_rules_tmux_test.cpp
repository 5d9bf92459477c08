// What the interface shows of an answer's pieces, of a prompt's references and of a link copy,
// live and after a reattach (the history snapshot path): `ostrawind new --no-attach` with the
// scripted provider configured in the user layer, `ostrawind attach` in tmux, prompts sent with
// curl. The interface runs without TMUX so that its OSC 52 copy goes out plainly; tmux, told to
// accept it, keeps it as a paste buffer that `show-buffer` reads back.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kBigUrl = "https://example.com/" + std::string(4980, 'a');

std::string rules() {
  return "        - {matcher: {exact: think}, response: {thinking: {thinking: \"Weighing the options.\", text: \"Decided "
         "on plan B.\"}}}\n"
         "        - {matcher: {exact: wait}, response: stream_start_hang}\n"
         "        - {matcher: {exact: links}, response: {text: \"Read [the docs](https://example.com/docs) or "
         "[the big one](" + kBigUrl + ").\"}}\n";
}

class display_rules_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules(), "tui: {show-all-thinking-blocks: true}\n", "{ignore: {text: Done.}}"));
    spit(dir_ / "xdg/config/ostrawind/skills/review/SKILL.md", "---\ndescription: the review skill\n---\nReview.\n");
    spit(project() / "notes.txt", "a note\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = m[2];
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  int post(const std::string& path, const std::string& body) const {
    const fs::path file = dir_ / "body.json";
    spit(file, body);
    const std::string out = run_shell("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: Bearer " + token_ +
                                      "' -H 'Content-Type: application/json' --data-binary @" + quoted(file) +
                                      " http://127.0.0.1:" + port_ + path)
                                .out;
    return out.empty() ? 0 : std::stoi(out);
  }
  int prompt(const std::string& text) const { return post("/prompt", json::serialize(json::object{{"content", text}})); }
  void attach() {
    tmux_.reset();
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " attach " + id_ +
                               "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 160, 50});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
    ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  // Waits until `text` is on the screen `times` times.
  bool shows_times(std::string_view text, std::size_t times) const {
    for (int i = 0; i < 1000; ++i) {
      if (count(tmux_->screen(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::size_t count(std::string_view screen, std::string_view part) {
    std::size_t n = 0;
    for (auto at = screen.find(part); at != std::string_view::npos; at = screen.find(part, at + part.size())) ++n;
    return n;
  }
  // Row and column (in characters) of the first cell of `text`, once the screen stopped changing.
  std::optional<std::pair<int, int>> settled_position(std::string_view text) const {
    std::string screen = tmux_->screen();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      std::string again = tmux_->screen();
      if (again == screen) break;
      screen = std::move(again);
    }
    std::istringstream lines(screen);
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      if (const auto at = line.find(text); at != std::string::npos) {
        int column = 0;
        for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
        return std::pair{row, column};
      }
    }
    return std::nullopt;
  }
  // One click on the row that holds `text` (a card's head folds or unfolds its card).
  void click_row_of(std::string_view text) const {
    const auto at = settled_position(text);
    ASSERT_TRUE(at) << "no row holds " << text << "\n" << tmux_->screen();
    const auto sgr = [&](char end) { return "\x1b[<0;" + std::to_string(at->second + 2) + ";" + std::to_string(at->first + 1) + end; };
    tmux_->send_bytes(sgr('M') + sgr('m'));
  }
  std::string buffer() const {
    const auto shown = tmux_->tmux({"show-buffer"});
    return shown.status == 0 ? shown.output : std::string();
  }

  std::string id_, port_, token_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(display_rules_tmux, ReasoningTextAndTheCancelledNoticeLiveAndAfterReattach) {
  start();
  attach();
  ASSERT_EQ(prompt("think"), 202);
  ASSERT_TRUE(shows("Decided on plan B.")) << tmux_->screen();
  ASSERT_TRUE(shows_times("Completed in", 1)) << tmux_->screen();
  // The reasoning's head folds it; a click opens it.
  click_row_of("Thought");
  EXPECT_TRUE(shows("Weighing the options.")) << tmux_->screen();

  ASSERT_EQ(prompt("wait"), 202);
  ASSERT_TRUE(shows("Running for")) << tmux_->screen();
  int cancelled = 0;
  for (int i = 0; i < 250 && (cancelled = post("/turn/cancel", "{}")) != 200 && cancelled != 202; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(cancelled == 200 || cancelled == 202) << cancelled;
  EXPECT_TRUE(shows("Turn canceled before it produced any visible output.")) << tmux_->screen();

  attach();
  EXPECT_TRUE(shows("Decided on plan B.")) << tmux_->screen();
  EXPECT_TRUE(shows("Turn canceled before it produced any visible output.")) << tmux_->screen();
  click_row_of("Thought");
  EXPECT_TRUE(shows("Weighing the options.")) << tmux_->screen();
}

TEST_F(display_rules_tmux, AReloadedPromptShowsItsOwnReferencesOnly) {
  start();
  attach();
  ASSERT_EQ(prompt("check <ostrawind-ref type=\"skill\" name=\"review\"/> against "
                   "<ostrawind-ref type=\"file\" name=\"notes.txt\"/> now"),
            202);
  ASSERT_TRUE(shows_times("Done.", 1)) << tmux_->screen();
  ASSERT_TRUE(shows_times("Completed in", 1)) << tmux_->screen();
  ASSERT_EQ(prompt("plain follow-up"), 202);
  ASSERT_TRUE(shows_times("Done.", 2)) << tmux_->screen();
  ASSERT_TRUE(shows_times("Completed in", 2)) << tmux_->screen();

  attach();
  ASSERT_TRUE(shows("plain follow-up")) << tmux_->screen();
  ASSERT_TRUE(shows("skill review · file notes.txt")) << tmux_->screen();
  const auto line = settled_position("skill review · file notes.txt");
  const auto later = settled_position("plain follow-up");
  ASSERT_TRUE(line && later) << tmux_->screen();
  EXPECT_LT(line->first, later->first) << "the line sits under its own prompt\n" << tmux_->screen();
  EXPECT_EQ(count(tmux_->screen(), "skill review"), 1u) << "the later prompt has no line\n" << tmux_->screen();
}

TEST_F(display_rules_tmux, ALinkIsCopiedAndOneOverTheCapIsNot) {
  start();
  attach();
  ASSERT_EQ(prompt("links"), 202);
  ASSERT_TRUE(shows("the big one")) << tmux_->screen();
  const auto click = [&](std::string_view text) {
    const auto at = settled_position(text);
    ASSERT_TRUE(at) << tmux_->screen();
    const auto sgr = [&](char end) {
      return "\x1b[<0;" + std::to_string(at->second + 2) + ";" + std::to_string(at->first + 1) + end;
    };
    tmux_->send_bytes(sgr('M') + sgr('m') + sgr('M') + sgr('m'));
  };
  click("the docs");
  ASSERT_TRUE(shows("copied https://example.com/docs to clipboard")) << tmux_->screen();
  std::string copied;
  for (int i = 0; i < 250 && (copied = buffer()) != "https://example.com/docs"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(copied, "https://example.com/docs");

  click("the big one");
  ASSERT_TRUE(shows("link copy failed (URL exceeded clipboard size cap)")) << tmux_->screen();
  EXPECT_EQ(buffer(), "https://example.com/docs") << "nothing copied";
}

}  // namespace
}  // namespace ow::e2e
