// The work behind web_fetch: the URL policy, a small document cache, one GET through the
// web_fetch client (redirects answered, never followed), the media decision, normalisation to
// text or markdown, and paging by characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/url/url.hpp>

#include "config/effective_config.hpp"
#include "core/error/tool_error.hpp"
#include "httpc/client.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::web {

inline constexpr std::size_t kMaxBodyBytes = 5'242'880;
inline constexpr std::size_t kMaxTextBytes = 1'048'576;
inline constexpr std::size_t kSniffChars = 64;
inline constexpr std::size_t kCacheCapacity = 5;

enum class WebFetchFormat { markdown, text };
std::string_view label(WebFetchFormat format);

enum class MediaDecision { Html, Text, Sniff, Unsupported };

struct WebFetchRequest {
  std::string url;
  std::uint64_t offset = 0;
  std::uint64_t length = 12000;
  std::optional<std::string> extract;
  bool no_cache = false;
};

struct FetchedDocument {
  std::string url;
  std::string final_url;
  std::string text;
  std::optional<std::string> content_type;
  WebFetchFormat format = WebFetchFormat::text;
  bool source_truncated = false;
};

struct WebFetchReadResponse {
  std::string url, final_url;
  std::optional<std::string> content_type;
  WebFetchFormat format = WebFetchFormat::text;
  std::uint64_t offset = 0, length = 0, total_length = 0;
  bool truncated = false, cached = false, source_truncated = false;
  std::string content;
};
struct WebFetchExtractResponse {
  std::string url, final_url;
  std::optional<std::string> content_type;
  WebFetchFormat format = WebFetchFormat::text;
  bool cached = false, source_truncated = false;
  std::string extracted;
};
struct WebFetchRedirectResponse {
  std::string url;
  int status = 0;
  std::string location;
};
using WebFetchToolResponse = std::variant<WebFetchReadResponse, WebFetchExtractResponse, WebFetchRedirectResponse>;

// The answer as the model reads it: indented JSON in each shape's key order.
std::string response_json(const WebFetchToolResponse& response);

// ---- URL policy ----
std::expected<void, core::ToolError> validate_url_policy(const boost::urls::url& url, bool disallow_http);
// Parsed and normalised (scheme and host lower-cased, default port dropped, empty path "/").
std::expected<boost::urls::url, core::ToolError> parse_url(std::string_view text, bool disallow_http);

// ---- Media and text ----
MediaDecision media_decision(const std::optional<std::string>& content_type);
MediaDecision sniff_text(std::string_view body);
std::expected<std::pair<std::string, WebFetchFormat>, core::ToolError> normalize_body(std::string_view body,
                                                                                     MediaDecision decision);
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
struct CharSlice {
  std::string content;
  std::uint64_t total_length = 0;
  std::uint64_t length = 0;   // characters in content
  bool truncated = false;
};
CharSlice slice_chars(std::string_view text, std::uint64_t offset, std::uint64_t length);

// ---- Cache: least recently used, five documents, one mutex never held across an await ----
class WebFetchCache {
 public:
  explicit WebFetchCache(std::size_t capacity = kCacheCapacity) : capacity_(capacity) {}
  std::optional<FetchedDocument> get(const std::string& key);
  void put(const std::string& key, FetchedDocument document);
  std::size_t size() const;

 private:
  using Entry = std::pair<std::string, FetchedDocument>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<Entry> order_;   // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};
std::shared_ptr<WebFetchCache> new_web_fetch_cache();

// The hot-swappable web_fetch client and the text of why it could not be built.
struct WebFetchClientSlot {
  std::optional<httpc::Client> client;
  std::optional<std::string> construction_failure;
};
using SharedClientSlot = std::shared_ptr<rt::Snapshot<WebFetchClientSlot>>;

struct ExtractionServices;

class WebFetchRuntime {
 public:
  using ConfigSource = std::function<std::shared_ptr<const config::Config>()>;
  // Without extraction services an `extract` request finds no "mini" model.
  WebFetchRuntime(ConfigSource config, SharedClientSlot client, std::shared_ptr<WebFetchCache> cache,
                  std::shared_ptr<const ExtractionServices> extraction = nullptr);

  rt::Task<std::expected<WebFetchToolResponse, core::ToolError>> extract(WebFetchRequest request) const;
  core::ToolError unavailable_client_error() const;

 private:
  ConfigSource config_;
  SharedClientSlot client_;
  std::shared_ptr<WebFetchCache> cache_;
  std::shared_ptr<const ExtractionServices> extraction_;
};

// A URL for a log line: user name and password left out.
std::string loggable_url(std::string_view url);

}  // namespace ow::daemon::web
