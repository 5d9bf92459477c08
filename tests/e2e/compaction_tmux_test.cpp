// `/compact` and the Esc-Esc cancel in the real terminal interface against the real daemon and
// the scripted provider, in tmux: the marker runs, then completes or ends cancelled, and a
// completed compaction's marker is still there after a detach and `ostrawind attach`.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <thread>

#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

std::string config_with(std::string_view summary_response) {
  return "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n"
         "      rules:\n"
         "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, response: " +
         std::string(summary_response) +
         "}\n"
         "        - {matcher: {exact: hello}, response: {text: \"Hello there\"}}\n"
         "      default: error\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n";
}

class compaction_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    if (run_shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  void configure(std::string_view summary_response) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml", config_with(summary_response));
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  void start(const std::string& args) {
    const std::string script = "cd " + quoted(project()) + " && " + OW_BINARY + " " + args + "; echo exit=$?; exec sleep 600";
    tmux_.reset();
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 20s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(text);
    tmux_->send_keys({"Enter"});
  }
  // An Enter that reaches the slash prompt before its typeahead has settled is taken by it and
  // leaves the command in the prompt: it is pressed again while the prompt still holds it.
  void submit_compact() const {
    submit("/compact");
    for (int i = 0; i < 3 && !wait("Starting compaction", 2s); ++i)
      if (tmux_->screen().find("Slash Mode") != std::string::npos) tmux_->send_keys({"Enter"});
  }
  bool log_holds(const std::string& id, std::string_view text) const {
    const fs::path log = daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id)) / "log.jsonl";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::exists(log, ec) && slurp(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // One click on the row that holds `text`, at its first column: a click on a card's head folds
  // or unfolds it.
  void click_row_of(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      const std::size_t at = line.find(text);
      if (at == std::string::npos) continue;
      int column = 1;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
      const auto sgr = [&](char end) {
        return "\x1b[<0;" + std::to_string(column) + ";" + std::to_string(row + 1) + end;
      };
      tmux_->send_bytes(sgr('M') + sgr('m'));
      return;
    }
    ADD_FAILURE() << "no row holds " << text << "\n" << tmux_->screen();
  }
  std::string session_id() const {
    for (int i = 0; i < 500; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions_dir());
      if (!records.empty()) return records.front().session_id.as_str();
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(compaction_tmux, CompactThenDetachAndAttachKeepsTheMarker) {
  configure("{text: SUMMARY-ON-SCREEN}");
  start("");
  ASSERT_TRUE(wait("perms: "));
  const std::string id = session_id();
  ASSERT_FALSE(id.empty());
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  ASSERT_TRUE(wait("Completed in"));
  std::this_thread::sleep_for(300ms);   // the turn slot is free a moment after the outcome

  submit_compact();
  EXPECT_TRUE(wait("Starting compaction"));
  EXPECT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized [0-9]+ cards? in [0-9]+\\.[0-9]{2}s"), 20s))
      << "the marker, with its time\n" << tmux_->screen();
  ASSERT_TRUE(log_holds(id, "compaction_fencepost"));

  // Detach (the daemon keeps running), then attach again: the marker comes back from history.
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("press Ctrl+D again to detach this TUI"));
  tmux_->send_keys({"C-d"});
  ASSERT_TRUE(wait("exit=0"));
  start("attach " + id);
  ASSERT_TRUE(wait("Hello there"));
  // Rebuilt from the fencepost alone: summarized, without timing, the size of the prompt the
  // conversation continues from; expanded, that prompt, which carries the summary.
  ASSERT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized [0-9]+ cards? \\| Continuation prompt size: [0-9,]+ bytes"), 20s))
      << tmux_->screen();
  click_row_of("⧉ Summarized");
  EXPECT_TRUE(wait("SUMMARY-ON-SCREEN")) << tmux_->screen();
}

TEST_F(compaction_tmux, EscEscCancelsASlowSummary) {
  configure("{flex_queue: {entries: [[15000, {text: NEVER-SHOWN}]]}}");
  start("");
  ASSERT_TRUE(wait("perms: "));
  submit("hello");
  ASSERT_TRUE(wait("Hello there"));
  ASSERT_TRUE(wait("Completed in"));
  std::this_thread::sleep_for(300ms);   // the turn slot is free a moment after the outcome

  const std::string id = session_id();
  submit_compact();
  ASSERT_TRUE(wait("Starting compaction"));
  ASSERT_TRUE(wait("⧉ Summarizing")) << "the running marker\n" << tmux_->screen();
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(wait("Press Esc again to cancel compaction."));
  tmux_->send_keys({"Escape"});
  // "Cancelling compaction" shows until the daemon's answer replaces it.
  EXPECT_TRUE(wait("Compaction cancellation requested"));
  EXPECT_EQ(tmux_->screen().find("NEVER-SHOWN"), std::string::npos);
  // The slot is free again at once: a prompt runs well before the slow summary would have
  // ended, and the history holds no fencepost.
  submit("hello");
  EXPECT_TRUE(tmux_->wait_for(std::regex("Hello there[\\s\\S]*Hello there"), 10s)) << tmux_->screen();
  const fs::path log =
      daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id)) / "log.jsonl";
  EXPECT_EQ(slurp(log).find("compaction_fencepost"), std::string::npos) << "the history stays as it was";
}

}  // namespace
}  // namespace ow::e2e
