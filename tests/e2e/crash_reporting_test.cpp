// Crash reporting of the real daemon and interface: ostrawind-e2e started as `new` starts it,
// in a fresh HOME with the configuration in the user layer, reporting to a TLS endpoint on
// 127.0.0.1 (OW_E2E_CRASH_REPORT_HOST, SSL_CERT_FILE); the scripted model's `panic` response
// throws inside the turn, OW_E2E_TEST_PANIC=tui in the interface's first frame. The product
// binary given the same variables reaches nobody.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "core/ids/directories.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "httpc/fake_server.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
namespace fake = httpc::testing;

constexpr std::string_view kPanicText = "turn exploded: Bearer abcdefghijklmnopqrst and Bearer abcdefghijklmnopqrs";

std::string config(std::string_view extra = {}) {
  return scripted_config(
      "        - {matcher: {substring: explode}, response: {panic: {message: \"" + std::string(kPanicText) + "\"}}}\n",
      "daemon:\n  cache_warming: never\n" + std::string(extra), "{ignore: {text: fine}}");
}

std::regex literal(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(std::regex_replace(std::string(text), special, R"(\$&)"));
}

class crash_reporting_e2e : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) OW_SKIP_WITHOUT_PEER(false, "curl and python3");
    tls_ = fake::TlsMaterial::generate();
    const fs::path ca = dir_.path() / "ca.pem";
    std::ofstream(ca) << tls_.ca_pem;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    server_ = std::make_unique<fake::FakeServer>(
        [](const fake::Recorded&) { return fake::Script{{{fake::head(200, "OK", {"Content-Length: 2"}) + "{}"}}}; }, &tls_);
    ::setenv("OW_E2E_CRASH_REPORT_HOST", ("127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");  // the user layer only
    spit(config_file(), config());
  }
  void TearDown() override {
    tmux_.reset();
    DaemonSession::TearDown();
    for (pid_t pid : extra_daemons_) stop_process(pid);
    ::unsetenv("OW_E2E_CRASH_REPORT_HOST");
    ::unsetenv("SSL_CERT_FILE");
  }

  fs::path config_file() const { return dir_.path() / "xdg/config/ostrawind/config.yaml"; }
  fs::path data_root() const { return dir_.path() / "xdg/data/ostrawind"; }
  fs::path state_file() const { return data_root() / "telemetry-state.json"; }

  // `new --no-attach` with `env` before the binary; the daemon becomes daemon_ (the first) or
  // one of extra_daemons_.
  void start(const std::string& env = {}, const char* binary = OW_BINARY) {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + env + " " + binary + " new --no-attach 2>&1");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    adopt(*core::SessionId::parse(m[1].str()));
  }
  void adopt(const core::SessionId& id) {
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    const core::SessionRecord record = daemon::registry::read_for_session(sessions, id).value();
    if (started_) {
      extra_daemons_.push_back(static_cast<pid_t>(record.pid));
      return;
    }
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
  }
  std::string daemon_text() const {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename().string().ends_with("-" + std::to_string(daemon_.pid) + ".log"))
        out += slurp_or_empty(entry.path());
    return out;
  }
  // The event of each envelope the endpoint received.
  std::vector<json::object> events() const {
    std::vector<json::object> out;
    for (const fake::Recorded& r : server_->requests()) {
      const std::string& body = r.body;
      const std::size_t first = body.find('\n');
      const std::size_t second = body.find('\n', first + 1);
      const std::size_t third = body.find('\n', second + 1);
      out.push_back(json::parse(body.substr(second + 1, third - second - 1)).as_object());
    }
    return out;
  }
  // Posts the panicking prompt and waits until the daemon has seen the turn's task end.
  void explode() {
    ASSERT_EQ(post_prompt("explode"), 202);
    ASSERT_TRUE(wait_for([&] { return daemon_text().find("turn exploded") != std::string::npos; }, 60))
        << daemon_text();
  }

  fake::TlsMaterial tls_;
  std::unique_ptr<fake::FakeServer> server_;
  std::vector<pid_t> extra_daemons_;
  std::unique_ptr<TmuxSession> tmux_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const std::regex kLowerV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string installation_id(const fs::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::string(json::parse(text).at("installation_id").as_string());
}

TEST_F(crash_reporting_e2e, TheFirstDaemonMakesThePrivateStateAndLaterOnesKeepIt) {
  start();
  ASSERT_TRUE(fs::exists(state_file()));
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(data_root()), 0700u);
  const json::object state = json::parse(slurp_or_empty(state_file())).as_object();
  EXPECT_EQ(state.size(), 2u);
  EXPECT_EQ(state.at("version"), 1);
  const std::string id = installation_id(state_file());
  EXPECT_TRUE(std::regex_match(id, kLowerV4)) << id;
  start();
  EXPECT_EQ(installation_id(state_file()), id);
}

TEST_F(crash_reporting_e2e, TwoDaemonsStartedAtOnceEndWithOneIdentifier) {
  const std::string command = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach";
  const CommandResult both = run_shell("(" + command + " & " + command + " & wait) 2>&1");
  const std::regex line("session_id=([0-9a-z_-]+) port=[0-9]+");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(both.out.begin(), both.out.end(), line), end; it != end; ++it) ids.push_back((*it)[1]);
  ASSERT_EQ(ids.size(), 2u) << both.out;
  for (const std::string& id : ids) adopt(*core::SessionId::parse(id));
  const std::string id = installation_id(state_file());
  EXPECT_TRUE(std::regex_match(id, kLowerV4));
  for (const auto& entry : fs::directory_iterator(data_root()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(crash_reporting_e2e, APanickingTurnSendsOneScrubbedEnvelope) {
  start();
  explode();
  ASSERT_TRUE(wait_for([&] { return !server_->requests().empty(); }, 30)) << daemon_text();
  stop_daemon(SIGTERM);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/8e6f4a2c-0b1d-4e3f-a5c7-9d8b6a4f2e1c/envelope/");
  EXPECT_NE(requests[0].header("x-sentry-auth").find("sentry_key=2a4c6e8f1b3d5f7092e4c6a8b0d2f4e6"), std::string::npos);
  const json::object event = events().at(0);
  EXPECT_EQ(json::serialize(event.at("contexts")),
            R"({"device":{"arch":"x86_64","type":"device"},"os":{"name":"linux","type":"os"}})");
  EXPECT_EQ(json::serialize(event.at("tags")), R"({"component":"daemon","ostrawind.installation_id":")" +
                                                   installation_id(state_file()) + "\"}");
  EXPECT_EQ(event.at("release"), "ostrawind@0.10.2");
  for (const char* gone : {"user", "breadcrumbs", "extra"}) EXPECT_FALSE(event.contains(gone)) << gone;
  const json::object& exception = event.at("exception").at("values").at(0).as_object();
  EXPECT_EQ(exception.at("value"), "turn exploded: [REDACTED] and Bearer abcdefghijklmnopqrs");
  const json::array& frames = exception.at("stacktrace").at("frames").as_array();
  EXPECT_FALSE(frames.empty());
  for (const json::value& frame : frames) {
    for (const auto& [key, value] : frame.as_object()) {
      if (value.is_string()) {
        EXPECT_EQ(std::string(value.as_string()).find('/'), std::string::npos) << key << ": " << value;
      }
    }
    EXPECT_FALSE(frame.as_object().contains("instruction_addr"));
  }
}

TEST_F(crash_reporting_e2e, OnlyExactlyOneInTheEnvironmentTurnsTheDaemonsReportsOff) {
  struct Row {
    std::string value;
    std::size_t sent;
  };
  for (const Row& row : {Row{"1", 0}, Row{"true", 1}, Row{"0", 1}}) {
    SCOPED_TRACE(row.value);
    const std::size_t before = server_->requests().size();
    start("OSTRAWIND_DISABLE_CRASH_REPORTING=" + row.value);
    explode();
    if (row.sent) {
      EXPECT_TRUE(wait_for([&] { return server_->requests().size() > before; }, 30));
    }
    stop_daemon(SIGTERM);
    EXPECT_EQ(server_->requests().size(), before + row.sent);
  }
}

TEST_F(crash_reporting_e2e, TurnedOffInTheConfigurationNoStateFileIsMade) {
  spit(config_file(), config("data:\n  automatic_crash_reporting: false\n"));
  start();
  explode();
  stop_daemon(SIGTERM);
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(crash_reporting_e2e, TheProductReachesNoTestEndpoint) {
  start({}, OW_PLAIN_BINARY);
  explode();
  stop_daemon(SIGTERM);
  EXPECT_TRUE(fs::exists(state_file()));   // on, but its endpoint is the build's own
  EXPECT_TRUE(server_->requests().empty());
}

class crash_reporting_tui_e2e : public crash_reporting_e2e {
 protected:
  void SetUp() override {
    if (run_shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
    crash_reporting_e2e::SetUp();
  }
  void start_tui(const std::string& env) {
    const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + env + " " + OW_BINARY +
                               " new; echo exit=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon "
                               "-e echo -e -echo | tr '\\n' ' '; echo; exec sleep 600";
    tmux_ = std::make_unique<TmuxSession>(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  }
  std::string modes() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{alternate_on} #{mouse_any_flag}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The crash log the screen names, checked to sit in the logs directory.
  fs::path crash_log_on_screen() const {
    std::smatch m;
    const std::string screen = tmux_->screen();
    if (!std::regex_search(screen, m, std::regex(R"(Crash log: (\S+Z-tui\.crash\.log))"))) return {};
    const fs::path path = m[1].str();
    EXPECT_EQ(path.parent_path(), core::logs_dir().value());
    return path;
  }
  std::string session_of_pane() const {
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions)) {
      extra_pids_.push_back(static_cast<pid_t>(record.pid));
      return record.session_id.as_str();
    }
    return {};
  }
  void TearDown() override {
    tmux_.reset();
    const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions))
      stop_process(static_cast<pid_t>(record.pid));
    crash_reporting_e2e::TearDown();
  }
  mutable std::vector<pid_t> extra_pids_;
};

TEST_F(crash_reporting_tui_e2e, APanicInTheInterfaceReportsOnceRestoresAndLeavesACrashLog) {
  start_tui("OW_E2E_TEST_PANIC=tui");
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(exit=\d+)"), 60s)) << tmux_->screen();
  const std::string screen = tmux_->screen();
  EXPECT_NE(screen.find("icanon echo"), std::string::npos) << screen;   // the terminal is given back
  EXPECT_EQ(modes(), "0 0");
  const fs::path log = crash_log_on_screen();
  ASSERT_FALSE(log.empty()) << screen;
  const std::string text = slurp_or_empty(log);
  const std::string id = session_of_pane();
  EXPECT_NE(text.find("\nSession: " + id + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nReason: panic\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMessage: test panic in the interface's first frame\n"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\nLocation: \S*production_handlers\.cpp:\d+:\d+\n)"))) << text;
  ASSERT_TRUE(wait_for([&] { return !server_->requests().empty(); }, 10));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("tags").at("component"), "tui");
  EXPECT_EQ(sent[0].at("exception").at("values").at(0).at("value"), "test panic in the interface's first frame");
}

TEST_F(crash_reporting_tui_e2e, ALeaseDeletedBehindTheInterfaceEndsWithItsCrashLog) {
  start_tui("");
  ASSERT_TRUE(tmux_->wait_for(literal("perms: "), 60s)) << tmux_->screen();
  const fs::path sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt).value();
  const std::vector<core::SessionRecord> records = daemon::registry::list_and_cleanup(sessions);
  ASSERT_EQ(records.size(), 1u);
  const core::SessionRecord& record = records[0];
  const std::string token =
      daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  const std::string base = "http://127.0.0.1:" + std::to_string(record.port);
  const std::string auth = " -H 'Authorization: Bearer " + token + "' ";
  // The interface's log names the lease it holds.
  std::string lease;
  std::smatch m;
  ASSERT_TRUE(wait_for([&] {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      lease = slurp_or_empty(entry.path());
      if (lease.find("tui attached to daemon session") != std::string::npos &&
          std::regex_search(lease, m, std::regex(R"re("lease_id":"([^"]+)")re")))
        return true;
    }
    return false;
  }));
  const CommandResult deleted =
      run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X DELETE" + auth + base + "/tui-attachment/" + m[1].str());
  ASSERT_EQ(deleted.out.substr(0, 1), "2") << deleted.out;
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(exit=\d+)"), 60s)) << tmux_->screen();
  const std::string screen = tmux_->screen();
  const fs::path log = crash_log_on_screen();
  ASSERT_FALSE(log.empty()) << screen;
  const std::string text = slurp_or_empty(log);
  const std::string details = text.substr(text.find("Reason: lease_lost\n"));
  EXPECT_EQ(details, "Reason: lease_lost\nDaemon: " + base + "\nLease-lost cause: ExpiredOrMissing\n"
                     "Connection status: Disconnected\n")
      << text;
  EXPECT_NE(text.find("\nSession: " + record.session_id.as_str() + "\n"), std::string::npos);
  EXPECT_TRUE(server_->requests().empty());   // the loss of a lease is no panic
}

}  // namespace
}  // namespace ow::e2e
