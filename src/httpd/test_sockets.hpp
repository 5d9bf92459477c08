// For tests only: listening sockets bound to a chosen address, as a daemonizer or a careless
// caller would hand them over.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ow::httpd::testing {

// A listening socket on `host` (IPv4 or IPv6 text) with a port the system picks, or -1.
inline int listening_socket(const char* host) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(sockaddr_in);
  int family = AF_INET;
  if (::inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) != 1) {
    family = AF_INET6;
    len = sizeof(sockaddr_in6);
    if (::inet_pton(AF_INET6, host, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) != 1) return -1;
  }
  ss.ss_family = static_cast<sa_family_t>(family);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) {
    int off = 0;  // lets a mapped IPv4 address be bound
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 4) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace ow::httpd::testing
