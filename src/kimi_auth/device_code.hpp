// The Kimi Code account server's token endpoint as the refresh uses it: the answer and error
// records, the service (auth host and HTTP client) and the refresh request. The device login
// itself builds on the same service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account_files/form_body.hpp"
#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "httpc/client.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/task.hpp"

namespace ow::kimi_auth {

inline constexpr std::string_view kTokenEndpointLabel = "token endpoint";
inline constexpr std::string_view kRefreshEndpointLabel = "token refresh endpoint";

// The token endpoint's answer on success; unknown members are ignored.
struct TokenEndpointResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;   // absent: default_token_type()
};
OW_RL_DECLARE(TokenEndpointResponse);

std::string_view default_token_type();

struct DeviceAuthError {
  struct Transport {
    std::string message;
  };
  struct Url {
    std::string message;
  };
  struct Http {
    std::string endpoint;
    int status = 0;
    std::string body;
  };
  // For the token endpoints `body` is only "<N bytes>": a 2xx answer there carries tokens.
  struct InvalidJson {
    std::string endpoint;
    std::string error;
    std::string body;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Transport, Url, Http, InvalidJson, Failed> v;

  // "device auth transport error: {}", "device auth url error: {}", "{} returned HTTP {}: {}"
  // (the status with its reason phrase), "{} returned a response body that was not valid JSON:
  // {}\n\nResponse body:\n{}", "device auth failed: {}"
  std::string display() const;
};

// The account server's host (absent: a service that can only read stored tokens), the client
// identifier setting and the HTTP client.
struct KimiDeviceAuthService {
  std::optional<std::string> auth_host_url;
  std::string client_id;
  httpc::Client client;
};

// The login's record: version 1, the normalised auth host as issuer, the answer's tokens.
KimiTokenRecord build_token_record(const TokenEndpointResponse& answer, std::string_view auth_host_url,
                                   std::string_view client_id, base::Timestamp now);

// The refresh's record: the stored one with the answer's tokens; a missing refresh token or scope
// keeps the stored one. Fails (as a malformed answer) when the expiry is out of range.
std::expected<KimiTokenRecord, DeviceAuthError> refreshed_record(const KimiTokenRecord& stored,
                                                                 const TokenEndpointResponse& answer, base::Timestamp now);

// A 2xx body of a token endpoint read as the answer; the error never carries the body's text.
std::expected<TokenEndpointResponse, DeviceAuthError> parse_token_answer(std::string_view endpoint, std::string_view body);

// POST "/api/oauth/token" on the service's host, form grant_type, client_id, refresh_token in
// that order, 30 s for the whole exchange. The record's own issuer is not consulted.
rt::Task<std::expected<KimiTokenRecord, DeviceAuthError>> refresh(KimiDeviceAuthService service,
                                                                  KimiTokenRecord stored, base::Timestamp now);

using account_files::form_encode;

}  // namespace ow::kimi_auth
