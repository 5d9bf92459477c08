#include "httpd/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ow::httpd {
namespace {

// The usual text form of a socket address: "a.b.c.d:port" or "[v6]:port".
std::string address_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  std::string text = "[" + std::string(host);
  if (in6->sin6_scope_id != 0) text += "%" + std::to_string(in6->sin6_scope_id);
  return text + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::expected<Listener, PortError> bind_on_loopback(std::uint16_t port, PortError::Kind kind) {
  auto failed = [&](const char* operation) {
    return std::unexpected(PortError{kind, port, base::FileError{operation, {}, errno}});
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    auto error = failed("bind");
    ::close(fd);
    return error;
  }
  auto adopted = Listener::adopt(fd);
  if (!adopted) return std::unexpected(PortError{kind, port, adopted.error()});
  return std::move(*adopted);
}

}  // namespace

std::string PortError::display() const {
  if (kind == Kind::bind_ephemeral) return "failed to bind loopback ephemeral port: " + error.os_message();
  return "failed to bind specific port " + std::to_string(port) + ": " + error.os_message();
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), address_(std::move(other.address_)) {}
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    address_ = std::move(other.address_);
  }
  return *this;
}
Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Listener, PortError> Listener::bind_loopback_ephemeral() {
  return bind_on_loopback(0, PortError::Kind::bind_ephemeral);
}

std::expected<Listener, PortError> Listener::bind_loopback(std::uint16_t port) {
  return bind_on_loopback(port, PortError::Kind::bind_specific);
}

std::expected<Listener, base::FileError> Listener::adopt(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    base::FileError e{"getsockname", {}, errno};
    if (e.error_number != EBADF) ::close(fd);  // EBADF: nothing of ours to close
    return std::unexpected(e);
  }
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    ::close(fd);
    return std::unexpected(base::FileError{"getsockname", {}, EAFNOSUPPORT});
  }
  std::uint16_t port = 0;
  bool loopback = false;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);  // ::1 only; mapped addresses are refused
    port = ntohs(in6->sin6_port);
  }
  std::string address = address_text(ss);
  if (!loopback) {
    ::close(fd);
    return std::unexpected(base::FileError{
        "adopt", {}, EINVAL, 0, "inherited listener is not bound to loopback (got " + address + ")"});
  }
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return Listener(fd, port, std::move(address));
}

}  // namespace ow::httpd
