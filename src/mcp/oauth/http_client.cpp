#include "mcp/oauth/http_client.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/json_writer.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"

namespace ow::mcp::oauth {
namespace urls = boost::urls;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void redact(boost::json::value& v) {
  if (auto* obj = v.if_object()) {
    for (auto& member : *obj) {
      const std::string_view key = member.key();
      if (key == "access_token" || key == "refresh_token" || key == "client_secret") member.value() = "[redacted]";
      else redact(member.value());
    }
  } else if (auto* arr = v.if_array()) {
    for (auto& element : *arr) redact(element);
  }
}

enum class BodyKind { plain, json, xml };

BodyKind body_kind(const RecordedOAuthResponse& response) {
  const std::string* content_type = nullptr;
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-type")) {
      content_type = &value;
      break;
    }
  }
  if (!content_type) return BodyKind::plain;
  std::string_view value = *content_type;
  value = value.substr(0, value.find(';'));
  const std::string media = base::ascii_lowercase(base::trim_ascii(value));
  const auto slash = media.find('/');
  if (slash == std::string::npos) return BodyKind::plain;
  const std::string_view type = std::string_view(media).substr(0, slash);
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (subtype == "json" || subtype.ends_with("+json") || (type == "application" && subtype.find("json") != std::string_view::npos))
    return BodyKind::json;
  if (subtype == "xml" || subtype.ends_with("+xml")) return BodyKind::xml;
  return BodyKind::plain;
}

std::string render_json(std::string_view body) {
  auto tree = rl::parse_json_text(body);
  if (!tree) return lossy_utf8(body);
  boost::json::value value = rl::dom_from_node(tree->root());
  redact(value);
  std::string out;
  rl::JsonWriter writer(out, rl::JsonWriter::Style::pretty);
  rl::serialize_dom(value, writer);
  return out;
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return base::utf8_lossy(bytes); }

// ---- the log ----

void ResponseLog::record(RecordedOAuthResponse response) {
  std::lock_guard guard(mutex_);
  if (entries_.size() >= kResponseLogCapacity) entries_.pop_front();
  entries_.push_back(std::move(response));
}

std::optional<RecordedOAuthResponse> ResponseLog::last() const {
  std::lock_guard guard(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back();
}

std::vector<RecordedOAuthResponse> ResponseLog::entries() const {
  std::lock_guard guard(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::optional<RecordedOAuthResponse> last_response(const LogHandle& log) { return log ? log->last() : std::nullopt; }

std::optional<std::string_view> OAuthResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> OAuthResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// ---- the client ----

RecordingOAuthHttpClient::RecordingOAuthHttpClient()
    : client_(httpc::ClientConfig{.total_timeout = std::chrono::seconds(30), .follow_redirects = false}),
      log_(std::make_shared<ResponseLog>()) {}

std::expected<std::shared_ptr<RecordingOAuthHttpClient>, AuthError> RecordingOAuthHttpClient::create() {
  try {
    return std::shared_ptr<RecordingOAuthHttpClient>(new RecordingOAuthHttpClient());
  } catch (const std::exception& e) {
    return std::unexpected(AuthError::of(AuthError::Kind::internal, e.what()));
  }
}

rt::Task<std::expected<OAuthResponse, std::string>> RecordingOAuthHttpClient::send_once(const OAuthRequest& request) const {
  httpc::Request out;
  out.method = request.method;
  out.url = request.url;
  out.headers = request.headers;
  out.body = request.body;
  auto sending = client_.send(std::move(out));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(sent.error().display());
  RecordedOAuthResponse record;
  record.method = request.method;
  record.url = request.url;
  record.status = static_cast<std::uint16_t>(sent->status);
  OAuthResponse response;
  response.status = sent->status;
  response.http_version = sent->http_version;
  for (const auto& [name, value] : sent->headers) {
    response.headers.emplace_back(name, value);
    record.headers.emplace_back(base::ascii_lowercase(name), lossy_utf8(value));
  }
  std::string body;
  for (;;) {
    auto reading = sent->body.next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(chunk.error().display());
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kOAuthBodyLimit)
      co_return std::unexpected(fmt::format("OAuth HTTP response body exceeds {} bytes", kOAuthBodyLimit));
    body += **chunk;
  }
  record.body = body;
  response.body = std::move(body);
  log_->record(std::move(record));
  co_return response;
}

rt::Task<std::expected<OAuthResponse, std::string>> RecordingOAuthHttpClient::execute(OAuthRequest request) const {
  for (int redirects = 0;; ++redirects) {
    auto sending = send_once(request);
    auto response = co_await std::move(sending);
    if (!response || request.no_redirect) co_return response;
    const int status = response->status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = response->header("location");
    if (!redirect || !location) co_return response;
    if (redirects == kMaxOAuthRedirects) co_return std::unexpected(fmt::format("too many redirects (more than {})", kMaxOAuthRedirects));
    auto base = urls::parse_absolute_uri(request.url);
    auto ref = urls::parse_uri_reference(*location);
    if (!base || !ref) co_return std::unexpected("invalid redirect location: " + std::string(*location));
    urls::url target;
    if (auto resolved = urls::resolve(*base, *ref, target); !resolved)
      co_return std::unexpected("invalid redirect location: " + std::string(*location));
    const std::string from = base::ascii_lowercase(base->scheme());
    const std::string to = base::ascii_lowercase(target.scheme());
    if (!(from == to || (from == "http" && to == "https")))
      co_return std::unexpected(fmt::format("redirect from {} to {} refused", from, to));
    request.url = std::string(target.buffer());
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

// ---- dumps ----

std::string layout_xml(std::string_view input) {
  std::string out;
  int depth = 0;
  auto line = [&](std::string_view text) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += text;
    out += '\n';
  };
  while (!input.empty()) {
    const auto open = input.find('<');
    if (open == std::string_view::npos) {
      if (auto rest = base::trim_ascii(input); !rest.empty()) line(rest);
      break;
    }
    if (auto text = base::trim_ascii(input.substr(0, open)); !text.empty()) line(text);
    const auto close = input.find('>', open);
    if (close == std::string_view::npos) {
      if (auto rest = base::trim_ascii(input.substr(open)); !rest.empty()) line(rest);
      break;
    }
    const std::string_view tag = input.substr(open, close - open + 1);
    input.remove_prefix(close + 1);
    if (tag.starts_with("</")) {
      if (depth > 0) --depth;
      line(tag);
    } else if (tag.starts_with("<?") || tag.starts_with("<!") || tag.ends_with("/>")) {
      line(tag);
    } else {
      line(tag);
      ++depth;
    }
  }
  return out;
}

OAuthResponseDump build_response_dump(const RecordedOAuthResponse& response) {
  std::string text = fmt::format("{} {}\nHTTP {}\n", response.method, response.url, response.status);
  for (const auto& [name, value] : response.headers)
    text += fmt::format("{}: {}\n", name, iequals(name, "set-cookie") ? std::string_view("[redacted]") : std::string_view(value));
  text += '\n';
  switch (body_kind(response)) {
    case BodyKind::plain: text += lossy_utf8(response.body); break;
    case BodyKind::json: text += render_json(response.body); break;
    case BodyKind::xml: text += layout_xml(lossy_utf8(response.body)); break;
  }
  if (!text.ends_with('\n')) text += '\n';
  if (text.size() > kDumpTextLimit) {
    const std::size_t full = text.size();
    std::size_t keep = kDumpTextLimit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    text.resize(keep);
    text += fmt::format("\n[truncated: {} of {} bytes shown]", keep, full);
  }
  return OAuthResponseDump{response.method, response.url, std::move(text), response.status};
}

McpOAuthError attach_response_dump(McpOAuthError error, const LogHandle& log, std::string_view endpoint) {
  if (error.kind != McpOAuthError::Kind::auth) return error;
  auto last = last_response(log);
  if (!last || last->method != "POST") return error;
  auto a = normalized_url(last->url);
  auto b = normalized_url(endpoint);
  if (!a || !b || *a != *b) return error;
  error.kind = McpOAuthError::Kind::auth_with_response;
  error.dump = build_response_dump(*last);
  return error;
}

// ---- URLs ----

std::optional<std::string> normalized_url(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  urls::url url(*parsed);
  url.normalize();
  const std::string scheme(url.scheme());
  std::string out = scheme + ":";
  if (url.has_authority()) {
    out += "//";
    if (url.has_userinfo()) out += std::string(url.encoded_userinfo()) + "@";
    out += std::string(url.encoded_host());
    if (url.has_port()) {
      auto port = default_port(scheme);
      if (!port || url.port_number() != *port) out += ":" + std::string(url.port());
    }
  }
  std::string path(url.encoded_path());
  if ((scheme == "http" || scheme == "https") && path.empty()) path = "/";
  out += path;
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  return out;
}

std::optional<std::string> normalized_url_for_comparison(std::string_view text) {
  auto normal = normalized_url(text);
  if (!normal) return std::nullopt;
  const auto query = normal->find('?');
  std::string head = normal->substr(0, query);
  const std::string tail = query == std::string::npos ? std::string() : normal->substr(query);
  const auto authority = head.find("://");
  const auto path_start = head.find('/', authority == std::string::npos ? 0 : authority + 3);
  if (path_start != std::string::npos && head.size() > path_start + 1 && head.ends_with('/')) head.pop_back();
  return head + tail;
}

std::string userinfo_redacted_url(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::string(text);
  if (parsed->encoded_user().empty() && !parsed->has_password()) return std::string(text);
  urls::url url(*parsed);
  url.remove_userinfo();
  const std::string whole(url.buffer());
  const std::string scheme(url.scheme());
  const std::string prefix = scheme + "://";
  std::string rest = whole.starts_with(prefix) ? whole.substr(prefix.size()) : whole;
  return prefix + "[redacted]" + rest;
}

}  // namespace ow::mcp::oauth
