#include "daemon/startup/listener.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace ow::daemon {

std::optional<std::uint16_t> socket_address_port(std::string_view text) {
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned char address[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), address) != 1) return std::nullopt;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return value;
}

std::expected<httpd::Listener, DaemonStartupError> build_listener(const DaemonArgs& args) {
  using E = DaemonStartupError;
  if (!args.listener_fd) {
    auto bound = httpd::Listener::bind_loopback(socket_address_port(args.listen).value_or(0));
    if (!bound) return std::unexpected(E{E::Port{std::move(bound.error())}});
    return std::move(*bound);
  }
  auto adopted = httpd::Listener::adopt(*args.listener_fd);
  if (!adopted) return std::unexpected(E{E::InvalidListenerFd{std::move(adopted.error())}});
  return std::move(*adopted);
}

}  // namespace ow::daemon
