#include "mcp/oauth/local_callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/catalog/redirect_url.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/http_client.hpp"
#include "mcp/oauth/redirect.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::mcp::oauth {
namespace asio = boost::asio;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

McpOAuthLocalCallback::McpOAuthLocalCallback(McpOAuthLocalCallback&& other) noexcept
    : fd_(other.release()), redirect_uri_(std::move(other.redirect_uri_)) {}

McpOAuthLocalCallback& McpOAuthLocalCallback::operator=(McpOAuthLocalCallback&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    redirect_uri_ = std::move(other.redirect_uri_);
  }
  return *this;
}

McpOAuthLocalCallback::~McpOAuthLocalCallback() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<McpOAuthLocalCallback, McpOAuthError> bind_local_callback() {
  const auto failure = [](int err) { return std::unexpected(McpOAuthError::io(std::strerror(err))); };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  socklen_t len = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return failure(err);
  }
  return McpOAuthLocalCallback(fd, fmt::format("http://127.0.0.1:{}/callback", ntohs(address.sin_port)));
}

std::expected<std::string, McpOAuthError> callback_url_of_request(std::string_view head, std::string_view redirect_uri) {
  const auto missing = [] { return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::callback_missing_code_or_state)); };
  const std::string text = base::utf8_lossy(head);
  if (text.empty()) return missing();
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  const std::string_view method = words.size() > 0 ? words[0] : std::string_view();
  std::string_view target = words.size() > 1 ? words[1] : std::string_view();
  if (method != "GET" || !target.starts_with("/callback")) return missing();
  auto base = urls::parse_absolute_uri(urls::string_view(redirect_uri.data(), redirect_uri.size()));
  if (!base) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::url, base.error().message()));
  while (target.starts_with('/')) target.remove_prefix(1);
  auto ref = urls::parse_uri_reference(urls::string_view(target.data(), target.size()));
  if (!ref) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::url, ref.error().message()));
  urls::url resolved;
  if (auto done = urls::resolve(*base, *ref, resolved); !done)
    return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::url, done.error().message()));
  std::string url(resolved.buffer());
  auto parsed = core::parse_url(url);
  if (!parsed) return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::url, parsed.error().message));
  if (auto error = reject_oauth_error_callback(*parsed)) return std::unexpected(std::move(*error));
  return url;
}

std::string callback_response(std::uint16_t status, std::string_view body) {
  const std::string_view reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 502 ? "Bad Gateway"
                                                                                                    : "Internal Server Error";
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
                     "close\r\n\r\n{}",
                     status, reason, body.size(), body);
}

namespace {

using Accepted = std::expected<tcp::socket, McpOAuthError>;

rt::Task<Accepted> accept_one(std::shared_ptr<tcp::acceptor> acceptor) {
  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(McpOAuthError::io(ec.message()));
  co_return std::move(socket);
}

// The body by value: the coroutine starts only when awaited.
rt::Task<std::expected<void, McpOAuthError>> write_callback_response(tcp::socket& socket, std::uint16_t status,
                                                                     std::string body) {
  const std::string bytes = callback_response(status, body);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(McpOAuthError::io(ec.message()));
  boost::system::error_code shut;
  socket.shutdown(tcp::socket::shutdown_send, shut);
  if (shut) co_return std::unexpected(McpOAuthError::io(shut.message()));
  co_return std::expected<void, McpOAuthError>{};
}

}  // namespace

rt::Task<std::expected<bool, McpOAuthError>> accept_local_callback(McpOAuthLocalCallback callback, std::string server,
                                                                   config::McpServerConfig config,
                                                                   std::chrono::seconds wait) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("accept_local_callback must run as a task of an rt runtime");
  const std::string redirect_uri = callback.redirect_uri();
  auto acceptor = std::make_shared<tcp::acceptor>(runtime->io_context().get_executor());
  boost::system::error_code assigned;
  acceptor->assign(tcp::v4(), callback.release(), assigned);
  if (assigned) co_return std::unexpected(McpOAuthError::io(assigned.message()));

  auto accepting = rt::timeout(wait, accept_one(acceptor));
  auto accepted = co_await std::move(accepting);
  if (!accepted)
    co_return std::unexpected(McpOAuthError::message(fmt::format("local callback timed out after {}s", wait.count())));
  if (!*accepted) co_return std::unexpected(std::move(accepted->error()));
  tcp::socket socket = std::move(**accepted);
  acceptor->close();   // one connection only

  std::vector<char> buffer(kCallbackHeadLimit, '\0');
  std::size_t filled = 0;
  std::optional<McpOAuthError> rejected;
  while (filled < buffer.size()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) {
      rejected = McpOAuthError::io(ec.message());
      break;
    }
    filled += n;
    if (n == 0 || std::string_view(buffer.data(), filled).find("\r\n\r\n") != std::string_view::npos) break;
  }
  std::string url;
  if (!rejected) {
    auto judged = callback_url_of_request(std::string_view(buffer.data(), filled), redirect_uri);
    if (judged) url = std::move(*judged);
    else rejected = std::move(judged.error());
  }
  if (rejected) {
    auto writing = write_callback_response(socket, 400, rejected->display());
    OW_CO_TRY(std::ignore, co_await std::move(writing));
    co_return std::unexpected(std::move(*rejected));
  }
  auto completing = complete_authorization(std::move(server), std::move(config), std::move(url));
  auto completed = co_await std::move(completing);
  if (!completed) {
    auto writing = write_callback_response(socket, 502, "OAuth token exchange failed: " + completed.error().display());
    OW_CO_TRY(std::ignore, co_await std::move(writing));
    co_return std::unexpected(std::move(completed.error()));
  }
  auto writing = write_callback_response(socket, 200, std::string(kCallbackSuccessText));
  OW_CO_TRY(std::ignore, co_await std::move(writing));
  co_return *completed;
}

}  // namespace ow::mcp::oauth
