// Compaction as a developer meets it in the real interface, in tmux at 160×48, against the real
// daemon and a Chat Completions model on 127.0.0.1 (tests/e2e/fake_chat_completions.py) that
// answers the summary request, configured in the user layer of a fresh HOME with a git project:
// two Esc-Esc cancels of threshold compactions leave no failure behind, a summary compaction's
// card reads the same live and after `continue`, a failed one keeps the model's error text, and a
// reminder between tool calls splits their group without losing a call.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSummaryPrompt = "You are a session compaction assistant.";

class compaction_cards_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(run_shell("command -v tmux >/dev/null 2>&1").status == 0, "tmux");
    OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 1").status == 0, "python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("cd " + quoted(project()) + " && git init -q . && seq 1 2000 | sed 's/^/line number /' > big.txt"
                        " && git add big.txt && git -c user.email=t@e -c user.name=t commit -qm init")
                  .status,
              0);
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
    if (model_ > 0) {
      ::kill(model_, SIGTERM);
      reap(model_);
    }
  }

  // The model server with `rules`, and the configuration that points at it.
  void configure(const std::string& rules, std::string_view daemon_block = {}) {
    spit(dir_ / "rules.json", rules);
    model_ = start_fake_chat_completions(dir_ / "model.port", dir_ / "requests", dir_ / "rules.json");
    ASSERT_FALSE(slurp(dir_ / "model.port").empty()) << "the fake model server did not start";
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(dir_ / "model.port") + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
         "modelgroups:\n  \"ostrawind:default_model_full\": m\n"
         "daemon:\n  cache_warming: never\n" + std::string(daemon_block));
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  void start(const std::string& args = {}) {
    const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + " " + args + "; echo exit=$?; exec sleep 600";
    tmux_.reset();
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 160, 48});
    ASSERT_TRUE(wait("perms: "));
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 30s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
  }
  // An Enter that reaches the slash prompt before its typeahead has settled is taken by it.
  void submit_compact() const {
    submit("/compact");
    for (int i = 0; i < 3 && !wait("Starting compaction", 2s); ++i)
      if (tmux_->screen().find("Slash Mode") != std::string::npos) tmux_->send_keys({"Enter"});
  }
  // A prompt's turn to its end; the turn slot is free a moment after the outcome shows.
  void run_turn(std::string_view prompt) {
    const std::size_t before = count_on_screen("Completed ");
    submit(prompt);
    ASSERT_TRUE(wait_until([&] { return count_on_screen("Completed ") > before; })) << tmux_->screen();
  }
  std::size_t count_on_screen(std::string_view text) const {
    const std::string screen = tmux_->screen();
    std::size_t n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  std::string session_id() const {
    for (int i = 0; i < 500; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions_dir());
      if (!records.empty()) return records.front().session_id.as_str();
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  fs::path session_log(const std::string& id) const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id)) / "log.jsonl";
  }
  // Everything the daemon logged (its log files, not the interface's).
  std::string daemon_logs() const {
    std::string out;
    const fs::path logs = dir_ / "xdg/data/ostrawind/logs";
    if (!fs::exists(logs)) return out;
    for (const auto& entry : fs::directory_iterator(logs))
      if (entry.path().filename().string().find("-tui") == std::string::npos) out += slurp(entry.path());
    return out;
  }
  static std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Stops the daemon (SIGTERM) and waits until it has left the registry.
  void stop_daemon() {
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
    ASSERT_TRUE(wait_until([] { return daemon::registry::list_and_cleanup(sessions_dir()).empty(); }));
  }
  // One click on the first column of the row that holds `text`: it folds or unfolds the card.
  void click_row_of(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      const std::size_t at = line.find(text);
      if (at == std::string::npos) continue;
      int column = 1;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
      const auto sgr = [&](char end) { return "\x1b[<0;" + std::to_string(column) + ";" + std::to_string(row + 1) + end; };
      tmux_->send_bytes(sgr('M') + sgr('m'));
      return;
    }
    ADD_FAILURE() << "no row holds " << text << "\n" << tmux_->screen();
  }

  pid_t model_ = -1;
  std::unique_ptr<TmuxSession> tmux_;
};

// The model reports 95,000 of 100,000 tokens after its first tool call: the turn compacts, the
// summary never comes, and the developer cancels it with Esc Esc, twice in one session. A cancel
// is no failure: no count, no escalation card, no reminder to the model, and the turns go on.
TEST_F(compaction_cards_tmux, TwoCancelledThresholdCompactionsLeaveNoFailureBehind) {
  configure(R"([{"system": ")" + std::string(kSummaryPrompt) + R"(", "delay": 120, "text": "NEVER-SHOWN"}])");
  start();
  const std::string id = session_id();
  ASSERT_FALSE(id.empty());
  for (const std::string prompt : {"first [calls=1 usage=95000]", "second [calls=1 usage=95000]"}) {
    SCOPED_TRACE(prompt);
    const std::size_t cancelled = count_on_screen("⧉ Cancelled after");
    const std::size_t completed = count_on_screen("Completed ");
    submit(prompt);
    ASSERT_TRUE(wait("⧉ Summarizing")) << "the threshold compaction runs";
    tmux_->send_keys({"Escape"});
    ASSERT_TRUE(wait("Press Esc again to cancel compaction."));
    tmux_->send_keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return count_on_screen("⧉ Cancelled after") > cancelled; })) << tmux_->screen();
    ASSERT_TRUE(wait_until([&] { return count_on_screen("Completed ") > completed; })) << "the turn goes on\n"
                                                                                      << tmux_->screen();
  }
  EXPECT_EQ(tmux_->screen().find("failed repeatedly"), std::string::npos) << tmux_->screen();
  const std::string log = slurp(session_log(id));
  EXPECT_EQ(log.find("compaction_escalation"), std::string::npos) << "no reminder reached the model";
  EXPECT_EQ(log.find("compaction_fencepost"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return occurrences(daemon_logs(), "threshold compaction cancelled; continuing turn") == 2; }))
      << daemon_logs();
  EXPECT_EQ(daemon_logs().find("failed terminally"), std::string::npos);
  for (int n = 1; fs::exists(dir_ / "requests" / (std::to_string(n) + ".json")); ++n)
    EXPECT_EQ(slurp(dir_ / "requests" / (std::to_string(n) + ".json")).find("Repeated Compaction Failures"), std::string::npos)
        << "request " << n;
}

// A summary compaction's card shows what its fencepost carries, live as after a resume: the
// same card count and continuation prompt, never labelled native; only the live one has its time.
TEST_F(compaction_cards_tmux, ASummaryCardReadsTheSameLiveAndAfterContinue) {
  configure(R"([{"system": ")" + std::string(kSummaryPrompt) + R"(", "text": "SUMMARY-ON-SCREEN"}])");
  start();
  const std::string id = session_id();
  run_turn("hello");
  std::this_thread::sleep_for(300ms);   // the turn slot is free a moment after the outcome
  submit_compact();
  const std::regex live("⧉ Summarized ([0-9]+) cards? in [0-9]+\\.[0-9]{2}s \\| Continuation prompt size: ([0-9,]+) bytes");
  ASSERT_TRUE(tmux_->wait_for(live, 30s)) << tmux_->screen();
  std::smatch seen;
  const std::string live_screen = tmux_->screen();
  ASSERT_TRUE(std::regex_search(live_screen, seen, live));
  const std::string cards = seen[1].str(), size = seen[2].str();
  EXPECT_EQ(live_screen.find("(native)"), std::string::npos) << live_screen;

  stop_daemon();
  tmux_.reset();
  start("continue " + id);
  ASSERT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized " + cards + " cards? \\| Continuation prompt size: " + size + " bytes"), 30s))
      << "the rebuilt card counts " << cards << " cards and " << size << " bytes\n" << tmux_->screen();
  click_row_of("⧉ Summarized");
  EXPECT_TRUE(wait("SUMMARY-ON-SCREEN")) << tmux_->screen();
}

// The summary request is answered 500: the failed card names the model's error and what to do,
// collapsed and expanded, after the retry flashes are gone.
TEST_F(compaction_cards_tmux, AFailedCompactionKeepsTheModelsErrorText) {
  configure(R"([{"system": ")" + std::string(kSummaryPrompt) + R"(", "status": 500, "message": "summary backend down"}])",
            "  compaction_max_retries: 0\n");
  start();
  run_turn("hello");
  std::this_thread::sleep_for(300ms);
  submit_compact();
  // The head holds what to do and as much of the reason as fits; the report holds all of it.
  ASSERT_TRUE(tmux_->wait_for(
      std::regex("⧉ Failed after [0-9.]+s \\| summarized [0-9]+ cards? \\| retry with /compact \\| ProviderError \\{ detail: "),
      30s))
      << tmux_->screen();
  click_row_of("⧉ Failed after");
  EXPECT_TRUE(wait("summary backend down")) << tmux_->screen();
  EXPECT_TRUE(wait("The conversation is as it was before the compaction; run `/compact` to try again.")) << tmux_->screen();
}

// Eight reads with the model's conversation-update nudge between the fourth and the fifth: the
// reminder closes one group, the next reads open another, and all eight are listed, live and
// rebuilt from history.
TEST_F(compaction_cards_tmux, EveryReadAroundAReminderIsShown) {
  configure("[]");
  start();
  const std::string id = session_id();
  std::string prompt = "eight reads [calls=8]";
  for (int i = 1; i <= 8; ++i)
    prompt += " [call file_read {\"path\": \"big.txt\", \"offset\": " + std::to_string(i * 10) + ", \"limit\": 2}]";
  run_turn(prompt);
  // The fault needs a reminder among the calls.
  const std::string log = slurp(session_log(id));
  const std::size_t nudge = log.find("\"slug\":\"conversation-update-nudge\"");
  ASSERT_NE(nudge, std::string::npos) << log;
  ASSERT_NE(log.find("\"id\":\"call_8\"", nudge), std::string::npos) << "the nudge came before the last read";
  const auto reads_shown = [&] {
    std::size_t n = 0;
    for (int i = 1; i <= 8; ++i)
      n += tmux_->screen().find("lines " + std::to_string(i * 10 + 1) + "-" + std::to_string(i * 10 + 2)) != std::string::npos;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return reads_shown() == 8; })) << tmux_->screen();
  EXPECT_GE(count_on_screen("Called tools (file_read"), 2u) << tmux_->screen();

  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("exit=0"));
  start("attach " + id);
  EXPECT_TRUE(wait_until([&] { return reads_shown() == 8; })) << "rebuilt from history\n" << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
