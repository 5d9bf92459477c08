// The Codex account login in a web browser: the authorization-code grant with PKCE (S256),
// the browser's redirect taken on a loopback listener for the length of one login, or the
// final redirected URL pasted into the terminal, and the code exchanged for a token record.
// Verifier and state are made anew for every login and kept only in memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codex_auth/device_code.hpp"
#include "codex_auth/token_store.hpp"
#include "rt/task.hpp"

namespace ow::codex_auth {

inline constexpr std::array<std::uint16_t, 2> kCallbackPorts{1455, 1457};
inline constexpr std::string_view kCallbackPath = "/auth/callback";
inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::chrono::seconds kCallbackHeadTimeout{5};
inline constexpr std::string_view kLoginCompleteText = "Codex login complete. You can now return to Ostrawind.";

struct PkcePair {
  std::string verifier;    // 86 characters: 64 random bytes, base64url without padding
  std::string challenge;   // 43 characters: base64url of the verifier's SHA-256
};
PkcePair generate_pkce();
// 43 characters: 32 random bytes, base64url without padding.
std::string generate_state();

struct BrowserLoginParams {
  std::string redirect_uri;
  std::string state;
  PkcePair pkce;
};

// "/oauth/authorize" on the issuer with the ten query pairs of the login, form-encoded.
std::expected<std::string, DeviceAuthError> build_authorization_url(std::string_view issuer_url, std::string_view client_id,
                                                                    const BrowserLoginParams& params);

struct RequestLine {
  std::string method;
  std::string target;
};
// The method and target of a request head's first line; each empty when missing.
RequestLine parse_request_line(std::string_view head);
// The callback URL of a GET for exactly "/auth/callback" (relative, or absolute http on
// localhost or 127.0.0.1 without user info); the error says why not, and is never shown.
std::expected<std::string, std::string> parse_callback_target_if_exact_path(std::string_view method, std::string_view target);
// The authorization code of a callback URL whose state is `expected_state`; the last of a
// repeated parameter counts.
std::expected<std::string, DeviceAuthError> extract_callback_params(std::string_view callback_url,
                                                                    std::string_view expected_state);

// "http://localhost:{port}/auth/callback" for the first port, when no listener could bind.
std::string paste_only_redirect_uri();

// An owned listening socket on 127.0.0.1 and the redirect URI naming its port.
class LoginCallback {
 public:
  LoginCallback(int fd, std::string redirect_uri) : fd_(fd), redirect_uri_(std::move(redirect_uri)) {}
  LoginCallback(LoginCallback&& other) noexcept : fd_(other.release()), redirect_uri_(std::move(other.redirect_uri_)) {}
  LoginCallback& operator=(LoginCallback&& other) noexcept;
  ~LoginCallback();
  const std::string& redirect_uri() const { return redirect_uri_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string redirect_uri_;
};

// The first of `ports` that binds; nothing when none does (the bind errors are not shown).
std::optional<LoginCallback> bind_login_callback(std::span<const std::uint16_t> ports = kCallbackPorts);

// The whole answer to the browser: status, reason, plain text, Connection: close.
std::string callback_response(int status, std::string_view body);

// Answers browser requests one connection at a time until one completes or fails the login;
// requests that are not the callback get 400 and the serving goes on. No overall time limit:
// the owner drops the task to stop it.
rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> serve_login_callback(
    LoginCallback callback, DeviceAuthService service, BrowserLoginParams params,
    std::chrono::milliseconds head_timeout = kCallbackHeadTimeout);

// POST "/oauth/token": grant_type, client_id, code, redirect_uri, code_verifier in that order.
rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> exchange_authorization_code(DeviceAuthService service,
                                                                                      std::string code,
                                                                                      BrowserLoginParams params);
// A pasted redirected URL: normalised, its state checked, its code exchanged.
rt::Task<std::expected<CodexTokenRecord, DeviceAuthError>> complete_pasted_redirect(std::string pasted,
                                                                                   DeviceAuthService service,
                                                                                   BrowserLoginParams params);

}  // namespace ow::codex_auth
