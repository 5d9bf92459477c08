#include "httpd/server.hpp"
#include "httpd/test_sockets.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace ow::httpd {
namespace {

using testing::listening_socket;
using testing::local_port;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct AdoptRow {
  const char* host;
  // Empty: accepted; otherwise the refusal text with "{port}" for the socket's port.
  std::string refusal;
};

TEST(Listener, AdoptsLoopbackAddressesOnly) {
  const AdoptRow rows[] = {
      {"127.0.0.1", ""},
      {"127.0.0.2", ""},
      {"::1", ""},
      {"0.0.0.0", "inherited listener is not bound to loopback (got 0.0.0.0:{port})"},
      {"::", "inherited listener is not bound to loopback (got [::]:{port})"},
      {"::ffff:127.0.0.1", "inherited listener is not bound to loopback (got [::ffff:127.0.0.1]:{port})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    int fd = listening_socket(row.host);
    if (fd < 0) GTEST_SKIP() << "no socket for " << row.host;
    const std::uint16_t port = local_port(fd);
    auto adopted = Listener::adopt(fd);
    if (row.refusal.empty()) {
      ASSERT_TRUE(adopted) << adopted.error().os_message();
      EXPECT_EQ(adopted->port(), port);
      EXPECT_TRUE(is_open(fd));
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(adopted);
    std::string expected = row.refusal;
    expected.replace(expected.find("{port}"), 6, std::to_string(port));
    EXPECT_EQ(adopted.error().os_message(), expected);
    EXPECT_EQ(adopted.error().error_number, EINVAL);
    EXPECT_FALSE(is_open(fd));  // a refused descriptor is never served
  }
}

TEST(Listener, RefusesDescriptorsThatAreNoSocket) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = ::dup(::fileno(file));
  std::fclose(file);
  auto adopted = Listener::adopt(fd);
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().os_message(), "Socket operation on non-socket (os error 88)");
  EXPECT_FALSE(is_open(fd));

  auto none = Listener::adopt(-1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error_number, EBADF);
}

TEST(Listener, BindsLoopbackPorts) {
  auto first = Listener::bind_loopback_ephemeral();
  auto second = Listener::bind_loopback_ephemeral();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), second->port());
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));

  auto taken = Listener::bind_loopback(first->port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "failed to bind specific port " + std::to_string(first->port()) +
                                         ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace ow::httpd
