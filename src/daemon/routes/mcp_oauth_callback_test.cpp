// The daemon's OAuth callback page on a real loopback listener, after a real start of an
// authorization against tests/peers/oauth_mcp_server.py, driven with curl.
#include "daemon/routes/mcp_oauth_callback.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "httpd/server.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"

extern char** environ;

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

rt::Task<void> until_notified(rt::Notify* notify) { co_await notify->wait(); }

class CallbackPage : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("curl --version >/dev/null 2>&1") == 0, "curl");
    ::setenv("OSTRAWIND_DATA_PATH", dir_.path().c_str(), 1);
    std::vector<std::string> args = {"python3", std::string(OW_SOURCE_DIR) + "/tests/peers/oauth_mcp_server.py",
                                     "--port-file", (dir_.path() / "port").string(), "--log", log().string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir_.path() / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(dir_.path() / "port"));
    port_ = file_text(dir_.path() / "port");
    config_.transport.v = config::McpHttpTransport{};
    auto& http = std::get<config::McpHttpTransport>(config_.transport.v);
    http.url = "http://127.0.0.1:" + port_ + "/mcp";
    http.auth.v = config::McpRemoteAuthConfig::OAuth{};
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path log() const { return dir_.path() / "requests.jsonl"; }
  std::size_t token_requests() const {
    std::size_t n = 0;
    std::istringstream in(fs::exists(log()) ? file_text(log()) : std::string());
    for (std::string line; std::getline(in, line);)
      if (line.find("\"path\": \"/token\"") != std::string::npos) ++n;
    return n;
  }

  base::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
  config::McpServerConfig config_;
};

TEST_F(CallbackPage, AnswersEachCallbackAsItDeserves) {
  rt::Runtime runtime({.worker_threads = 2});
  auto listener = httpd::Listener::bind_loopback_ephemeral().value();
  const std::string base = "http://127.0.0.1:" + std::to_string(listener.port()) + "/callback";
  auto started = runtime.block_on(mcp::oauth::start_authorization("x", config_, base));
  ASSERT_TRUE(started) << started.error().display();
  // The authorization server's redirect, as a browser would follow it.
  const std::string location = shell_output("curl -s -o /dev/null -w '%{redirect_url}' '" + started->authorization_url + "'");
  ASSERT_TRUE(location.starts_with(base + "?code=")) << location;

  std::mutex mutex;
  std::vector<LocalOAuthCallbackOutcome> told;
  httpd::Router router;
  router.route("GET", "/callback", [&](httpd::Request& request) {
    return local_oauth_callback(request, "x", config_, [&](const LocalOAuthCallbackOutcome& outcome) {
      std::lock_guard lock(mutex);
      told.push_back(outcome);
    });
  });
  httpd::Server server(std::move(listener), std::move(router));
  rt::Notify stop;
  auto serving = runtime.spawn(server.serve(until_notified(&stop)), "serve");

  struct Row {
    std::string query;
    int status;
    std::string body;
    bool exact = true;   // else a prefix
  };
  const Row rows[] = {
      {"?error=access_denied", 400, "OAuth authorization failed: access_denied "},
      {"?error=x&code=c&state=s", 400, "OAuth authorization failed: x "},
      {"?code=c", 400, "OAuth callback missing code or state"},
      {"?code=a&code=b", 400, R"({"code":"invalid_query","message":"Failed to deserialize query string: )", false},
      {"?code=c&state=nope", 502, "OAuth token exchange failed: ", false},
      {location.substr(base.size()), 200, "OAuth complete. You can now return to Ostrawind."},
  };
  for (const Row& row : rows) {
    const std::size_t tokens_before = token_requests();
    const std::string answer = shell_output("curl -s -w '\n%{http_code}' '" + base + row.query + "'");
    const auto cut = answer.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << row.query;
    EXPECT_EQ(answer.substr(cut + 1), std::to_string(row.status)) << row.query;
    const std::string body = answer.substr(0, cut);
    if (row.exact) {
      EXPECT_EQ(body, row.body) << row.query;
    } else {
      EXPECT_TRUE(body.starts_with(row.body)) << row.query << ": " << body;
    }
    if (row.status == 400) {
      EXPECT_EQ(token_requests(), tokens_before) << row.query;
    }
  }
  EXPECT_EQ(told.size(), std::size(rows));
  EXPECT_TRUE(told.back().completed);
  auto stored = mcp::oauth::read_credentials_file(dir_.path() / "auth" / "mcp" / "x" / "credentials.json");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->resource, std::get<config::McpHttpTransport>(config_.transport.v).url);

  stop.notify_one();
  serving.state()->wait_blocking();
}

}  // namespace
}  // namespace ow::daemon::routes
