// The bearer layer: the one gate in front of every route of the daemon. A request passes only
// with exactly one `Authorization: Bearer <token>` whose decoded bytes equal the credential's,
// compared in constant time; everything else is answered 401 from the headers alone, without
// reading the body, reaching a route or logging anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "httpd/server.hpp"

namespace ow::daemon::auth {

// The credential's token, decoded; null when none is configured (every request is refused).
using ExpectedToken = std::shared_ptr<const std::vector<std::uint8_t>>;

// Why the request is refused, or nothing when it may pass.
std::optional<std::string_view> refusal_reason(const ExpectedToken& expected, const httpd::Request& request);
// 401 with {"code":"unauthorized","message":<reason>} as application/json, no other header.
httpd::Response unauthorized(std::string_view reason);
rt::Task<httpd::Response> require_bearer(const ExpectedToken& expected, httpd::Request& request,
                                         const httpd::Next& next);
// The layer to install outermost on the server.
httpd::Layer bearer_layer(ExpectedToken expected);

}  // namespace ow::daemon::auth
