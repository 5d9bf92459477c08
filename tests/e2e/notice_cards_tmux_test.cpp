// The notice, sub-agent and compaction cards in the real interface: the daemon with the scripted
// provider configured in the user layer, `ostrawind attach` or `ostrawind continue` in tmux. A
// log written through the history writer while the daemon is stopped stands for records the
// scripted provider cannot make (a compaction's fencepost, a clear that hands a plan over).
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "session_history/record.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRules =
    "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, "
    "input: {success: true, summary: \"found the parser\"}}]}}}\n"
    "        - {matcher: {exact: \"delegate\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: subagent, "
    "input: {subagent_type: runner, prompt: \"Look around.\\nThen report.\", name: scout}}]}}}\n"
    "        - {matcher: {exact: \"hello\"}, response: {text: \"Hello there\"}}\n";

class notice_cards_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path log_of() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) / "log.jsonl";
  }
  void configure(std::string_view extra) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(kRules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n" +
                             std::string(extra),
                         "{ignore: {text: \"Done.\"}}"));
  }

  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
  }
  // The interface in tmux, running `command` (attach or continue) on the session.
  void open(const std::string& command) {
    tmux_.reset();
    const std::string script =
        "cd " + quoted(project()) + " && " + OW_BINARY + " " + command + " " + id_ + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 50});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }
  // Quits the interface and stops the session's daemon.
  void stop() {
    tmux_->send_literal("/quit");
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0|Confirm quit"), 20s)) << tmux_->screen();
    if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
    ASSERT_TRUE(tmux_->wait_for(literal("exit=0"), 20s)) << tmux_->screen();
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  std::size_t count(std::string_view text) const {
    const std::string screen = tmux_->screen();
    std::size_t n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
    return n;
  }
  void submit(std::string_view text) const {
    tmux_->send_literal(std::string(text));
    tmux_->send_keys({"Enter"});
  }
  // One click on the first character of `text`: a click on a card's head folds or unfolds it.
  void click_row_of(std::string_view text) const {
    std::istringstream lines(tmux_->screen());
    std::string line;
    for (int row = 0; std::getline(lines, line); ++row) {
      const std::size_t at = line.find(text);
      if (at == std::string::npos) continue;
      // The text's first column (one per character before it; the screen here is narrow glyphs).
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
  // Appends to the stopped session's log as the daemon's history writer does.
  void append(std::vector<core::Message> messages) const {
    daemon::history::SessionCapture capture{"build", "tiny", nullptr, *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
    if (auto line = daemon::history::last_complete_line(log_of()))
      if (auto record = session_history::from_line(*line)) capture.lineage = record->lineage;
    auto appended = daemon::history::append_messages_to_path_with_capture(log_of(), messages, capture);
    ASSERT_TRUE(appended) << appended.error().display();
  }

  std::string id_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(notice_cards_tmux, SkippedSkillAndSymlinkShowOnceEach) {
  configure("daemon:\n  follow_symlinks_for_configs: false\n");
  spit(project() / ".ostrawind/skills/bad/SKILL.md", "no front matter here\n");
  spit(dir_ / "elsewhere/AGENTS.md", "Be brief.\n");
  fs::create_symlink(dir_ / "elsewhere/AGENTS.md", project() / "AGENTS.md");
  start();
  open("attach");
  ASSERT_TRUE(shows("Skill skipped: ")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Fix this skill and /daemon-reload")) << tmux_->screen();
  EXPECT_TRUE(shows("skills/bad/SKILL.md")) << tmux_->screen();
  ASSERT_TRUE(shows("Symlink skipped: ")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Set daemon.follow_symlinks_for_configs to follow symlinks.")) << tmux_->screen();
  EXPECT_TRUE(shows((project() / "AGENTS.md").string())) << tmux_->screen();
  // An Enter that reaches the slash prompt before its typeahead settles is taken by it.
  submit("/refresh");
  for (int i = 0; i < 3 && !shows("Refreshing session state", 2s); ++i)
    if (tmux_->screen().find("Slash Mode") != std::string::npos) tmux_->send_keys({"Enter"});
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count("Skill skipped: "), 1u) << tmux_->screen();
  EXPECT_EQ(count("Symlink skipped: "), 1u) << tmux_->screen();
}

TEST_F(notice_cards_tmux, SubagentLaunchAndReturnAlsoAfterContinue) {
  configure("");
  spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: subagent}]\n");
  spit(project() / ".ostrawind/subagents/runner.md",
       "---\nname: runner\ndescription: Looks around.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
       "Do what the task names.\n");
  start();
  open("attach");
  submit("delegate");
  ASSERT_TRUE(shows(" launched ▸")) << tmux_->screen();
  ASSERT_TRUE(shows(" succeeded ▸")) << tmux_->screen();
  ASSERT_TRUE(shows("Done.")) << tmux_->screen();
  const auto check = [&] {
    ASSERT_TRUE(shows("⟶ subagent ")) << tmux_->screen();
    click_row_of(" launched ▸");
    ASSERT_TRUE(shows(" launched ▾")) << tmux_->screen();
    EXPECT_TRUE(shows("prompt:")) << tmux_->screen();
    EXPECT_TRUE(shows("Look around.")) << tmux_->screen();
    EXPECT_TRUE(shows("Then report.")) << tmux_->screen();
    EXPECT_TRUE(shows("type: runner")) << tmux_->screen();
    click_row_of(" succeeded ▸");
    ASSERT_TRUE(shows(" succeeded ▾")) << tmux_->screen();
    EXPECT_TRUE(shows("outcome: success")) << tmux_->screen();
    EXPECT_TRUE(shows("response:")) << tmux_->screen();
    EXPECT_TRUE(shows("found the parser")) << tmux_->screen();
  };
  check();
  const std::string live = tmux_->screen();
  stop();
  open("continue");
  check();
  // The same texts from history as the live cards showed (each line up to the sidebar, whose
  // contents follow the session's state, not the cards).
  const std::regex head("(⟶|⟵) subagent [^\n]*");
  const auto card_text = [](std::string line) {
    if (const auto bar = line.find("\u2502"); bar != std::string::npos) line.resize(bar);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  };
  std::vector<std::string> before, after;
  for (std::sregex_iterator it(live.begin(), live.end(), head), end; it != end; ++it) before.push_back(card_text(it->str()));
  const std::string rebuilt = tmux_->screen();
  for (std::sregex_iterator it(rebuilt.begin(), rebuilt.end(), head), end; it != end; ++it)
    after.push_back(card_text(it->str()));
  EXPECT_EQ(before, after) << live << "\n---\n" << rebuilt;
}

TEST_F(notice_cards_tmux, RebuiltFencepostAndPlanClear) {
  configure("");
  spit(project() / "AGENTS.md", "Be brief.\n");
  start();
  open("attach");
  submit("hello");
  ASSERT_TRUE(shows("Hello there")) << tmux_->screen();
  // The instruction files the first prompt loaded, relative to the project.
  ASSERT_TRUE(shows("Discovered instruction files")) << tmux_->screen();
  EXPECT_TRUE(shows("  └ AGENTS.md")) << tmux_->screen();
  stop();

  const base::Timestamp now = base::now_utc();
  core::Message::CompactionFencepost fencepost;
  fencepost.compaction_id = core::CompactionId::new_v7();
  fencepost.summary = "The conversation so far.";
  fencepost.emitted_at = now;
  append({core::Message{core::Message::User{"more", core::PromptId::new_v7(), core::MessageUserKind::human, now}},
          core::Message{std::move(fencepost)},
          core::Message{core::Message::ContextCleared{"code", project() / "plan.md", now}},
          core::Message{core::Message::User{"Execute it.\n<approved-plan>\n# Ship it\n\n- step one\n</approved-plan>",
                                            core::PromptId::new_v7(), core::MessageUserKind::human, now}}});
  open("continue");
  // The session's start note, the prompt, its answer and the prompt written later; fitted to the
  // conversation's width: parts go from the right, the indicator stays.
  ASSERT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized 4 cards \\| Todos: 0 \\| Files: 0 [^\n]*▸"), 30s))
      << tmux_->screen();
  click_row_of("⧉ Summarized 4 cards");
  ASSERT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized 4 cards [^\n]*▾"), 20s)) << tmux_->screen();
  EXPECT_TRUE(shows("Summary")) << tmux_->screen();
  EXPECT_TRUE(shows("The conversation so far.")) << tmux_->screen();
  EXPECT_TRUE(shows("None.")) << tmux_->screen();
  EXPECT_TRUE(shows("Referenced Paths")) << tmux_->screen();

  ASSERT_TRUE(shows("CONTEXT CLEARED AND PLAN PROVIDED ▸")) << tmux_->screen();
  click_row_of("CONTEXT CLEARED AND PLAN PROVIDED");
  ASSERT_TRUE(shows("CONTEXT CLEARED AND PLAN PROVIDED ▾")) << tmux_->screen();
  EXPECT_TRUE(shows("Plan file: " + (project() / "plan.md").string())) << tmux_->screen();
  EXPECT_TRUE(shows("step one")) << tmux_->screen();
}

// A narrow terminal fits the digest to its width, dropping parts from the right.
TEST_F(notice_cards_tmux, NarrowDigestDropsParts) {
  configure("");
  start();
  open("attach");
  submit("hello");
  ASSERT_TRUE(shows("Hello there")) << tmux_->screen();
  stop();
  core::Message::CompactionFencepost fencepost;
  fencepost.compaction_id = core::CompactionId::new_v7();
  fencepost.summary = "S";
  fencepost.emitted_at = base::now_utc();
  append({core::Message{std::move(fencepost)}});
  tmux_.reset();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " continue " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 60, 30});
  ASSERT_TRUE(tmux_->wait_for(std::regex("⧉ Summarized 3 cards \\| Todos: 0[^\n]*▸"), 30s)) << tmux_->screen();
  std::istringstream lines(tmux_->screen());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("⧉ Summarized") == std::string::npos) continue;
    EXPECT_EQ(line.find("Other AGENTS.md"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ow::e2e
