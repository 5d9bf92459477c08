// The HTTP client of the authorization manager. It keeps the last responses it received so a
// failing step can show what the authorization server answered.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpc/client.hpp"
#include "mcp/oauth/error.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

inline constexpr std::size_t kOAuthBodyLimit = 1'048'576;
inline constexpr std::size_t kResponseLogCapacity = 16;
inline constexpr std::size_t kDumpTextLimit = 16'384;
inline constexpr int kMaxOAuthRedirects = 5;

struct RecordedOAuthResponse {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;   // lower-case names, lossy UTF-8 values
  std::string body;
  std::uint16_t status = 0;
};

class ResponseLog {
 public:
  void record(RecordedOAuthResponse response);
  std::optional<RecordedOAuthResponse> last() const;
  std::vector<RecordedOAuthResponse> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<RecordedOAuthResponse> entries_;
};
using LogHandle = std::shared_ptr<ResponseLog>;

struct OAuthRequest {
  std::string method = "GET";
  std::string url;
  std::vector<httpc::Header> headers;
  std::string body;
  bool no_redirect = false;
};

struct OAuthResponse {
  int status = 0;
  int http_version = 0;
  std::vector<httpc::Header> headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
};

class RecordingOAuthHttpClient {
 public:
  static std::expected<std::shared_ptr<RecordingOAuthHttpClient>, AuthError> create();
  const LogHandle& log() const { return log_; }
  // Sends one request. Unless it asks for none, at most 5 redirects are followed, each to the
  // same scheme or from http to https.
  rt::Task<std::expected<OAuthResponse, std::string>> execute(OAuthRequest request) const;

 private:
  RecordingOAuthHttpClient();
  rt::Task<std::expected<OAuthResponse, std::string>> send_once(const OAuthRequest& request) const;
  httpc::Client client_;
  LogHandle log_;
};

std::optional<RecordedOAuthResponse> last_response(const LogHandle& log);
OAuthResponseDump build_response_dump(const RecordedOAuthResponse& response);
McpOAuthError attach_response_dump(McpOAuthError error, const LogHandle& log, std::string_view endpoint);

// The URL without embedded credentials: "https://[redacted]host/path" when it had any.
std::string userinfo_redacted_url(std::string_view url);
// The absolute URL in a comparable form (lower-case scheme and host, no default port, dot
// segments resolved, an empty http(s) path as "/"); nothing when it does not parse.
std::optional<std::string> normalized_url(std::string_view url);
// The same, with one trailing "/" of the path dropped.
std::optional<std::string> normalized_url_for_comparison(std::string_view url);
// The body XML laid out one tag or text per line.
std::string layout_xml(std::string_view body);
std::string lossy_utf8(std::string_view bytes);

}  // namespace ow::mcp::oauth
