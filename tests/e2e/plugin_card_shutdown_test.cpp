// POST /terminate while a plugin's durable card is on its way to the history: the test build
// (ostrawind-e2e) holds each durable card before its write while the file
// OW_E2E_PLUGIN_CARD_WRITE_HOLD_FILE names exists. Shutdown stops waiting for the card at its
// bound, the daemon ends and leaves a session that resumes.
#include <signal.h>

#include <regex>

#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

class PluginCardShutdown : public PluginToolsSession {
 protected:
  PluginCardShutdown() {
    spit(config_dir() / "permissions.yaml", "version: 2\nallow: [{tool: plugin__modelcard__emit_card}]\n");
  }
  ~PluginCardShutdown() override {
    std::error_code ec;
    fs::remove(hold_, ec);
    if (follower_ > 0) (void)run_shell("kill " + std::to_string(follower_) + " 2>/dev/null");
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  bool install_modelcard() {
    const std::string tools = R"([{"name":"emit_card","description":"Forwards to the host","input_schema":{"type":"object"}}])";
    return install_guest("modelcard", "model_card_guest.wasm",
                         "--json 'ostrawind.tools.v1=" + tools + "' --json 'ostrawind.capabilities.v1=[\"model_access\",\"emit_message\"]'",
                         "Cards");
  }

  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

  const fs::path hold_ = work() / "hold-card-writes";
  int follower_ = 0;
  pid_t pid_ = 0;
};

TEST_F(PluginCardShutdown, TerminateWhileADurableCardIsHeldEndsTheSessionCleanly) {
  configure(plugin_tool_rule("show kept", "ec1", "plugin__modelcard__emit_card", "{markdown: \"**held card**\", durable: true}"));
  ASSERT_TRUE(install_modelcard()) << last_stderr();
  const CliSession* s = start_approved("OW_E2E_PLUGIN_CARD_WRITE_HOLD_FILE=" + quoted(hold_));
  ASSERT_TRUE(s);
  const auto record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(s->id));
  ASSERT_TRUE(record);
  pid_ = static_cast<pid_t>(record->pid);
  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__modelcard__emit_card\"") != std::string::npos;
  })) << request(*s, "GET", "/plugins").body;

  const fs::path events = work() / "card-events.jsonl";
  const fs::path ready = work() / "events.ready";
  follower_ = std::atoi(run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s->port) +
                                  " --token=" + s->token + " --out " + quoted(events) +
                                  " --stop-after 1000 --timeout 600 --ready " + quoted(ready) +
                                  " >/dev/null 2>&1 & echo $!")
                            .out.c_str());
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

  // The card reaches the clients at once; its write waits on the hold.
  spit(hold_, "");
  prompt(*s, "show kept");
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(events).find("**held card**") != std::string::npos; }))
      << slurp_or_empty(events) << logs();
  ASSERT_EQ(request(*s, "POST", "/terminate", "{}").status / 100, 2);

  // The daemon ends while the card is still held: shutdown gave up on it at its bound.
  ASSERT_TRUE(eventually([&] { return !alive(pid_); }, std::chrono::seconds(120))) << logs();
  pid_ = 0;
  ASSERT_TRUE(fs::exists(hold_));
  const std::string log = logs();
  EXPECT_NE(log.find("shutdown: timed out draining durable plugin-card admissions; proceeding"), std::string::npos)
      << log;
  EXPECT_NE(log.find("shutdown: complete"), std::string::npos) << log;
  EXPECT_FALSE(daemon::registry::read_for_session(sessions(), *core::SessionId::parse(s->id)));
  // The card never reached the history, and the history is whole: every line a record.
  const std::string history = session_log(*s);
  EXPECT_EQ(history.find("plugin_card_v1"), std::string::npos) << history;
  for (const std::string& line : lines_of(history)) {
    boost::system::error_code ec;
    (void)boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
  }
  const std::string id = s->id;
  sessions_.clear();

  // The session resumes, and its next turn runs.
  fs::remove(hold_);
  const CommandResult resumed =
      run_shell("cd " + quoted(project()) + " && env -u TMUX " OW_BINARY " continue " + id + " --no-attach 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(resumed.out, m, std::regex("port=([0-9]+)"))) << resumed.out;
  const auto again_record = daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id));
  ASSERT_TRUE(again_record);
  CliSession again{id, static_cast<std::uint16_t>(std::stoi(m[1])),
                   daemon::credential::DaemonCredential::read_and_validate(*again_record->credential_file_path).value().token};
  sessions_.push_back(again);
  prompt(again, "anything else?");
  ASSERT_TRUE(eventually([&] { return session_log(again).find("\"text\":\"Done.\"") != std::string::npos; }))
      << session_log(again);
}

}  // namespace
}  // namespace ow::e2e
