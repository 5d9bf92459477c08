// The daemon's HTTP server under clients that hold connections without sending, through the
// real binary started by `ostrawind new --no-attach` under the common descriptor limit of 1024:
// 1,100 silent connections cannot keep a polling client out, and a path capture that is not
// UTF-8 is refused instead of echoed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

class http_limits : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(run_shell("command -v prlimit").status == 0, "prlimit");
    // The silent clients are this process's own descriptors.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1400) GTEST_SKIP() << "this process may open only " << limit.rlim_cur << " descriptors";
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", std::string(kSpawnConfig));
  }
  void TearDown() override {
    for (int fd : silent_) ::close(fd);
    if (pid_ > 0) stop_process(pid_);
  }
  // A daemon whose soft and hard descriptor limits are both 1024, as on many machines.
  void start() {
    auto started = CliSession::start(project(), dir_.path() / "xdg/data/ostrawind/sessions", "prlimit --nofile=1024:1024");
    ASSERT_TRUE(started) << started.error();
    session_ = *started;
    const auto record = daemon::registry::read_for_session(dir_.path() / "xdg/data/ostrawind/sessions",
                                                           *core::SessionId::parse(session_.id));
    ASSERT_TRUE(record);
    pid_ = static_cast<pid_t>(record->pid);
  }
  int connect_silently() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(session_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  std::string health() const {
    return run_shell("curl -s --http1.1 --max-time 5 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " +
                     session_.token + "' http://127.0.0.1:" + std::to_string(session_.port) + "/health")
        .out;
  }

  CliSession session_;
  pid_t pid_ = -1;
  std::vector<int> silent_;
};

TEST_F(http_limits, ElevenHundredSilentConnectionsDoNotKeepAPollingClientOut) {
  start();
  for (int i = 0; i < 1100; ++i) {
    const int fd = connect_silently();
    // The kernel's backlog takes connections the server has not accepted yet; none fails.
    ASSERT_GE(fd, 0) << "connection " << i;
    silent_.push_back(fd);
  }
  int answered = 0;
  for (int poll = 0; poll < 20; ++poll) {
    answered += health() == "200" ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(answered, 20) << "every poll is answered beside the silent connections";
}

TEST_F(http_limits, APathCaptureThatIsNotUtf8IsRefusedNotEchoed) {
  start();
  const fs::path body = dir_.path() / "body.json";
  for (const std::string path : {"/mcp/%ff%c3/enable", "/interrogative/%ff%fe/respond"}) {
    const HttpReply reply = session_.request(body, "POST", path, "{}");
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_TRUE(reply.body.starts_with("Invalid URL: path parameter `")) << path << ": " << reply.body;
    EXPECT_EQ(reply.body.find('\xff'), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace ow::e2e
