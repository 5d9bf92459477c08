#include "codex_auth/browser_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "account_files/form_body.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "codex_auth/device_login.hpp"
#include "core/catalog/redirect_url.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::codex_auth {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBrowserLoginTarget = "ostrawind_codex_auth::browser_login";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kExchangeBodyLimit = 4u << 20;

DeviceAuthError failed(std::string message) { return DeviceAuthError{DeviceAuthError::Failed{std::move(message)}}; }

std::string random_base64url(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  base::fill_random(buffer);
  return base::base64url_encode(std::span<const std::uint8_t>(buffer));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component, "+" read as a space.
std::string query_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return base::utf8_lossy(out);
}

}  // namespace

PkcePair generate_pkce() {
  PkcePair pair;
  pair.verifier = random_base64url(64);
  const base::Sha256Digest digest = base::sha256(pair.verifier);
  pair.challenge = base::base64url_encode(std::span<const std::uint8_t>(digest));
  return pair;
}

std::string generate_state() { return random_base64url(32); }

std::expected<std::string, DeviceAuthError> build_authorization_url(std::string_view issuer_url, std::string_view client_id,
                                                                    const BrowserLoginParams& params) {
  auto endpoint = OW_TRY(issuer_endpoint(issuer_url, "/oauth/authorize"));
  const std::string query = account_files::form_body({
      {"response_type", "code"},
      {"client_id", client_id},
      {"redirect_uri", params.redirect_uri},
      {"scope", "openid profile email offline_access api.connectors.read api.connectors.invoke"},
      {"code_challenge", params.pkce.challenge},
      {"code_challenge_method", "S256"},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"state", params.state},
      {"originator", "codex_cli_rs"},
  });
  return endpoint + "?" + query;
}

RequestLine parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_space(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return RequestLine{words.size() > 0 ? std::string(words[0]) : std::string(),
                     words.size() > 1 ? std::string(words[1]) : std::string()};
}

std::expected<std::string, std::string> parse_callback_target_if_exact_path(std::string_view method, std::string_view target) {
  if (method != "GET") return std::unexpected(std::string("not a GET request"));
  std::string url;
  if (target.starts_with('/')) {
    url = "http://localhost" + std::string(target);
  } else {
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const std::string_view rest = target.substr(scheme_end + 3);
      if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
        return std::unexpected(std::string("user info in the target"));
    }
    url = std::string(target);
  }
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (!target.starts_with('/')) {
    if (parsed->scheme() != "http") return std::unexpected(std::string("not an http target"));
    if (parsed->has_userinfo()) return std::unexpected(std::string("user info in the target"));
    const std::string host(parsed->encoded_host());
    if (host != "localhost" && host != "127.0.0.1") return std::unexpected(std::string("not a loopback host"));
  }
  if (parsed->encoded_path() != kCallbackPath) return std::unexpected(std::string("not the callback path"));
  return url;
}

std::expected<std::string, DeviceAuthError> extract_callback_params(std::string_view callback_url,
                                                                    std::string_view expected_state) {
  std::string_view query;
  if (const auto mark = callback_url.find('?'); mark != std::string_view::npos) {
    query = callback_url.substr(mark + 1);
    query = query.substr(0, query.find('#'));
  }
  std::optional<std::string> code, state, error, description;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string key = query_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : query_decode(pair.substr(eq + 1));
    if (key == "code") code = std::move(value);
    else if (key == "state") state = std::move(value);
    else if (key == "error") error = std::move(value);
    else if (key == "error_description") description = std::move(value);
  }
  if (error)
    return std::unexpected(failed("authorization was rejected: " + *error + (description ? " (" + *description + ")" : "")));
  if (!code || !state) return std::unexpected(failed("login callback did not include an authorization code and state"));
  if (*state != expected_state) return std::unexpected(failed("login callback state mismatch"));
  return std::move(*code);
}

std::string paste_only_redirect_uri() { return fmt::format("http://localhost:{}{}", kCallbackPorts[0], kCallbackPath); }

LoginCallback& LoginCallback::operator=(LoginCallback&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    redirect_uri_ = std::move(other.redirect_uri_);
  }
  return *this;
}

LoginCallback::~LoginCallback() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<LoginCallback> bind_login_callback(std::span<const std::uint16_t> ports) {
  for (const std::uint16_t port : ports) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // The connections of an earlier login may still hold the port in TIME_WAIT.
    const int reuse = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t len = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      ::close(fd);
      continue;
    }
    return LoginCallback(fd, fmt::format("http://localhost:{}{}", ntohs(address.sin_port), kCallbackPath));
  }
  return std::nullopt;
}

std::string callback_response(int status, std::string_view body) {
  const std::string_view reason = status == 200 ? "OK" : status == 502 ? "Bad Gateway" : "Bad Request";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

namespace {

using Accepted = std::expected<tcp::socket, boost::system::error_code>;

rt::Task<Accepted> accept_one(std::shared_ptr<tcp::acceptor> acceptor) {
  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(socket);
}

// One request head, in chunks of up to 1024 bytes, complete at the first blank line.
rt::Task<std::expected<std::string, DeviceAuthError>> read_callback_request(std::shared_ptr<tcp::socket> socket) {
  std::string head;
  char chunk[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk, sizeof chunk), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return std::unexpected(failed("login callback request ended before headers were complete"));
    if (ec) co_return std::unexpected(failed("failed to read login callback request: " + ec.message()));
    head.append(chunk, n);
    if (head.size() > kCallbackHeadLimit) co_return std::unexpected(failed("login callback request headers exceed size limit"));
    if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      head.resize(end + 4);
      break;
    }
  }
  if (!base::is_valid_utf8(head)) co_return std::unexpected(failed("login callback request was not valid UTF-8"));
  co_return head;
}

// The answer written, the sending side shut down; failures change no outcome.
rt::Task<void> write_callback_response(std::shared_ptr<tcp::socket> socket, int status, std::string body) {
  const std::string bytes = callback_response(status, body);
  auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
}

}  // namespace

rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> serve_login_callback(LoginCallback callback,
                                                                               DeviceAuthService service,
                                                                               BrowserLoginParams params,
                                                                               std::chrono::milliseconds head_timeout) {
  using Result = std::expected<CodexTokenRecord, DeviceAuthError>;
  rt::Runtime* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("serve_login_callback must run as a task of an rt runtime");
  auto acceptor = std::make_shared<tcp::acceptor>(runtime->io_context().get_executor());
  boost::system::error_code assigned;
  acceptor->assign(tcp::v4(), callback.release(), assigned);
  if (assigned) co_return Result(std::unexpect, failed("failed to accept login callback connection: " + assigned.message()));
  for (;;) {
    auto accepting = accept_one(acceptor);
    auto accepted = co_await std::move(accepting);
    if (!accepted) co_return Result(std::unexpect, failed("failed to accept login callback connection: " + accepted.error().message()));
    auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
    // Joined: an aborted read is still cancelling its operation on the socket after the abort
    // returns, and the refusal below writes to and closes that socket.
    auto reading = rt::timeout_joined(head_timeout, read_callback_request(socket));
    auto read = co_await std::move(reading);
    if (!read) {
      auto writing = write_callback_response(socket, 400, "timed out reading login callback request");
      co_await std::move(writing);
      continue;
    }
    if (!*read) {
      auto writing = write_callback_response(socket, 400, read->error().display());
      co_await std::move(writing);
      continue;
    }
    const RequestLine line = parse_request_line(**read);
    auto url = parse_callback_target_if_exact_path(line.method, line.target);
    if (!url) {
      OW_LOG_DEBUG(kBrowserLoginTarget, "login callback request refused", {"reason", url.error()});
      auto writing = write_callback_response(socket, 400, "login callback must be a GET request to " + std::string(kCallbackPath));
      co_await std::move(writing);
      continue;
    }
    auto code = extract_callback_params(*url, params.state);
    if (!code) {
      auto writing = write_callback_response(socket, 400, code.error().display());
      co_await std::move(writing);
      co_return Result(std::unexpect, std::move(code.error()));
    }
    auto exchanging = exchange_authorization_code(service, std::move(*code), params);
    auto record = co_await std::move(exchanging);
    if (!record) {
      auto writing = write_callback_response(socket, 502, "authorization-code exchange failed: " + record.error().display());
      co_await std::move(writing);
      co_return Result(std::unexpect, std::move(record.error()));
    }
    auto writing = write_callback_response(socket, 200, std::string(kLoginCompleteText));
    co_await std::move(writing);
    co_return std::move(*record);
  }
}

rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> exchange_authorization_code(DeviceAuthService service,
                                                                                      std::string code,
                                                                                      BrowserLoginParams params) {
  using Result = std::expected<CodexTokenRecord, DeviceAuthError>;
  if (!service.issuer_url) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{"no issuer configured"}});
  OW_CO_TRY(auto endpoint, issuer_endpoint(*service.issuer_url, "/oauth/token"));
  httpc::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = account_files::form_body({{"grant_type", "authorization_code"},
                                           {"client_id", service.client_id},
                                           {"code", code},
                                           {"redirect_uri", params.redirect_uri},
                                           {"code_verifier", params.pkce.verifier}});
  auto sending = service.client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{response.error().display()}});
  auto reading = response->body.read_all(kExchangeBodyLimit);
  auto text = co_await std::move(reading);
  if (!text) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Transport{text.error().display()}});
  if (response->status < 200 || response->status > 299)
    co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Http{std::string(kExchangeEndpointLabel),
                                                                          response->status, std::move(*text)}});
  OW_CO_TRY(auto payload, parse_exchange_payload(*text));
  std::optional<base::Timestamp> expires = payload.expires_at;
  if (!expires) expires = parse_jwt_exp(payload.access_token);
  if (!expires && payload.id_token)
    if (auto claims = parse_id_token_claims(*payload.id_token, service.claim_url)) expires = claims->expires_at;
  co_return assemble_token_record(*service.issuer_url, service.client_id, std::move(payload), expires, service.claim_url,
                                  base::Timestamp::from_system(rt::current_clock().utc_now()));
}

rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> complete_pasted_redirect(std::string pasted,
                                                                                   DeviceAuthService service,
                                                                                   BrowserLoginParams params) {
  using Result = std::expected<CodexTokenRecord, DeviceAuthError>;
  auto url = core::normalize_pasted_redirect_url(pasted);
  if (!url) co_return Result(std::unexpect, DeviceAuthError{DeviceAuthError::Url{url.error().message}});
  OW_CO_TRY(auto code, extract_callback_params(url->href, params.state));
  auto exchanging = exchange_authorization_code(std::move(service), std::move(code), std::move(params));
  co_return co_await std::move(exchanging);
}

}  // namespace ow::codex_auth
