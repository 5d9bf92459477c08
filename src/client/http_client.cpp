// HttpClient's set-up, the request plumbing its files share, and its calls about the daemon
// itself: health and version, the attachment lease, the client context, termination, feedback.
#include "client/http_client.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "client/http_client_exchange.hpp"
#include "httpc/curl_library.hpp"

namespace ow::client {

namespace detail {

std::uint16_t status_of(const httpc::Response& response) { return static_cast<std::uint16_t>(response.status); }
bool is_success(int status) { return status >= 200 && status <= 299; }

TransportError in_context(std::string_view what, const std::string& url, const TransportError& error) {
  TransportError out = error;
  out.message = fmt::format("{} for url ({}): {}", what, url, error.source_chain());
  out.causes.clear();
  return out;
}

httpc::Request bodiless(std::string method, std::string url) {
  httpc::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

std::expected<httpc::Request, TransportError> post(const std::string& url) { return bodiless("POST", url); }
std::expected<httpc::Request, TransportError> get(const std::string& url) { return bodiless("GET", url); }

std::string segment(std::string_view text) { return "/" + percent_encode_path_segment(text); }

std::string query(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += percent_encode_path_segment(value);
  }
  return out;
}

Task<std::expected<httpc::Response, TransportError>> send(httpc::Client connection, httpc::Request request) {
  const std::string url = request.url;
  auto response = co_await connection.send(std::move(request));
  if (!response) co_return std::unexpected(in_context("error sending request", url, response.error()));
  co_return std::move(*response);
}

Task<std::string> read_error_text(httpc::Response response) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::string();
  co_return base::utf8_lossy(*body);
}

std::optional<core::ErrorBody> parse_error_body(std::string_view text) {
  auto body = rl::try_from_json<core::ErrorBody>(text);
  if (!body) return std::nullopt;
  return std::move(*body);
}

HttpError standard_case(std::uint16_t status, const core::ErrorBody& body) {
  switch (status) {
    case 400: return {HttpError::BadRequest{body.code, body.message}};
    case 403: return {HttpError::Forbidden{body.code, body.message}};
    case 404: return {HttpError::NotFound{body.code, body.message}};
    case 409: return {HttpError::Conflict{body.code, body.message}};
    case 422: return {HttpError::Unprocessable{body.code, body.message}};
    case 500: return {HttpError::InternalError{body.code, body.message}};
    case 503: return {HttpError::ServiceUnavailable{body.code, body.message}};
    default: return {HttpError::Unexpected{status, rl::to_json(body)}};   // no operation lists another
  }
}

std::optional<HttpError> recognise_none(std::uint16_t, const core::ErrorBody&) { return std::nullopt; }

Task<ClientError> status_error(httpc::Response response) {
  const std::uint16_t status = status_of(response);
  std::string text = co_await read_error_text(std::move(response));
  co_return ClientError{ClientError::Status{std::move(text), status}};
}

HttpError transport(TransportError error) { return {HttpError::Transport{std::move(error)}}; }

}  // namespace detail

using namespace detail;

namespace {

// Error-body reading: a recognised status with an ErrorBody becomes its case; anything else
// is Unexpected with the status and the text, so no body is lost.
Task<HttpError> classify_error(httpc::Response response, Recognise recognise) {
  const std::uint16_t status = status_of(response);
  std::string text = co_await read_error_text(std::move(response));
  if (auto body = parse_error_body(text)) {
    if (auto error = recognise(status, *body)) co_return std::move(*error);
  }
  co_return HttpError{HttpError::Unexpected{status, std::move(text)}};
}

// One HttpError exchange: `success` decodes its body into T (void: the body is not read),
// every other status goes through the error-body reading.
template <class T>
Task<std::expected<T, HttpError>> exchange(Endpoint endpoint, std::expected<httpc::Request, TransportError> request,
                                           int success, Recognise recognise) {
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  if (response->status != success) {
    HttpError error = co_await classify_error(std::move(*response), recognise);
    co_return std::unexpected(std::move(error));
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HttpError>();
  } else {
    auto decoded = co_await decode_body<T>(std::move(*response), std::move(url));
    if (!decoded) co_return std::unexpected(transport(std::move(decoded.error())));
    co_return std::move(*decoded);
  }
}

Task<std::expected<std::string, ClientError>> version_call(Endpoint endpoint) {
  auto request = bodiless("GET", endpoint.base_url + "/version");
  OW_CO_TRY(auto version, co_await client_exchange<core::VersionResponse>(std::move(endpoint), std::move(request)));
  co_return std::move(version.version);
}

Task<std::expected<void, ClientError>> terminate_call(Endpoint endpoint) {
  auto request = bodiless("POST", endpoint.base_url + "/terminate");
  OW_CO_TRY(std::ignore, co_await client_exchange<core::TerminateResponse>(std::move(endpoint), std::move(request)));
  co_return std::expected<void, ClientError>();
}

Task<std::expected<void, ClientError>> terminate_ignoring_body_call(Endpoint endpoint) {
  httpc::Request request = bodiless("POST", endpoint.base_url + "/terminate");
  const std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(ClientError{ClientError::Request{std::move(response.error())}});
  if (!is_success(response->status)) {
    ClientError error = co_await status_error(std::move(*response));
    co_return std::unexpected(std::move(error));
  }
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(ClientError{ClientError::Request{in_context("error reading response body", url, body.error())}});
  co_return std::expected<void, ClientError>();
}

Task<std::expected<void, HttpError>> terminate_if_unattached_call(Endpoint endpoint) {
  std::expected<httpc::Request, TransportError> request =
      bodiless("POST", endpoint.base_url + "/terminate?only_if_unattached=true");
  OW_CO_TRY(std::ignore, co_await exchange<core::TerminateResponse>(
      std::move(endpoint), std::move(request), 200, [](std::uint16_t status, const core::ErrorBody& body) {
        if (status != 409) return std::optional<HttpError>();
        if (body.code == "tui_attached") return std::optional<HttpError>(HttpError{HttpError::TuiAttached{}});
        return std::optional<HttpError>(standard_case(status, body));
      }));
  co_return std::expected<void, HttpError>();
}

Task<std::expected<TuiAttachClaimOutcome, HttpError>> claim_call(Endpoint endpoint,
                                                                 core::TuiAttachClaimRequest claim) {
  auto request = with_json("POST", endpoint.base_url + "/tui-attachment/claim", claim);
  if (!request) co_return std::unexpected(transport(std::move(request.error())));
  std::string url = request->url;
  auto response = co_await send(std::move(endpoint.connection), std::move(*request));
  if (!response) co_return std::unexpected(transport(std::move(response.error())));
  switch (response->status) {
    case 200: {
      auto claimed = co_await decode_body<core::TuiAttachClaimResponse>(std::move(*response), std::move(url));
      if (!claimed) co_return std::unexpected(transport(std::move(claimed.error())));
      co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::Claimed{std::move(*claimed)}};
    }
    case 409: {
      std::string text = co_await read_error_text(std::move(*response));
      if (auto held = rl::try_from_json<core::TuiAttachmentConflictResponse>(text))
        co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::Conflict{std::move(*held)}};
      auto body = parse_error_body(text);
      if (!body) co_return std::unexpected(HttpError{HttpError::Unexpected{409, std::move(text)}});
      if (body->code == "daemon_shutting_down") co_return TuiAttachClaimOutcome{TuiAttachClaimOutcome::DaemonShuttingDown{}};
      co_return std::unexpected(HttpError{HttpError::Conflict{body->code, body->message}});
    }
    default: {
      HttpError error = co_await classify_error(std::move(*response), [](std::uint16_t status, const core::ErrorBody& body) {
        return status == 400 ? std::optional<HttpError>(standard_case(status, body)) : std::nullopt;
      });
      co_return std::unexpected(std::move(error));
    }
  }
}

// A daemon without the feedback relay answers a bare 404.
std::optional<HttpError> daemon_log_special(std::uint16_t status, const std::string& text, const std::string&) {
  if (status != 404) return std::nullopt;
  if (auto body = parse_error_body(text)) return HttpError{HttpError::NotFound{body->code, body->message}};
  return HttpError{HttpError::NotFound{"feedback_relay_unsupported", "feedback relay is unavailable"}};
}

std::optional<HttpError> report_special(std::uint16_t status, const std::string& text, const std::string&) {
  if (status != 400 && status != 413) return std::nullopt;
  if (auto body = parse_error_body(text)) return HttpError{HttpError::BadRequest{body->code, body->message}};
  return HttpError{HttpError::Unexpected{status, text}};
}

// A header value shown as a debug string: quoted, with non-printable bytes escaped.
std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out + "\"";
}

// Visible ASCII, space and tab: what a header value can hold as text.
bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (!((byte >= 0x20 && byte < 0x7F) || byte == '\t')) return false;
  }
  return true;
}

FeedbackArtifactRetrieveError artifact_error_from(std::uint16_t status, std::string text) {
  auto parsed = rl::try_from_json<core::FeedbackArtifactError>(text);
  if (!parsed) return {FeedbackArtifactRetrieveError::Unexpected{status, std::move(text)}};
  if (const auto* known = parsed->error.known()) return {FeedbackArtifactRetrieveError::Known{*known}};
  std::string type = "unknown";
  if (const auto* raw = parsed->error.raw(); raw && raw->is_object()) {
    if (const auto* member = raw->as_object().if_contains("type"); member && member->is_string())
      type = std::string(member->as_string());
  }
  return {FeedbackArtifactRetrieveError::UnknownErrorType{std::move(type)}};
}

Task<std::expected<std::string, FeedbackArtifactRetrieveError>> artifact_call(Endpoint endpoint, httpc::Request request,
                                                                              core::FeedbackArtifactKind kind,
                                                                              ArtifactRetrievalMode mode) {
  using E = FeedbackArtifactRetrieveError;
  std::string url = request.url;
  auto response = co_await send(std::move(endpoint.connection), std::move(request));
  if (!response) co_return std::unexpected(E{E::Transport{std::move(response.error())}});
  if (response->status != 200) {
    const std::uint16_t status = status_of(*response);
    std::string text = co_await read_error_text(std::move(*response));
    co_return std::unexpected(artifact_error_from(status, std::move(text)));
  }
  auto content_type = response->header("content-type");
  if (!content_type) co_return std::unexpected(E{E::MissingContentType{}});
  if (!is_header_text(*content_type)) co_return std::unexpected(E{E::MalformedContentType{debug_quoted(*content_type)}});
  if (auto checked = core::check_feedback_content_type(kind, as_str(mode), *content_type); !checked)
    co_return std::unexpected(E{E::ContentTypeMismatch{std::move(checked.error())}});
  auto body = co_await response->body.read_all();
  if (!body) co_return std::unexpected(E{E::Transport{in_context("error reading response body", url, body.error())}});
  co_return std::move(*body);
}

}  // namespace

std::pair<httpc::ClientConfig, std::chrono::milliseconds> client_builder_with_connect_timeout(
    httpc::ClientConfig config) {
  config.connect_timeout = kConnectTimeout;
  return {std::move(config), kConnectTimeout};
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace {

// The settings every daemon client shares. The bearer token must never leave 127.0.0.1, so
// proxies from the environment (curl reads http_proxy and ALL_PROXY even for loopback
// URLs) are switched off and a redirect is an unexpected answer rather than a new request.
std::pair<httpc::ClientConfig, std::chrono::milliseconds> loopback_settings() {
  auto [config, connect_timeout] = client_builder_with_connect_timeout(httpc::ClientConfig{});
  config.proxy.mode = httpc::ProxyPolicy::Mode::none;
  config.follow_redirects = false;
  config.total_timeout = std::chrono::milliseconds{0};
  config.accept_encoding.reset();
  return {std::move(config), connect_timeout};
}

// Why `value` cannot be sent as a header value (HTAB and visible bytes, obs-text included,
// are allowed); the value itself is never quoted, since it holds the credential.
std::optional<std::string> header_value_fault(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return fmt::format("invalid HTTP header value: control byte 0x{:02X} at offset {}", byte, i);
  }
  return std::nullopt;
}

// The engine's settings are plain values; what can fail is opening libcurl, which is done here
// (once per process) so that a machine without it gets one clear error instead of a transport
// error from every call.
std::optional<std::string> build_fault() {
  const std::string& error = httpc::curl_load_error();
  if (error.empty()) return std::nullopt;
  return "failed to build HTTP client: " + error;
}

}  // namespace

HttpClient::HttpClient(std::string base_url, std::chrono::milliseconds connect_timeout, httpc::Client connection)
    : base_url_(std::move(base_url)), connect_timeout_(connect_timeout), connection_(std::move(connection)) {}

std::expected<HttpClient, std::string> HttpClient::new_(std::string base_url) {
  auto [config, connect_timeout] = loopback_settings();
  if (auto fault = build_fault()) return std::unexpected(std::move(*fault));
  return HttpClient(std::move(base_url), connect_timeout, httpc::Client(std::move(config)));
}

std::expected<HttpClient, std::string> HttpClient::with_bearer_token(std::string base_url, std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  if (auto fault = header_value_fault(value))
    return std::unexpected("failed to parse bearer token as header value: " + *fault);
  auto [config, connect_timeout] = loopback_settings();
  config.default_headers.emplace_back("Authorization", std::move(value));
  if (auto fault = build_fault()) return std::unexpected(std::move(*fault));
  return HttpClient(std::move(base_url), connect_timeout, httpc::Client(std::move(config)));
}

Task<std::expected<core::HealthResponse, ClientError>> HttpClient::health() const {
  return client_exchange<core::HealthResponse>(Endpoint{base_url_, connection_}, bodiless("GET", base_url_ + "/health"));
}

Task<std::expected<std::string, ClientError>> HttpClient::get_version() const {
  return version_call(Endpoint{base_url_, connection_});
}

Task<std::expected<core::TuiAttachmentSnapshotResponse, HttpError>> HttpClient::get_tui_attachment() const {
  return exchange<core::TuiAttachmentSnapshotResponse>(Endpoint{base_url_, connection_},
                                                       bodiless("GET", base_url_ + "/tui-attachment"), 200,
                                                       recognise_none);
}

Task<std::expected<TuiAttachClaimOutcome, HttpError>> HttpClient::claim_tui_attachment(
    core::TuiAttachClaimRequest request) const {
  return claim_call(Endpoint{base_url_, connection_}, std::move(request));
}

Task<std::expected<core::TuiAttachHeartbeatResponse, HttpError>> HttpClient::heartbeat_tui_attachment(
    core::TuiAttachHeartbeatRequest request) const {
  return exchange<core::TuiAttachHeartbeatResponse>(
      Endpoint{base_url_, connection_}, with_json("POST", base_url_ + "/tui-attachment/heartbeat", request), 200,
      [](std::uint16_t status, const core::ErrorBody& body) {
        if (status == 400 || status == 404 || status == 409) return std::optional<HttpError>(standard_case(status, body));
        return std::optional<HttpError>();
      });
}

Task<std::expected<void, HttpError>> HttpClient::release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const {
  return exchange<void>(Endpoint{base_url_, connection_},
                        bodiless("DELETE", base_url_ + "/tui-attachment/" + lease_id.to_string()), 204, recognise_none);
}

Task<std::expected<core::ClientContextResponse, HttpError>> HttpClient::set_client_context(
    core::ClientContextRequest request) const {
  return exchange<core::ClientContextResponse>(
      Endpoint{base_url_, connection_}, with_json("POST", base_url_ + "/client-context", request), 200,
      [](std::uint16_t status, const core::ErrorBody& body) {
        if (status == 400 || status == 500) return std::optional<HttpError>(standard_case(status, body));
        return std::optional<HttpError>();
      });
}

Task<std::expected<void, ClientError>> HttpClient::terminate() const {
  return terminate_call(Endpoint{base_url_, connection_});
}

Task<std::expected<void, ClientError>> HttpClient::terminate_ignoring_body() const {
  return terminate_ignoring_body_call(Endpoint{base_url_, connection_});
}

Task<std::expected<void, HttpError>> HttpClient::terminate_if_unattached() const {
  return terminate_if_unattached_call(Endpoint{base_url_, connection_});
}

std::string_view as_str(ArtifactRetrievalMode mode) {
  switch (mode) {
    case ArtifactRetrievalMode::snapshot: return "snapshot";
    case ArtifactRetrievalMode::full: return "full";
    case ArtifactRetrievalMode::zstd: return "zstd";
  }
  return "snapshot";
}

bool FeedbackArtifactRetrieveError::is_invalid_retrieval_mode() const {
  const auto* known = std::get_if<Known>(&v);
  return known && known->error.v.index() == 2;
}

std::string FeedbackArtifactRetrieveError::display() const {
  if (const auto* e = std::get_if<Transport>(&v)) return "http transport error: " + e->error.source_chain();
  if (const auto* e = std::get_if<Known>(&v)) {
    static constexpr std::string_view kWhat[] = {"missing version token", "malformed version token",
                                                 "invalid retrieval mode", "unknown artifact",
                                                 "stale snapshot",        "oversized artifact",
                                                 "retrieval failed"};
    return std::visit([&](const auto& f) { return fmt::format("{}: [{}] {}", kWhat[e->error.v.index()], f.code, f.message); },
                      e->error.v);
  }
  if (const auto* e = std::get_if<UnknownErrorType>(&v)) return "unknown artifact error type: " + e->type;
  if (std::holds_alternative<MissingContentType>(v)) return "response missing Content-Type header";
  if (const auto* e = std::get_if<MalformedContentType>(&v)) return "malformed Content-Type header value: " + e->value;
  if (const auto* e = std::get_if<ContentTypeMismatch>(&v)) return e->mismatch.display();
  const auto& e = std::get<Unexpected>(v);
  return fmt::format("unexpected response status {}: {}", e.status, e.body);
}

#define OW_ENDPOINT Endpoint{base_url_, connection_}

Task<std::expected<core::FeedbackReportResponseV1, HttpError>> HttpClient::report_feedback(
    core::FeedbackReportRequestV1 request) const {
  auto http = with_json("POST", base_url_ + "/feedback/report", request);
  if (http) http->timeout = std::chrono::milliseconds{7'000};
  return call<core::FeedbackReportResponseV1>(OW_ENDPOINT, std::move(http), 200, recognise_none, report_special);
}

Task<std::expected<core::FeedbackDaemonLogMetaV1, HttpError>> HttpClient::get_feedback_daemon_log_meta() const {
  return call<core::FeedbackDaemonLogMetaV1>(OW_ENDPOINT, get(base_url_ + "/feedback/daemon-log"), 200, recognise_none,
                                             daemon_log_special);
}

Task<std::expected<core::FeedbackArtifactManifest, ClientError>> HttpClient::get_feedback_artifact_manifest() const {
  return client_exchange<core::FeedbackArtifactManifest>(OW_ENDPOINT, bodiless("GET", base_url_ + "/feedback/artifacts"));
}

Task<std::expected<std::string, FeedbackArtifactRetrieveError>> HttpClient::get_feedback_artifact(
    std::string artifact_id, std::string version_token, core::FeedbackArtifactKind kind, ArtifactRetrievalMode mode,
    std::optional<std::string> correlation_id) const {
  auto request = bodiless("GET", base_url_ + "/feedback/artifacts" + segment(artifact_id) +
                                     query({{"version", std::move(version_token)}, {"mode", std::string(as_str(mode))}}));
  if (correlation_id) request.headers.emplace_back("x-ostrawind-correlation-id", std::move(*correlation_id));
  return artifact_call(OW_ENDPOINT, std::move(request), std::move(kind), mode);
}

#undef OW_ENDPOINT

}  // namespace ow::client
