// Request options changed on the real daemon that `ostrawind new --no-attach` starts, with the
// scripted provider (whose dialect declares `test_tier`) configured in the user layer:
// POST /model/options over curl, log.jsonl read from disk, and `/model-option` typed into the
// real interface in tmux.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

class ModelOptions : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config({}, {}, "{ignore: {text: Done.}}"));
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  fs::path log_path() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) /
           "log.jsonl";
  }
  std::vector<boost::json::object> option_records() const {
    std::vector<boost::json::object> out;
    if (!fs::exists(log_path())) return out;
    for (const std::string& line : lines_of(slurp(log_path()))) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "model_options_changed_v1")
        out.push_back(message->as_object());
    }
    return out;
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(ModelOptions, AChangeIsRecordedAndARepeatChangesNothing) {
  start();
  const Reply set = request("POST", "/model/options", R"({"type":"set","key":"test_tier","value":"priority"})");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto records = option_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("action"), boost::json::parse(R"({"type":"set","key":"test_tier","value":"priority"})"));
  EXPECT_EQ(records[0].at("selection").at("assignments"), boost::json::parse(R"({"test_tier":"priority"})"));

  const Reply again = request("POST", "/model/options", R"({"type":"set","key":"test_tier","value":"priority"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"no_change","message":"`test_tier = priority` is already set"})");
  const Reply unknown = request("POST", "/model/options", R"({"type":"inherit","key":"speed"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"code":"unknown_option_key","message":"unknown request option key: speed"})");
  EXPECT_EQ(option_records().size(), 1u);

  // The next prompt is accepted: every refusal gave the turn slot back.
  EXPECT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
}

TEST_F(ModelOptions, TheInterfaceSetsAnOption) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  tmux_->send_literal("/model-option test_tier priority");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(literal("test_tier = priority (was: unset)"), 15s)) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Model request option failed"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return option_records().size() == 1; }));
}

TEST_F(ModelOptions, StatusCardsKeepTheirMoment) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  const auto count = [&](std::string_view text) {
    const std::string screen = tmux_->screen();
    std::size_t n = 0;
    for (std::size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + text.size())) ++n;
    return n;
  };
  tmux_->send_literal("/model-option status");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(literal("Model options"), 15s)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(literal("  Current: "), 15s)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("  test_tier: unset.* \\(values: unset, "), 15s)) << tmux_->screen();

  tmux_->send_literal("/model-option test_tier priority");
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(tmux_->wait_for(literal("test_tier = priority (was: unset)"), 15s)) << tmux_->screen();
  // The state refresh after the change brings the new options; the second card shows them.
  ASSERT_TRUE(eventually([&] {
    tmux_->send_literal("/model-option status");
    tmux_->send_keys({"Enter"});
    return tmux_->wait_for(literal("  test_tier: priority [session override]"), 3s);
  })) << tmux_->screen();
  // The first card keeps the value of its time.
  EXPECT_GE(count("  test_tier: unset"), 1u) << tmux_->screen();
  EXPECT_GE(count("Model options"), 2u) << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
