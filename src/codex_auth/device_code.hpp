// The Codex account server as the refresh uses it: the service (issuer, client id, namespaced
// claim URL, HTTP client), its error type, the JWT readers and the refresh-token grant. The
// device and browser logins build on the same pieces.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "codex_auth/token_store.hpp"
#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::codex_auth {

inline constexpr std::string_view kRefreshEndpointLabel = "token refresh endpoint";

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
  struct AccountChanged {
    std::string previous;
    std::string current;
  };
  std::variant<Transport, Url, Http, InvalidJson, Failed, AccountChanged> v;

  // As the Kimi Code service's, plus "codex account changed from \"a\" to \"b\"".
  std::string display() const;
};

// The refresh answer; unknown members are ignored.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<base::Timestamp> expires_at;
  std::optional<base::Timestamp> refresh_token_expires_at;
  std::optional<std::string> id_token;
};
OW_RL_DECLARE(TokenResponse);

struct IdTokenClaims {
  std::optional<std::string> account_id;
  std::optional<std::string> plan_type;
  std::optional<base::Timestamp> expires_at;
  bool is_fedramp_account = false;
  friend bool operator==(const IdTokenClaims&, const IdTokenClaims&) = default;
};

// The issuer (absent: stored tokens only), the client identifier and namespaced claim URL
// settings, and the client every request goes through.
struct DeviceAuthService {
  std::optional<std::string> issuer_url;
  std::string client_id;
  std::string claim_url;
  httpc::Client client;
};

// `exp` of the JWT's second segment (base64url without padding): a signed 64-bit integer of
// seconds. Any failure gives nothing.
std::optional<base::Timestamp> parse_jwt_exp(std::string_view token);
// The account id, plan type, FedRAMP flag (top level, else the auth claim under `claim_url`)
// and expiry of an ID token; nothing when it cannot be read.
std::optional<IdTokenClaims> parse_id_token_claims(std::string_view token, std::string_view claim_url);



// The refreshed record from the stored one and the answer; `AccountChanged` when the ID token
// names another account (or none, while the record has one).
std::expected<CodexTokenRecord, DeviceAuthError> refreshed_record(const CodexTokenRecord& stored, const TokenResponse& answer,
                                                                  std::string_view claim_url, base::Timestamp now);
std::expected<TokenResponse, DeviceAuthError> parse_token_response(std::string_view endpoint, std::string_view body);

// POST "/oauth/token" on the issuer, JSON grant_type, client_id, refresh_token in that order,
// 30 s for the whole exchange.
rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> refresh(DeviceAuthService service, CodexTokenRecord stored,
                                                                   base::Timestamp now);

}  // namespace ow::codex_auth
