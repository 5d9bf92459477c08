#include "daemon/startup/auth.hpp"

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::auth {
namespace {

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

rt::Task<httpd::Response> ready(httpd::Response response) { co_return response; }

}  // namespace

std::optional<std::string_view> refusal_reason(const ExpectedToken& expected, const httpd::Request& request) {
  if (!expected) return "authentication not configured";
  const std::size_t count = request.header_count("authorization");
  if (count == 0) return "missing Authorization header";
  if (count > 1) return "expected exactly one Authorization header";
  const std::string_view value = *request.header("authorization");
  if (!is_visible_ascii(value)) return "authorization header is not valid ASCII";
  const std::size_t space = value.find(' ');
  const std::string_view scheme = value.substr(0, space);
  if (!equals_ignoring_ascii_case(scheme, "bearer")) return "authorization scheme must be Bearer";
  const std::string_view token = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  if (token.empty()) return "bearer token is empty";
  auto decoded = base::base64url_decode(token);
  if (!decoded) return "bearer token is not valid base64url";
  if (decoded->size() != expected->size()) return "bearer token does not match";
  if (!base::constant_time_equal(*decoded, *expected)) return "bearer token does not match";
  return std::nullopt;
}

httpd::Response unauthorized(std::string_view reason) {
  return httpd::Response::json(401, rl::to_json(core::UnauthorizedResponse::make(reason)));
}

rt::Task<httpd::Response> require_bearer(const ExpectedToken& expected, httpd::Request& request,
                                         const httpd::Next& next) {
  if (auto reason = refusal_reason(expected, request)) return ready(unauthorized(*reason));
  return next(request);
}

httpd::Layer bearer_layer(ExpectedToken expected) {
  return [expected = std::move(expected)](httpd::Request& request, const httpd::Next& next) {
    return require_bearer(expected, request, next);
  };
}

}  // namespace ow::daemon::auth
