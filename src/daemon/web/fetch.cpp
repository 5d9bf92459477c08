#include "daemon/web/fetch.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/json_schema/json_text.hpp"
#include "base/line_ends.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "daemon/web/extraction.hpp"
#include "daemon/web/markdown.hpp"

namespace ow::daemon::web {
namespace {

using core::ToolError;

constexpr std::string_view kNotTextLike = "web_fetch only supports text-like content";

// A header value that reads as text: visible ASCII, spaces and tabs.
bool is_header_text(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

void normalize_in_place(boost::urls::url& u) {
  u.normalize();
  const std::string scheme = base::ascii_lowercase(u.scheme());
  if (u.has_port() && ((scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443")))
    u.remove_port();
  if (u.has_port() && u.port().empty()) u.remove_port();
  if (u.host_type() == boost::urls::host_type::name) u.set_encoded_host(base::ascii_lowercase(u.encoded_host()));
  if ((scheme == "http" || scheme == "https") && u.has_authority() && u.encoded_path().empty()) {
    // An empty path is "/". Written out whole: Boost 1.81's path setter writes "/./" here.
    std::string text = scheme + "://" + std::string(u.encoded_authority()) + "/";
    if (u.has_query()) text.append("?").append(u.encoded_query());
    if (u.has_fragment()) text.append("#").append(u.encoded_fragment());
    if (auto reparsed = boost::urls::parse_uri(text)) u = boost::urls::url(*reparsed);
  }
}

}  // namespace

std::string_view label(WebFetchFormat format) { return format == WebFetchFormat::markdown ? "markdown" : "text"; }

std::string response_json(const WebFetchToolResponse& response) {
  boost::json::object o;
  if (const auto* r = std::get_if<WebFetchReadResponse>(&response)) {
    o["url"] = r->url;
    o["final_url"] = r->final_url;
    if (r->content_type) o["content_type"] = *r->content_type;
    o["format"] = label(r->format);
    o["offset"] = r->offset;
    o["length"] = r->length;
    o["total_length"] = r->total_length;
    o["truncated"] = r->truncated;
    o["cached"] = r->cached;
    o["source_truncated"] = r->source_truncated;
    o["content"] = r->content;
  } else if (const auto* e = std::get_if<WebFetchExtractResponse>(&response)) {
    o["url"] = e->url;
    o["final_url"] = e->final_url;
    if (e->content_type) o["content_type"] = *e->content_type;
    o["format"] = label(e->format);
    o["cached"] = e->cached;
    o["source_truncated"] = e->source_truncated;
    o["extracted"] = e->extracted;
  } else {
    const auto& d = std::get<WebFetchRedirectResponse>(response);
    o["url"] = d.url;
    o["status"] = d.status;
    o["location"] = d.location;
  }
  return json_schema::to_pretty_json(o);
}

std::expected<void, ToolError> validate_url_policy(const boost::urls::url& url, bool disallow_http) {
  const std::string scheme = base::ascii_lowercase(url.scheme());
  const bool has_host = url.has_authority() && !url.encoded_host().empty();
  if (scheme == "https") {
    if (!has_host) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    return {};
  }
  if (scheme != "http") return std::unexpected(ToolError{ToolError::InvalidInput{}});
  if (!disallow_http) {
    if (!has_host) return std::unexpected(ToolError{ToolError::InvalidInput{}});
    return {};
  }
  if (!has_host) return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      if (url.host_ipv4_address().to_bytes()[0] == 127) return {};
      break;
    case boost::urls::host_type::ipv6:
      if (url.host_ipv6_address() == boost::urls::ipv6_address::loopback()) return {};
      break;
    case boost::urls::host_type::name:
      if (base::ascii_lowercase(url.encoded_host()) == "localhost") return {};
      break;
    default: break;
  }
  return std::unexpected(ToolError{ToolError::PermissionDenied{}});
}

std::expected<boost::urls::url, ToolError> parse_url(std::string_view text, bool disallow_http) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(ToolError{ToolError::InvalidInput{}});
  boost::urls::url u(*parsed);
  normalize_in_place(u);
  OW_TRY(validate_url_policy(u, disallow_http));
  return u;
}

MediaDecision media_decision(const std::optional<std::string>& content_type) {
  if (!content_type) return MediaDecision::Sniff;
  std::string_view head = *content_type;
  head = head.substr(0, head.find(';'));
  const std::string t = base::ascii_lowercase(base::trim_ascii(head, base::kLineSpace));
  if (t.empty()) return MediaDecision::Sniff;
  if (t == "text/html" || t == "application/xhtml+xml") return MediaDecision::Html;
  if (t == "application/octet-stream") return MediaDecision::Sniff;
  if (t.starts_with("text/")) return MediaDecision::Text;
  if (t.starts_with("image/") || t.starts_with("audio/") || t.starts_with("video/")) return MediaDecision::Unsupported;
  static constexpr std::string_view kBinary[] = {
      "application/pdf",     "application/wasm",    "application/zip",
      "application/gzip",    "application/x-gzip",  "application/x-tar",
      "application/x-7z-compressed", "application/x-rar-compressed"};
  if (std::ranges::find(kBinary, t) != std::end(kBinary)) return MediaDecision::Unsupported;
  static constexpr std::string_view kText[] = {
      "application/json",       "application/xml",        "application/yaml",    "application/x-yaml",
      "application/toml",       "application/javascript", "application/x-javascript",
      "application/typescript", "application/graphql",    "application/ld+json", "application/rss+xml",
      "application/atom+xml"};
  if (std::ranges::find(kText, t) != std::end(kText)) return MediaDecision::Text;
  if (t.ends_with("+json") || t.ends_with("+xml")) return MediaDecision::Text;
  return MediaDecision::Unsupported;
}

MediaDecision sniff_text(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return MediaDecision::Unsupported;
  if (!base::is_valid_utf8(body)) return MediaDecision::Unsupported;
  std::size_t i = 0;
  while (i < body.size()) {
    const auto [c, len] = base::decode_utf8_at(body, i);
    if (!base::is_unicode_whitespace(c)) break;
    i += len;
  }
  std::size_t end = i;
  for (std::size_t n = 0; n < kSniffChars && end < body.size(); ++n) end += base::decode_utf8_at(body, end).second;
  const std::string head = base::ascii_lowercase(body.substr(i, end - i));
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return MediaDecision::Html;
  return MediaDecision::Text;
}

std::expected<std::pair<std::string, WebFetchFormat>, ToolError> normalize_body(std::string_view body,
                                                                               MediaDecision decision) {
  if (body.find('\0') != std::string_view::npos || !base::is_valid_utf8(body) ||
      (decision != MediaDecision::Html && decision != MediaDecision::Text))
    return std::unexpected(ToolError{ToolError::Unavailable{std::string(kNotTextLike)}});
  std::string text = base::fold_line_ends(body);
  if (decision == MediaDecision::Text) return std::pair{std::move(text), WebFetchFormat::text};
  return std::pair{base::fold_line_ends(html_to_markdown(text)), WebFetchFormat::markdown};
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
  return base::floor_char_boundary(text, std::min(index, text.size()));
}

CharSlice slice_chars(std::string_view text, std::uint64_t offset, std::uint64_t length) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t begin = npos, end = npos;
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < text.size(); i += base::decode_utf8_at(text, i).second, ++position) {
    if (position == offset) begin = i;
    if (begin != npos && end == npos && position - offset == length) end = i;
  }
  CharSlice out;
  out.total_length = position;
  std::uint64_t taken = 0;
  if (begin != npos) {
    out.content.assign(text.substr(begin, (end == npos ? text.size() : end) - begin));
    taken = end == npos ? position - offset : length;
  }
  const std::uint64_t reached = offset + taken < offset ? UINT64_MAX : offset + taken;
  out.truncated = reached < out.total_length;
  out.length = taken;
  return out;
}

std::optional<FetchedDocument> WebFetchCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void WebFetchCache::put(const std::string& key, FetchedDocument document) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(document);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(key, std::move(document));
  index_[key] = order_.begin();
  while (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t WebFetchCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::shared_ptr<WebFetchCache> new_web_fetch_cache() { return std::make_shared<WebFetchCache>(kCacheCapacity); }

WebFetchRuntime::WebFetchRuntime(ConfigSource config, SharedClientSlot client, std::shared_ptr<WebFetchCache> cache,
                                 std::shared_ptr<const ExtractionServices> extraction)
    : config_(std::move(config)), client_(std::move(client)), cache_(std::move(cache)), extraction_(std::move(extraction)) {}

core::ToolError WebFetchRuntime::unavailable_client_error() const {
  const auto slot = client_->load();
  const std::string detail = slot->construction_failure.value_or("no construction failure detail was retained");
  return ToolError{ToolError::Unavailable{"web_fetch is unavailable because its HTTP client could not be constructed: " + detail}};
}

rt::Task<std::expected<WebFetchToolResponse, ToolError>> WebFetchRuntime::extract(WebFetchRequest request) const {
  const std::shared_ptr<const config::Config> cfg = config_ ? config_() : nullptr;
  const bool disallow_http = cfg && cfg->daemon && cfg->daemon->web && cfg->daemon->web->web_fetch_disallow_http;
  auto url = parse_url(request.url, disallow_http);
  if (!url) co_return std::unexpected(url.error());
  const std::string key(url->buffer());

  std::optional<FetchedDocument> document;
  bool cached = false;
  if (!request.no_cache) {
    document = cache_->get(key);
    cached = document.has_value();
  }
  if (!document) {
    OW_CO_TRY(std::ignore, validate_url_policy(*url, disallow_http));
    const auto slot = client_->load();
    if (!slot->client) co_return std::unexpected(unavailable_client_error());
    httpc::Request get;
    get.url = key;
    auto sent = co_await slot->client->send(std::move(get));
    if (!sent) co_return std::unexpected(ToolError{ToolError::NetworkError{sent.error().display()}});
    httpc::Response& response = *sent;
    if (response.status >= 300 && response.status <= 399) {
      const auto location = response.header("Location");
      if (!location)
        co_return std::unexpected(ToolError{ToolError::Unavailable{
            "redirect response (status " + std::to_string(response.status) + ") did not include Location header"}});
      if (!is_header_text(*location))
        co_return std::unexpected(ToolError{ToolError::Unavailable{"redirect Location header was not valid text"}});
      auto reference = boost::urls::parse_uri_reference(base::trim_ascii(*location, base::kLineSpace));
      boost::urls::url resolved;
      if (!reference || boost::urls::resolve(*url, *reference, resolved).has_error())
        co_return std::unexpected(ToolError{ToolError::Unavailable{"redirect Location header was not a valid URL"}});
      normalize_in_place(resolved);
      co_return WebFetchRedirectResponse{key, response.status, std::string(resolved.buffer())};
    }
    if (response.status < 200 || response.status > 299)
      co_return std::unexpected(ToolError{ToolError::HttpStatus{static_cast<std::uint16_t>(response.status)}});
    std::optional<std::string> content_type;
    if (const auto ct = response.header("Content-Type"); ct && is_header_text(*ct)) content_type = std::string(*ct);

    std::string body;
    for (;;) {
      auto chunk = co_await response.body.next();
      if (!chunk) co_return std::unexpected(ToolError{ToolError::NetworkError{chunk.error().display()}});
      if (!*chunk) break;
      const std::size_t room = kMaxBodyBytes - body.size();
      if ((*chunk)->size() >= room) {
        body.append(**chunk, 0, room);
        break;
      }
      body.append(**chunk);
    }

    MediaDecision decision = media_decision(content_type);
    if (decision == MediaDecision::Sniff) decision = sniff_text(body);
    if (decision == MediaDecision::Unsupported)
      co_return std::unexpected(ToolError{ToolError::Unavailable{std::string(kNotTextLike)}});
    OW_CO_TRY(auto normalized, normalize_body(body, decision));
    auto& [text, format] = normalized;
    const bool source_truncated = text.size() > kMaxTextBytes;
    if (source_truncated) text.resize(floor_char_boundary(text, kMaxTextBytes));
    document = FetchedDocument{key, key, std::move(text), std::move(content_type), format, source_truncated};
    cache_->put(key, *document);
  }

  if (request.extract) {
    OW_CO_TRY(auto extracted, co_await run_extraction(extraction_, cfg, std::move(*document), cached, std::move(*request.extract)));
    co_return std::move(extracted);
  }
  CharSlice slice = slice_chars(document->text, request.offset, request.length);
  WebFetchReadResponse read;
  read.url = document->url;
  read.final_url = document->final_url;
  read.content_type = document->content_type;
  read.format = document->format;
  read.offset = request.offset;
  read.length = slice.length;
  read.total_length = slice.total_length;
  read.truncated = slice.truncated;
  read.cached = cached;
  read.source_truncated = document->source_truncated;
  read.content = std::move(slice.content);
  co_return read;
}

std::string loggable_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return "<unparsable URL>";
  boost::urls::url u(*parsed);
  if (u.has_userinfo()) u.remove_userinfo();
  return std::string(u.buffer());
}

}  // namespace ow::daemon::web
