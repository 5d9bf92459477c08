// The reminder, language-server, prompt-cache and plugin cards in the real interface: the
// daemon with the scripted provider configured in the user layer, `ostrawind attach` or
// `ostrawind continue` in tmux. Records the scripted provider cannot make (a plugin's card, a
// reminder of a stalled loop) are written through the history writer while the daemon is
// stopped, as the daemon writes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "session_history/record.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRules = "        - {matcher: {exact: \"hello\"}, response: {text: \"Hello there\"}}\n";

class reference_cards_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    tmux_.reset();
    if (proxy_ > 0) stop_process(proxy_);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
    ::unsetenv("OSTRAWIND_TEST_CACHE_WARM_SCRIPT");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path log_of() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) / "log.jsonl";
  }
  void configure(std::string_view models_extra = {}, std::string_view extra = {}) {
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config(kRules, std::string(models_extra) + std::string(extra), "{ignore: {text: \"Done.\"}}"));
  }
  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
  }
  void open(const std::string& command) {
    tmux_.reset();
    const std::string script =
        "cd " + quoted(project()) + " && " + OW_BINARY + " " + command + " " + id_ + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 50});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }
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
  void submit(std::string_view text) const {
    tmux_->send_literal(std::string(text));
    tmux_->send_keys({"Enter"});
  }
  void append(std::vector<core::Message> messages) const {
    daemon::history::SessionCapture capture{"build", "tiny", nullptr, *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
    if (auto line = daemon::history::last_complete_line(log_of()))
      if (auto record = session_history::from_line(*line)) capture.lineage = record->lineage;
    auto appended = daemon::history::append_messages_to_path_with_capture(log_of(), messages, capture);
    ASSERT_TRUE(appended) << appended.error().display();
  }
  static core::Message reminder(std::string display_name, std::string reason_json, std::string body) {
    core::SystemReminder r;
    r.slug = "s";
    r.display_name = std::move(display_name);
    r.body = std::move(body);
    r.reason = rl::from_json<core::SystemReminderReason>(reason_json);
    r.emitted_at = base::now_utc();
    return core::Message{core::Message::SystemReminder{std::move(r)}};
  }

  std::string id_;
  std::optional<TmuxSession> tmux_;
  pid_t proxy_ = -1;
};

TEST_F(reference_cards_tmux, ResumedSessionShowsRemindersAndItsPluginCard) {
  configure({}, "tui: {show-system-reminders: true}\n");
  start();
  open("attach");
  submit("hello");
  ASSERT_TRUE(shows("Hello there")) << tmux_->screen();
  stop();

  const base::Timestamp now = base::now_utc();
  append({reminder("todo reminder", R"({"type":"todo_reminder"})", "Keep the **todo list** current."),
          reminder("loop", R"({"type":"repeated_identical_tool_calls","consecutive_calls":4})", "Stop repeating."),
          core::Message{core::Message::PluginCardV1{"lint-bot", "**Lint** passed", core::NotificationId::new_v7(), now}}});
  open("continue");
  // The quiet reminders are collapsed; the warning one shows its sentence whole, with its count
  // and no indicator; the plugin card is back from history under its plugin's name.
  ASSERT_TRUE(shows("System reminder `todo reminder` ▸")) << tmux_->screen();
  EXPECT_TRUE(shows("repeated identical tool calls — the same call ran 4 times without")) << tmux_->screen();
  EXPECT_TRUE(shows("progress; try a different tool or different arguments")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("System reminder `loop`"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(shows("lint-bot")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Lint passed")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Keep the todo list current."), std::string::npos) << tmux_->screen();

  // Navigation from the first card down to the reminder, then Right: its text, in the dim colour.
  // (The navigation key starts at the last card when it beats the frame after a new card; pages
  // up reach the first either way.)
  tmux_->send_keys({"C-Up", "S-Up", "S-Up", "S-Up", "S-Up"});
  for (int i = 0; i < 12 && tmux_->screen().find("Keep the todo list current.") == std::string::npos; ++i) {
    tmux_->send_keys({"Right"});
    std::this_thread::sleep_for(200ms);
    if (tmux_->screen().find("Keep the todo list current.") != std::string::npos) break;
    tmux_->send_keys({"Left"});
    tmux_->send_keys({"Down"});
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(shows("System reminder `todo reminder` ▾")) << tmux_->screen();
  EXPECT_TRUE(shows("Keep the todo list current.")) << tmux_->screen();
  // The body is in the colour of the head's "System reminder ", which is the dim one.
  const std::string styled = tmux_->tmux({"capture-pane", "-e", "-p", "-t", "t"}).output;
  const auto style_before = [&](std::string_view text) {
    const std::size_t at = styled.find(text);
    if (at == std::string::npos) return std::string("(missing)");
    const std::size_t escape = styled.rfind("\x1b[", at);
    if (escape == std::string::npos) return std::string("(none)");
    std::string style = styled.substr(escape, at - escape);
    while (!style.empty() && style.back() == ' ') style.pop_back();
    return style;
  };
  EXPECT_EQ(style_before("Keep the "), style_before("System reminder `todo")) << styled;
  tmux_->send_keys({"Escape"});
  stop();
}

// A plugin's card arrives as its event on the stream: the daemon does not run plugins, so a
// pass-through proxy on 127.0.0.1 adds the event once the answer before it has streamed.
TEST_F(reference_cards_tmux, APluginCardFromTheStream) {
  spit(dir_ / "xdg/config/ostrawind/config.yaml",
       scripted_config("        - {matcher: {exact: \"lint it\"}, response: {text: \"Linting now\"}}\n", {},
                       "{ignore: {text: \"Done.\"}}"));
  start();
  const fs::path event = dir_ / "event.json", port_file = dir_ / "proxy.port";
  spit(event,
       R"j({"type":"plugin_card_emitted","plugin":"lint-bot","markdown":"**3** warnings, see [the list](https://example.com/l)",)j"
       R"j("durable":true,"id":")j" +
           core::NotificationId::new_v7().to_string() + R"j(","emitted_at":"2026-01-01T00:00:00Z"})j");
  auto record = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_));
  ASSERT_TRUE(record.has_value());
  const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/plugin_card_proxy.py";
  proxy_ = ::fork();
  ASSERT_GE(proxy_, 0);
  if (proxy_ == 0) {
    ::execlp("python3", "python3", script.c_str(), port_file.c_str(), std::to_string(record->port).c_str(),
             "Linting now", event.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(port_file)) << "the proxy did not start";
  record->port = static_cast<std::uint16_t>(std::stoi(slurp(port_file)));
  ASSERT_TRUE(daemon::registry::write_atomic(sessions_dir(), *record).has_value());
  open("attach");
  submit("lint it");
  ASSERT_TRUE(shows("Linting now")) << tmux_->screen();
  EXPECT_TRUE(shows("lint-bot")) << tmux_->screen();
  EXPECT_TRUE(shows("┃ 3 warnings, see the list")) << tmux_->screen();
  // The interface and the daemon are stopped by the fixture (the registry still names the
  // daemon's process); quitting through the proxy is not what this test is about.
}

// The interface ends, whatever the link to the daemon is doing: /quit through the pass-through
// proxy (whose streams end only when the daemon's do) gives the terminal back each time.
TEST_F(reference_cards_tmux, QuittingThroughTheProxyAlwaysEnds) {
  configure();
  const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/plugin_card_proxy.py";
  spit(dir_ / "event.json",
       R"j({"type":"plugin_card_emitted","plugin":"lint-bot","markdown":"**3** warnings","durable":true,"id":")j" +
           core::NotificationId::new_v7().to_string() + R"j(","emitted_at":"2026-01-01T00:00:00Z"})j");
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    start();
    const fs::path port_file = dir_ / ("proxy-" + std::to_string(run) + ".port");
    auto record = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_));
    ASSERT_TRUE(record.has_value());
    proxy_ = ::fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), std::to_string(record->port).c_str(),
               "Hello there", (dir_ / "event.json").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the proxy did not start";
    record->port = static_cast<std::uint16_t>(std::stoi(slurp(port_file)));
    ASSERT_TRUE(daemon::registry::write_atomic(sessions_dir(), *record).has_value());
    open("attach");
    submit("hello");
    ASSERT_TRUE(shows("Hello there")) << tmux_->screen();
    ASSERT_TRUE(shows("lint-bot")) << tmux_->screen();
    stop();
    stop_process(proxy_);
    proxy_ = -1;
  }
}

// The card lists what GET /lsp/status reports: nothing running yet, clangd found for the
// project's compile_commands.json, gopls needed for sub/go.mod.
TEST_F(reference_cards_tmux, LanguageServersCardShowsTheCatalogProbe) {
  if (::access("/usr/bin/clangd", X_OK) != 0) GTEST_SKIP() << "clangd is not installed";
  spit(project() / "compile_commands.json", "[]");
  spit(project() / "sub" / "go.mod", "module example.com/sub\n");
  configure();
  start();
  open("attach");
  submit("/lsp");
  ASSERT_TRUE(shows("Language servers")) << tmux_->screen();
  EXPECT_TRUE(shows("none running")) << tmux_->screen();
  EXPECT_TRUE(shows("(found: clangd)")) << tmux_->screen();
  EXPECT_TRUE(shows("(needs: gopls, for: ./sub)")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Language server status failed"), std::string::npos) << tmux_->screen();
  stop();
}

TEST_F(reference_cards_tmux, PromptCacheRefreshAndPause) {
  ::setenv("OSTRAWIND_TEST_CACHE_WARM_SCRIPT",
           R"({"responses":[{"Observation":{"input_tokens":50,"cached_tokens":40,"cache_write_tokens":0,"output_tokens":1}}]})",
           1);
  spit(dir_ / "xdg/config/ostrawind/config.yaml",
       scripted_config(kRules, {}, "{ignore: {text: \"Done.\"}}") + "daemon:\n  cache_warming: always\n");
  // The scripted model warms every second.
  {
    std::string config = slurp(dir_ / "xdg/config/ostrawind/config.yaml");
    const std::string from = "context_window: 100000}";
    config.replace(config.find(from), from.size(), "context_window: 100000, cache_warming_interval_secs: 1}");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", config);
  }
  start();
  open("attach");
  submit("hello");
  ASSERT_TRUE(shows("Hello there")) << tmux_->screen();
  EXPECT_TRUE(shows("Prompt cache refresh", 30s)) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Cache refresh · tiny · 40 cached input tokens", 30s)) << tmux_->screen();
  EXPECT_TRUE(shows("Cache warming paused", 30s)) << tmux_->screen();
  EXPECT_TRUE(shows("┃ Cache warming paused · tiny · 3 refreshes without activity", 30s)) << tmux_->screen();
  stop();
}

}  // namespace
}  // namespace ow::e2e
