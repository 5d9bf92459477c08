// The interface inside a duder pane: `ostrawind` in tmux with the duder variables set and
// DUDER_BIN_PATH on a python3 stand-in that logs every command line it is run with.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

struct Line {
  std::vector<std::string> args;
  std::string mode;
  std::string arg(std::size_t i) const { return i < args.size() ? args[i] : std::string(); }
  // The value after `flag`, empty when absent.
  std::string value(std::string_view flag) const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return {};
  }
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class duder_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    data_ = dir_ / "data";
    ::setenv("OSTRAWIND_DATA_PATH", data_.c_str(), 1);
    // The model lives in the user's own configuration.
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config("        - {matcher: {exact: \"touch it\"}, count: 1, response: {tool_use: {calls: [{id: c-t, "
                         "name: shell_exec, input: {command: touch made.txt}}]}}}\n",
                         {}, "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nask:\n  - tool: shell_exec\n    args:\n      command_tokens: [touch]\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(data_ / "sessions"))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  // The interface in tmux with `env` (shell assignments) before it; "exit=N" once it ends.
  void open(const std::string& env) {
    const std::string standin = std::string(OW_SOURCE_DIR) + "/tests/e2e/duder_standin.py";
    const std::string script = "cd " + quoted(project()) + " && DUDER_STANDIN_LOG=" + quoted(log()) +
                               " DUDER_STANDIN_CONTROL=" + quoted(control()) + " " +
                               std::regex_replace(env, std::regex("@STANDIN@"), quoted(fs::path(standin))) + " " + OW_BINARY +
                               "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
    ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  }
  void open_in_pane() { open("DUDER_ENV=1 DUDER_PANE_ID='p/1 x' DUDER_BIN_PATH=@STANDIN@"); }
  void submit(std::string_view text) const {
    tmux_->send_literal(std::string(text));
    tmux_->send_keys({"Enter"});
  }
  void quit() const {
    submit("/quit");
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=[0-9]+|Confirm quit"), 30s)) << tmux_->screen();
    if (tmux_->screen().find("Confirm quit") != std::string::npos) tmux_->send_literal("1");
    ASSERT_TRUE(tmux_->wait_for(std::regex("exit=0"), 30s)) << tmux_->screen();
  }

  fs::path log() const { return dir_ / "duder.log"; }
  fs::path control() const { return dir_ / "duder.control"; }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    if (!fs::exists(log())) return out;
    std::istringstream in(slurp(log()));
    for (std::string text; std::getline(in, text);) {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(text, ec);
      if (ec) continue;
      Line line;
      for (const auto& a : v.at("args").as_array()) line.args.emplace_back(a.as_string());
      line.mode = std::string(v.at("mode").as_string());
      out.push_back(std::move(line));
    }
    return out;
  }
  // Waits for a line from `from` on that `pred` accepts; its index.
  template <class Pred>
  std::optional<std::size_t> wait_line(Pred pred, std::size_t from = 0, std::chrono::milliseconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::vector<Line> all = lines();
      for (std::size_t i = from; i < all.size(); ++i)
        if (pred(all[i])) return i;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  static auto agent(std::string state, std::string mode = "") {
    return [state, mode](const Line& l) { return l.arg(1) == "report-agent" && l.value("--state") == state && l.mode == mode; };
  }

  fs::path data_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(duder_tmux, ReportsStateMetadataAndReleaseWithGrowingNumbers) {
  const std::uint64_t started = now_ms();
  open_in_pane();
  const auto idle = wait_line(agent("idle"));
  ASSERT_TRUE(idle) << slurp(log());
  const auto metadata = wait_line([](const Line& l) { return l.arg(1) == "report-metadata"; });
  ASSERT_TRUE(metadata) << slurp(log());
  const Line first = lines()[*idle];
  const std::string id = first.value("--agent-session-id");
  EXPECT_EQ(first.args, (std::vector<std::string>{"pane", "report-agent", "p/1 x", "--source", "ostrawind", "--agent",
                                                  "ostrawind", "--state", "idle", "--seq", first.value("--seq"),
                                                  "--agent-session-id", id, "--", "ostrawind", "continue", id}));
  const Line meta = lines()[*metadata];
  EXPECT_EQ(meta.args, (std::vector<std::string>{"pane", "report-metadata", "p/1 x", "--source", "ostrawind:display",
                                                 "--agent", "ostrawind", "--token", "model=tiny", "--token",
                                                 meta.arg(10)}));
  EXPECT_EQ(meta.arg(10).rfind("facet=", 0), 0u) << meta.arg(10);

  submit("hello");
  const auto working = wait_line(agent("working"), *idle + 1);
  ASSERT_TRUE(working) << slurp(log());
  ASSERT_TRUE(wait_line(agent("idle"), *working + 1)) << slurp(log());

  submit("touch it");
  ASSERT_TRUE(tmux_->wait_for(std::regex("Permission requested"), 30s)) << tmux_->screen();
  const auto blocked = wait_line([](const Line& l) {
    return l.arg(1) == "report-agent" && l.value("--state") == "blocked" && l.value("--message") == "permission request";
  });
  ASSERT_TRUE(blocked) << slurp(log());
  tmux_->send_literal("1");
  ASSERT_TRUE(wait_line(agent("idle"), *blocked + 1)) << slurp(log());

  quit();
  const std::vector<Line> all = lines();
  ASSERT_FALSE(all.empty());
  const Line& last = all.back();
  EXPECT_EQ(last.args, (std::vector<std::string>{"pane", "release-agent", "p/1 x", "--source", "ostrawind", "--agent",
                                                 "ostrawind", "--seq", last.value("--seq")}));
  std::uint64_t previous = 0;
  for (const Line& l : all) {
    if (l.value("--seq").empty()) continue;
    const std::uint64_t seq = std::stoull(l.value("--seq"));
    EXPECT_GT(seq, previous);
    EXPECT_GE(seq, started);
    previous = seq;
  }
  const fs::path pane = data_ / "duder-seq" / "panes" / "p%2F1%20x.json";
  ASSERT_TRUE(fs::exists(pane));
  EXPECT_EQ(slurp(pane), "{\"schema_version\":1,\"floor\":" + std::to_string(previous) + "}");
}

TEST_F(duder_tmux, AFailedReportIsRetriedAndAHungDuderIsKilled) {
  spit(control(), "fail");
  open_in_pane();
  ASSERT_TRUE(wait_line(agent("idle", "fail"))) << slurp(log());
  // The next observation after the failure sends the report again.
  fs::remove(control());
  std::this_thread::sleep_for(300ms);
  tmux_->send_literal("x");
  ASSERT_TRUE(wait_line(agent("idle"))) << slurp(log());
  tmux_->send_keys({"BSpace"});

  // A duder that hangs is killed; the interface keeps drawing meanwhile and still quits.
  spit(control(), "sleep");
  const std::size_t before = lines().size();
  submit("hello");
  ASSERT_TRUE(wait_line([](const Line& l) { return l.mode == "sleep"; }, before)) << slurp(log());
  tmux_->send_literal("typed while duder hangs");
  EXPECT_TRUE(tmux_->wait_for(literal("typed while duder hangs"), 5s)) << tmux_->screen();
  for (int i = 0; i < 23; ++i) tmux_->send_keys({"BSpace"});
  quit();
}

TEST_F(duder_tmux, OutsideAPaneTheStandInNeverRuns) {
  for (const std::string& env : {std::string("DUDER_PANE_ID=p1 DUDER_BIN_PATH=@STANDIN@"),
                                std::string("DUDER_ENV=1 DUDER_PANE_ID= DUDER_BIN_PATH=@STANDIN@"),
                                std::string("DUDER_ENV=true DUDER_PANE_ID=p1 DUDER_BIN_PATH=@STANDIN@")}) {
    open(env);
    submit("hello");
    ASSERT_TRUE(tmux_->wait_for(std::regex("Done\\."), 30s)) << tmux_->screen();
    quit();
    EXPECT_FALSE(fs::exists(log())) << env << "\n" << slurp(log());
    tmux_.reset();
  }
}

}  // namespace
}  // namespace ow::e2e
