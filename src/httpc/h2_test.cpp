// HTTP/2 against a real peer: nghttpd (nghttp2's server) with a certificate from a test CA. The
// client must pick h2 by ALPN, pause and resume a stream that outruns the reader, and reset a
// stream whose reader was aborted while keeping the connection for the next request.
#include "base/test_peers.hpp"
#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"
#include "proc/child.hpp"
#include "rt/rt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ow::httpc::h2_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::size_t kBigSize = 48u << 20;  // beyond curl's 32 MiB stream window

char pattern(std::size_t i) { return static_cast<char>('a' + i % 23); }

std::optional<std::string> find_nghttpd() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/usr/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = fs::path(dir) / "nghttpd";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// nghttpd serving a folder over TLS with verbose frame logging, for the length of a test.
class H2Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto nghttpd = find_nghttpd();
    OW_SKIP_WITHOUT_PEER(nghttpd.has_value(), "nghttpd (Debian package nghttp2-server)");
    dir_ = fs::path(::testing::TempDir()) / ("ow-h2-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "htdocs");
    tls_ = testing::TlsMaterial::generate();
    write_file(dir_ / "key.pem", tls_.server_key_pem);
    write_file(dir_ / "cert.pem", tls_.server_cert_pem);
    std::string big(kBigSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = pattern(i);
    write_file(dir_ / "htdocs" / "big.bin", big);
    write_file(dir_ / "htdocs" / "small.txt", "small");

    for (int attempt = 0; attempt < 3 && !child_; ++attempt) {
      port_ = testing::free_port();
      auto child = proc::spawn({.program = "/bin/sh",
                                .args = {"-c", "exec \"$0\" -v -a 127.0.0.1 -d \"$1\" \"$2\" \"$3\" \"$4\" >\"$5\" 2>&1",
                                         *nghttpd, (dir_ / "htdocs").string(), std::to_string(port_),
                                         (dir_ / "key.pem").string(), (dir_ / "cert.pem").string(), log_path()},
                                .stdout_mode = proc::Stdio::null,
                                .stderr_mode = proc::Stdio::null});
      ASSERT_TRUE(child) << child.error().display();
      for (int i = 0; i < 500 && !accepts(port_); ++i) {
        if (child->try_wait().value()) break;  // lost the port to someone else: try another
        std::this_thread::sleep_for(10ms);
      }
      if (accepts(port_)) child_ = std::move(*child);
    }
    ASSERT_TRUE(child_) << "nghttpd did not start: " << read_file(log_path());
  }

  void TearDown() override {
    if (child_) {
      rt::Runtime runtime({.worker_threads = 1});
      (void)runtime.block_on(child_->terminate_group(5s));
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string log_path() const { return (dir_ / "log").string(); }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Client client() const { return Client({.proxy = {ProxyPolicy::Mode::none}, .trust_pem = tls_.ca_pem}); }

  fs::path dir_;
  testing::TlsMaterial tls_;
  int port_ = 0;
  std::optional<proc::Child> child_;
};

template <class T>
T run(Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

struct Fetched {
  int version = 0;
  int status = 0;
  std::string body;
};

// Reads nothing until the engine has paused the transfer at the high-water mark, then all of it.
Task<Fetched> fetch_after_pause(Client client, std::string url, std::uint64_t pauses_before) {
  auto request = get(std::move(url));
  auto response = (co_await client.send(std::move(request))).value();
  for (int i = 0; i < 2500 && engine_stats().pauses == pauses_before; ++i) co_await rt::sleep(2ms);
  auto body = (co_await response.body.read_all()).value();
  co_return Fetched{response.http_version, response.status, std::move(body)};
}

TEST_F(H2Peer, NegotiatesH2AndResumesAPausedStreamWithoutLosingBytes) {
  auto before = engine_stats().pauses;
  auto got = run(fetch_after_pause(client(), url("/big.bin"), before));
  EXPECT_EQ(got.version, 20);
  EXPECT_EQ(got.status, 200);
  ASSERT_EQ(got.body.size(), kBigSize);
  for (std::size_t i = 0; i < kBigSize; i += 4099) ASSERT_EQ(got.body[i], pattern(i)) << i;
  EXPECT_GT(engine_stats().pauses, before);
  auto log = read_file(log_path());
  EXPECT_THAT(log, HasSubstr("The negotiated protocol: h2"));
}

// Reads the body until aborted; `read` counts the bytes seen so far.
Task<void> read_forever(Response response, std::atomic<std::size_t>* read) {
  for (;;) {
    auto chunk = (co_await response.body.next()).value();
    if (!chunk) co_return;
    read->fetch_add(chunk->size());
  }
}

Task<Fetched> abort_reader_then_fetch(Client client, std::string big, std::string small) {
  auto request = get(std::move(big));
  auto response = (co_await client.send(std::move(request))).value();
  std::atomic<std::size_t> read{0};
  auto reader = rt::spawn(read_forever(std::move(response), &read), "reader");
  while (read.load() < (1u << 20)) co_await rt::sleep(1ms);
  reader.abort();
  auto joined = co_await reader.join();
  EXPECT_FALSE(joined.has_value()) << "the reader finished the whole body before the abort";
  if (!joined) {
    EXPECT_TRUE(joined.error().is_cancelled());
  }
  EXPECT_LT(read.load(), kBigSize);

  auto next = get(std::move(small));
  auto again = (co_await client.send(std::move(next))).value();
  auto body = (co_await again.body.read_all()).value();
  co_return Fetched{again.http_version, again.status, std::move(body)};
}

TEST_F(H2Peer, AbortedReaderResetsItsStreamAndTheConnectionCarriesOn) {
  auto got = run(abort_reader_then_fetch(client(), url("/big.bin"), url("/small.txt")));
  EXPECT_EQ(got.version, 20);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "small");
  for (int i = 0; i < 500 && engine_stats().active_transfers != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(engine_stats().active_transfers, 0u);
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = read_file(log_path());
    if (log.find("recv RST_STREAM frame") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(log, HasSubstr("recv RST_STREAM frame <length=4, flags=0x00, stream_id=1>"));
  EXPECT_EQ(count(log, "SSL/TLS handshake completed"), 1u) << "the second request opened a new connection";
  EXPECT_THAT(log, HasSubstr("recv (stream_id=3) :path: /small.txt"));
}

}  // namespace
}  // namespace ow::httpc::h2_test
