// The feedback form of the real interface in tmux: opened by /feedback and Ctrl+Shift+F, filled,
// refreshed and closed; its diagnostics rows against the real daemon and, behind the pass-through
// stand-in feedback_proxy.py, against manifests and not-found answers of our own; screenshots
// from the clipboard of an Xvfb of the test's own; and a report sent through the stand-in, with
// the conversation's outcome and the local feedback log. The configuration is in the user layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <regex>
#include <sstream>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "feedback_service.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view kEventId = "0b6c2a8e-3f51-4c1d-9a77-2c1e5d4b9f10";

std::string manifest_entry(std::string_view name, std::string_view kind, std::uint64_t bytes) {
  return fmt::format(R"({{"availability": "available", "artifact_id": "id-{0}", "display_name": "{0}", "kind": "{1}",)"
                     R"( "byte_length": {2}, "version_token": "v-{0}", "snapshot_metadata": {{"identity_kind": "file",)"
                     R"( "device": 1, "inode": 2, "captured_length": {2}, "prefix_digest": "{3}"}}}})",
                     name, kind, bytes, std::string(64, 'a'));
}

class feedback_form_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(""));
    spit(global() / "config.yaml", scripted_config(""));
  }
  void TearDown() override {
    tmux_.reset();
    for (const fs::path& sessions : {dir_ / "data" / "sessions", SpawnTree::sessions()})
      for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions))
        stop_process(static_cast<pid_t>(record.pid));
    for (pid_t pid : {proxy_, upstream_, xvfb_}) stop_process(pid);
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  void open(const std::string& env = "") {
    const std::string display = display_.empty() ? "" : "DISPLAY=" + display_ + " ";
    tmux_.emplace(TmuxOptions{{"/bin/sh", "-c", "cd " + quoted(project()) + " && " + display + env + " exec " + launcher_ + OW_BINARY},
                              140,
                              45});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }
  // The interface attached to a daemon of our own through feedback_proxy.py; `control` is its
  // control file's first content.
  void open_with_proxy(const std::string& control) {
    control_file_ = dir_ / "control.json";
    spit(control_file_, control);
    const fs::path port_file = dir_ / "proxy.port";
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    const Daemon upstream = spawn_daemon();
    upstream_ = upstream.pid;
    std::optional<core::SessionRecord> record;
    for (int i = 0; i < 500 && !record; ++i) {
      auto records = daemon::registry::list_and_cleanup(sessions());
      if (!records.empty()) {
        record = records.front();
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(record) << "the daemon wrote no record";
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/feedback_proxy.py";
    proxy_ = ::fork();
    ASSERT_GE(proxy_, 0);
    if (proxy_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), proxy_log().c_str(),
               std::to_string(upstream.port).c_str(), control_file_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(port_file)) << "the stand-in daemon did not start";
    record->port = static_cast<std::uint16_t>(std::stoi(session_history::testing::slurp(port_file)));
    ASSERT_TRUE(daemon::registry::write_atomic(sessions(), *record).has_value());
    open();
  }
  void control(const std::string& text) const {
    spit(dir_ / "control.tmp", text);
    fs::rename(dir_ / "control.tmp", control_file_);
  }
  fs::path proxy_log() const { return dir_ / "proxy.jsonl"; }
  std::vector<json::object> recorded(std::string_view path_prefix) const {
    std::vector<json::object> out;
    if (!fs::exists(proxy_log())) return out;
    std::istringstream lines(slurp(proxy_log()));
    for (std::string line; std::getline(lines, line);) {
      json::object o = json::parse(line).as_object();
      if (std::string_view(o.at("path").as_string()).starts_with(path_prefix)) out.push_back(std::move(o));
    }
    return out;
  }

  void start_xvfb() {
    for (int n = 300 + ::getpid() % 500, tries = 0; tries < 20; ++n, ++tries) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      xvfb_ = ::fork();
      if (xvfb_ == 0) {
        const std::string display = ":" + std::to_string(n);
        ::execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      display_ = ":" + std::to_string(n);
      for (int i = 0; i < 500; ++i) {
        if (x("xclip -selection clipboard -o -t TARGETS >/dev/null 2>&1; test -e /tmp/.X11-unix/X" + std::to_string(n))
                .status == 0) {
          return;
        }
        int status = 0;
        if (::waitpid(xvfb_, &status, WNOHANG) == xvfb_) break;
        std::this_thread::sleep_for(20ms);
      }
      stop_process(xvfb_);
      xvfb_ = -1;
    }
    FAIL() << "no Xvfb display could be started";
  }
  CommandResult x(const std::string& command) const { return run_shell("DISPLAY=" + display_ + " " + command); }
  void clipboard_png() const {
    const fs::path png = dir_ / "clip.png";
    ASSERT_EQ(run_shell("/usr/bin/python3 -c \"from PIL import Image\nim = Image.new('RGB', (64, 48), (200, 30, 30))\n"
                        "im.save('" + png.string() + "')\"")
                  .status,
              0);
    ASSERT_EQ(x("xclip -selection clipboard -t image/png -i " + quoted(png) + " >/dev/null 2>&1").status, 0);
  }

  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  bool wait_gone(std::string_view text) const {
    for (int i = 0; i < 500; ++i) {
      if (!shows(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool shows(std::string_view text) const { return tmux_->screen().find(text) != std::string::npos; }
  void open_form() const {
    tmux_->send_literal("/feedback");
    tmux_->send_keys({"Enter"});
  }

  std::optional<TmuxSession> tmux_;
  // Put before the binary: `env -u TMUX ` lets a copy reach tmux's paste buffers as plain OSC 52.
  std::string launcher_;
  fs::path control_file_;
  std::string display_;
  pid_t proxy_ = -1, upstream_ = -1, xvfb_ = -1;
};

TEST_F(feedback_form_tmux, OpensFromBothEntriesAndClosesOnlyWhenTheDraftMayGo) {
  ASSERT_NO_FATAL_FAILURE(open());
  open_form();
  ASSERT_TRUE(wait("Send feedback")) << tmux_->screen();
  // The daemon's own log row, measured by the daemon; the interface log row is further down.
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(\[x\] .+ \([Dd]aemon log, may have incidental)"), 15s));
  EXPECT_TRUE(shows("[Send off]")) << tmux_->screen();
  tmux_->send_keys({"Escape"});  // nothing typed: the form closes at once
  ASSERT_TRUE(wait_gone("Send feedback")) << tmux_->screen();

  tmux_->send_bytes("\x1b[102;6u");  // Ctrl+Shift+F
  ASSERT_TRUE(wait("Send feedback")) << tmux_->screen();
  tmux_->send_literal("the picker froze");
  ASSERT_TRUE(wait("the picker froze"));
  ASSERT_TRUE(wait("[Send]")) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  // The interface log row is the last one: Space on it takes it out.
  for (int i = 0; i < 8; ++i) tmux_->send_keys({"Down"});
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(> \[x\] \S+-tui\.log)"), 5s)) << tmux_->screen();
  tmux_->send_keys({"Space"});
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(> \[ \] \S+-tui\.log)"), 5s)) << tmux_->screen();
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(wait("[Send (Enter)]")) << tmux_->screen();

  // Longer than a tmux command may be: through a file.
  spit(dir_ / "paste.txt", std::string(20'000, 'z'));
  tmux_->tmux({"load-buffer", "-b", "long", (dir_ / "paste.txt").string()});
  tmux_->tmux({"paste-buffer", "-p", "-b", "long", "-t", "t"});
  ASSERT_TRUE(wait("Feedback is limited to 16 KiB.")) << tmux_->screen();
  EXPECT_FALSE(shows("zzzz")) << tmux_->screen();
  EXPECT_TRUE(shows("the picker froze"));

  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(wait("Discard feedback?")) << tmux_->screen();
  EXPECT_TRUE(shows("Keep editing"));
  tmux_->send_keys({"Enter"});  // Keep editing is preselected
  ASSERT_TRUE(wait_gone("Discard feedback?")) << tmux_->screen();
  EXPECT_TRUE(shows("Send feedback"));
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(wait("Discard feedback?"));
  tmux_->send_literal("1");
  ASSERT_TRUE(wait_gone("Send feedback")) << tmux_->screen();
  tmux_->send_literal("back in the prompt");
  EXPECT_TRUE(wait("back in the prompt")) << tmux_->screen();
}

TEST_F(feedback_form_tmux, TheEnvironmentSwitchKeepsTheFormShut) {
  ASSERT_NO_FATAL_FAILURE(open("OSTRAWIND_DISABLE_FEEDBACK=1"));
  open_form();
  tmux_->send_bytes("\x1b[102;6u");
  tmux_->send_literal("marker-after");
  ASSERT_TRUE(wait("marker-after")) << tmux_->screen();
  EXPECT_FALSE(shows("Send feedback")) << tmux_->screen();
}

TEST_F(feedback_form_tmux, ManifestRowsRefreshAndANotFoundDaemon) {
  const std::string manifest = "{\"entries\": [" + manifest_entry("daemon.log", "daemon_log", 2000) + ", " +
                               manifest_entry("daemon.log.1", "daemon_log", 3000) + "]}";
  const std::string meta = R"({"filename": "daemon.log", "byte_length": 2000, "tail_cap_bytes": 5242880})";
  ASSERT_NO_FATAL_FAILURE(open_with_proxy(R"({"artifacts": {"body": )" + manifest + R"(}, "daemon_log": {"body": )" +
                                          meta + "}}"));
  open_form();
  ASSERT_TRUE(wait("[ ] daemon.log.1 (Daemon log")) << tmux_->screen();
  ASSERT_TRUE(wait("[x] daemon.log (Daemon log")) << tmux_->screen();
  tmux_->send_literal("rows");
  tmux_->send_keys({"Tab"});
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Space"});
  ASSERT_TRUE(wait("> [x] daemon.log.1 (Daemon log")) << tmux_->screen();
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(wait("Refreshed feedback")) << tmux_->screen();
  std::this_thread::sleep_for(500ms);  // both answers of the refresh are in
  EXPECT_TRUE(wait("[x] daemon.log.1 (Daemon log")) << tmux_->screen();
  EXPECT_GE(recorded("/feedback/artifacts").size(), 2u);

  control(R"({"artifacts": {"status": 404, "body": {"code": "not_found", "message": "no route"}},)"
          R"( "daemon_log": {"status": 404, "body": {"code": "not_found", "message": "no route"}}})");
  tmux_->send_keys({"C-r"});
  ASSERT_TRUE(wait("This daemon version doesn't support relayed feedback")) << tmux_->screen();
  EXPECT_TRUE(shows("[Send off]")) << tmux_->screen();
}

TEST_F(feedback_form_tmux, ScreenshotsFromTheClipboard) {
  OW_SKIP_WITHOUT_PEER(run_shell("command -v Xvfb && command -v xclip && /usr/bin/python3 -c 'import PIL'").status == 0,
                       "Xvfb, xclip and python3-pil");
  ASSERT_NO_FATAL_FAILURE(start_xvfb());
  ASSERT_NO_FATAL_FAILURE(open());
  open_form();
  ASSERT_TRUE(wait("Press Ctrl+Alt+V to add a screenshot")) << tmux_->screen();
  tmux_->send_keys({"C-M-v"});  // an empty clipboard
  ASSERT_TRUE(wait("Could not paste screenshot: ")) << tmux_->screen();
  ASSERT_NO_FATAL_FAILURE(clipboard_png());
  tmux_->send_keys({"C-M-v"});
  ASSERT_TRUE(wait("Screenshot added (1/3)")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex(R"(1/3 \[1\] screenshot \d+\.\d KiB)"), 5s)) << tmux_->screen();
  for (int n = 2; n <= 3; ++n) {
    tmux_->send_keys({"C-M-v"});
    ASSERT_TRUE(wait(fmt::format("Screenshot added ({}/3)", n))) << tmux_->screen();
  }
  tmux_->send_keys({"C-M-v"});
  ASSERT_TRUE(wait("Feedback is limited to 3 screenshots.")) << tmux_->screen();
  EXPECT_TRUE(shows("3/3 [1]"));
  tmux_->send_keys({"C-M-x"});
  ASSERT_TRUE(wait("Removed 3 screenshots")) << tmux_->screen();
  EXPECT_TRUE(wait("Press Ctrl+Alt+V to add a screenshot"));
}

// The report goes through the stand-in, which answers it; the artifact fetches and the report
// are recorded with their headers and body.
TEST_F(feedback_form_tmux, SendRelaysTheDraftAndRecordsTheOutcome) {
  const std::string manifest = "{\"entries\": [" + manifest_entry("daemon.log", "daemon_log", 100) + ", " +
                               manifest_entry("daemon.log", "daemon_log", 100) + "]}";
  const std::string answer =
      fmt::format(R"({{"outcome": {{"type": "submitted", "event_id": "{}"}}, "attachments": ["tui.log"]}})", kEventId);
  ASSERT_NO_FATAL_FAILURE(open_with_proxy(
      R"({"artifacts": {"body": )" + manifest +
      R"(}, "daemon_log": {"body": {"filename": "daemon.log", "byte_length": 100, "tail_cap_bytes": 5242880}},)"
      R"( "artifact": {"bytes": 100, "content_type": "application/zstd"}, "report": {"body": )" + answer + "}}"));
  open_form();
  ASSERT_TRUE(wait("[ ] daemon.log (Daemon log")) << tmux_->screen();
  tmux_->send_literal("it broke, password=hunter2hunter2 leaked");
  // Both daemon logs go: the second one selected by hand.
  tmux_->send_keys({"Tab"});
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Space"});
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(wait("[Send (Enter)]")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Feedback submitted (double-click to copy reference ID)")) << tmux_->screen();
  EXPECT_TRUE(wait("Reference ID: " + std::string(kEventId))) << tmux_->screen();
  EXPECT_FALSE(shows("Send feedback")) << tmux_->screen();

  const auto reports = recorded("/feedback/report");
  ASSERT_EQ(reports.size(), 1u);
  const json::object body = json::parse(reports[0].at("body").as_string()).as_object();
  const std::string text(body.at("text").as_string());
  EXPECT_EQ(text.find("hunter2hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  EXPECT_TRUE(std::regex_match(std::string(body.at("tui_log").as_object().at("filename").as_string()),
                               std::regex(R"(.+-\d+-tui\.log)")))
      << body.at("tui_log");
  const json::array& diagnostics = body.at("diagnostics").as_array();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0].as_object().at("filename").as_string(), "daemon.log.zst");
  EXPECT_EQ(diagnostics[1].as_object().at("filename").as_string(), "daemon.log.zst-2");
  EXPECT_EQ(diagnostics[1].as_object().at("content_type").as_string(), "application/zstd");
  const std::string correlation(body.at("correlation_id").as_string());
  EXPECT_TRUE(std::regex_match(correlation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  const auto fetches = recorded("/feedback/artifacts/");
  ASSERT_EQ(fetches.size(), 2u);
  for (const json::object& fetch : fetches) {
    EXPECT_EQ(fetch.at("headers").as_object().at("x-ostrawind-correlation-id").as_string(), correlation);
    EXPECT_NE(std::string(fetch.at("path").as_string()).find("mode=zstd"), std::string::npos);
  }

  const fs::path log = dir_ / "logs" / "feedback.jsonl";
  for (int i = 0; i < 250 && !fs::exists(log); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(log));
  const json::object line = json::parse(slurp(log)).as_object();
  EXPECT_EQ(line.at("outcome").as_string(), "submitted");
  EXPECT_EQ(line.at("event_id").as_string(), kEventId);
  EXPECT_EQ(line.at("correlation_id").as_string(), correlation);
  EXPECT_EQ(line.at("text").as_string(), text);
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// No stand-in between: the daemon the interface starts relays the report to a feedback service of
// the test's own (TLS on 127.0.0.1, trusted through SSL_CERT_FILE), and the card's id is the
// event's. A double-click on the card copies it; tmux keeps the copy as a paste buffer.
TEST_F(feedback_form_tmux, TheDaemonRelaysToTheFeedbackServiceAndTheCardsIdIsCopied) {
  OW_SKIP_WITHOUT_PEER(run_shell("command -v Xvfb && command -v xclip && /usr/bin/python3 -c 'import PIL'").status == 0,
                       "Xvfb, xclip and python3-pil");
  FeedbackService service(dir_ / "ca.pem");
  ASSERT_NO_FATAL_FAILURE(start_xvfb());
  launcher_ = "env -u TMUX ";
  ASSERT_NO_FATAL_FAILURE(open("SSL_CERT_FILE=" + quoted(service.ca_file()) + " OSTRAWIND_FEEDBACK_DSN=" +
                               "'" + service.dsn() + "'"));
  ASSERT_EQ(tmux_->tmux({"set", "-s", "set-clipboard", "on"}).status, 0);
  open_form();
  // The daemon's log (a diagnostics row) and the interface's log are selected from the start.
  ASSERT_TRUE(tmux_->wait_for(std::regex(R"(\[x\] .+ \([Dd]aemon log, may have incidental)"), 15s)) << tmux_->screen();
  ASSERT_NO_FATAL_FAILURE(clipboard_png());
  tmux_->send_keys({"C-M-v"});
  ASSERT_TRUE(wait("Screenshot added (1/3)")) << tmux_->screen();
  tmux_->send_literal("the relay works");
  tmux_->send_keys({"BTab"});
  ASSERT_TRUE(wait("[Send (Enter)]")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Feedback submitted (double-click to copy reference ID)", 30s)) << tmux_->screen();
  EXPECT_TRUE(wait_gone("Send feedback")) << tmux_->screen();

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FeedbackEnvelope envelope = parse_feedback_envelope(requests[0].body);
  EXPECT_EQ(envelope.event.at("message").as_string(), "the relay works");
  std::vector<std::string> names;
  for (const FeedbackEnvelopeItem& item : envelope.items) names.emplace_back(item.header.at("filename").as_string());
  ASSERT_GE(names.size(), 2u) << requests[0].body.substr(0, 400);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(.+-\d+-tui\.log)"))) << names[0];
  EXPECT_EQ(names[1], "screenshot-1.jpg");
  EXPECT_EQ(envelope.items[1].header.at("content_type"), "image/jpeg");
  for (const char* tag : {"tui_log", "screenshot", "diagnostics"}) {
    EXPECT_EQ(envelope.event.at("tags").at(tag), "true") << tag;
  }
  // The card shows the event's id in its hyphenated form.
  std::string event_id(envelope.event.at("event_id").as_string());
  ASSERT_EQ(event_id.size(), 32u) << event_id;
  const std::string id = event_id.substr(0, 8) + "-" + event_id.substr(8, 4) + "-" + event_id.substr(12, 4) + "-" +
                         event_id.substr(16, 4) + "-" + event_id.substr(20);
  ASSERT_TRUE(wait("Reference ID: " + id)) << tmux_->screen();

  // Row and column (in code points) of the card's title: two press/release pairs on it.
  std::istringstream lines(tmux_->screen());
  std::string line;
  int row = 0, column = -1;
  for (; std::getline(lines, line); ++row) {
    if (const auto at = line.find("Feedback submitted"); at != std::string::npos) {
      column = 0;
      for (std::size_t i = 0; i < at; ++i) column += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      break;
    }
  }
  ASSERT_GE(column, 0) << tmux_->screen();
  const std::string cell = fmt::format("{};{}", column + 3, row + 1);
  const std::string click = "\x1b[<0;" + cell + "M\x1b[<0;" + cell + "m";
  tmux_->send_bytes(click + click);
  ASSERT_TRUE(wait("Copied feedback ID: " + id)) << tmux_->screen();
  std::string buffer;
  for (int i = 0; i < 250 && buffer != id; ++i) {
    const auto shown = tmux_->tmux({"show-buffer"});
    buffer = shown.status == 0 ? shown.output : std::string();
    if (buffer != id) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(buffer, id);
}

TEST_F(feedback_form_tmux, RefusalsAndUnconfirmedDeliveryKeepTheDraft) {
  const std::string manifest = "{\"entries\": [" + manifest_entry("daemon.log", "daemon_log", 100) + "]}";
  ASSERT_NO_FATAL_FAILURE(open_with_proxy(
      R"({"artifacts": {"body": )" + manifest +
      R"(}, "daemon_log": {"body": {"filename": "daemon.log", "byte_length": 100, "tail_cap_bytes": 5242880}},)"
      R"( "artifact": {"refuse_zstd": true, "bytes": 100, "content_type": "application/x-ndjson; charset=utf-8"},)"
      R"( "report": {"body": {"outcome": {"type": "not_sent", "reason": "stale_snapshot"}, "attachments": []}}})"));
  open_form();
  ASSERT_TRUE(wait("[x] daemon.log (Daemon log")) << tmux_->screen();
  tmux_->send_literal("draft to keep");
  tmux_->send_keys({"BTab"});
  ASSERT_TRUE(wait("[Send (Enter)]")) << tmux_->screen();
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Feedback was not sent: stale_snapshot. You can edit and try again.")) << tmux_->screen();
  EXPECT_TRUE(wait("Diagnostics changed since the form opened. Press Refresh (Ctrl+R), then Send.")) << tmux_->screen();
  EXPECT_TRUE(shows("draft to keep"));
  // The refused zstd fetch was asked again as a snapshot, under the plain name.
  const auto fetches = recorded("/feedback/artifacts/");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_NE(std::string(fetches[1].at("path").as_string()).find("mode=snapshot"), std::string::npos);
  const auto reports = recorded("/feedback/report");
  ASSERT_EQ(reports.size(), 1u);
  const json::object body = json::parse(reports[0].at("body").as_string()).as_object();
  EXPECT_EQ(body.at("diagnostics").as_array()[0].as_object().at("filename").as_string(), "daemon.log");

  control(R"({"artifacts": {"body": )" + manifest +
          R"(}, "daemon_log": {"body": {"filename": "daemon.log", "byte_length": 100, "tail_cap_bytes": 5242880}},)"
          R"( "artifact": {"bytes": 100, "content_type": "application/zstd"},)"
          R"( "report": {"body": {"outcome": {"type": "delivery_unconfirmed", "event_id": ")" +
          std::string(kEventId) + R"("}, "attachments": []}}})");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Delivery unconfirmed. Your feedback was queued")) << tmux_->screen();
  EXPECT_TRUE(shows("draft to keep")) << tmux_->screen();
  // The entry is in the conversation behind the form.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(wait("Discard feedback?"));
  tmux_->send_literal("1");
  EXPECT_TRUE(wait("Feedback delivery is unconfirmed (reference ID: " + std::string(kEventId) + ")")) << tmux_->screen();
}

TEST_F(feedback_form_tmux, OversizedAttachmentsAreNeverSent) {
  const std::string manifest = "{\"entries\": [" + manifest_entry("daemon.log", "daemon_log", 1000) + "]}";
  ASSERT_NO_FATAL_FAILURE(open_with_proxy(
      R"({"artifacts": {"body": )" + manifest +
      R"(}, "daemon_log": {"body": {"filename": "daemon.log", "byte_length": 100, "tail_cap_bytes": 5242880}},)"
      R"( "artifact": {"bytes": 22020096, "content_type": "application/zstd"}})"));
  open_form();
  ASSERT_TRUE(wait("[x] daemon.log (Daemon log")) << tmux_->screen();
  tmux_->send_literal("big one");
  tmux_->send_keys({"BTab"});
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Feedback was not sent: attachment daemon.log.zst is 22020096 bytes")) << tmux_->screen();
  EXPECT_TRUE(recorded("/feedback/report").empty());
}

TEST_F(feedback_form_tmux, QuittingWaitsForAHeldReportOnlyAWhile) {
  ASSERT_NO_FATAL_FAILURE(open_with_proxy(
      R"({"artifacts": {"body": {"entries": []}},)"
      R"( "daemon_log": {"body": {"filename": "daemon.log", "byte_length": 100, "tail_cap_bytes": 5242880}},)"
      R"( "report": {"hold": 60, "body": {"outcome": {"type": "not_sent", "reason": "late"}, "attachments": []}}})"));
  open_form();
  ASSERT_TRUE(wait("daemon log")) << tmux_->screen();
  tmux_->send_literal("held");
  tmux_->send_keys({"BTab"});
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(wait("Sending feedback...")) << tmux_->screen();
  for (int i = 0; i < 250 && recorded("/feedback/report").empty(); ++i) std::this_thread::sleep_for(20ms);
  // The quit chord reaches past the open form; the confirmation's first choice quits.
  tmux_->send_keys({"C-c"});
  tmux_->send_keys({"C-c"});
  if (wait("Quit and don't ask again", 3s)) tmux_->send_literal("1");
  ASSERT_TRUE(wait("Waiting for feedback submission...", 20s)) << tmux_->screen();
  // The interface ends while the stand-in still holds the report (60 s): the client gives up first.
  bool ended = false;
  for (int i = 0; i < 2250 && !ended; ++i) {
    ended = tmux_->tmux({"has-session", "-t", "t"}).status != 0 ||
            tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_dead}"}).output.starts_with("1");
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << tmux_->screen();
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "feedback.jsonl"));
}

}  // namespace
}  // namespace ow::e2e
