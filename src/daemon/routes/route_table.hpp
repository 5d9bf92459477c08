// The daemon's declared routes: one declaration per route, read both by the router (method,
// path, handler) and by the API description (operation id, tag, description). A route whose
// handler has not landed keeps the placeholder and answers 501 `not_implemented`.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "httpd/message.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// Every declared handler: the shared state and the request (captures in `request.params`).
using RouteHandler = httpd::Task<httpd::Response> (*)(std::shared_ptr<state::AppState> state, httpd::Request& request);

// What a route adds to its operation beside `operationId` and `tags`; defined in api_doc.hpp.
struct OperationDescription;
using DescribeOperation = void (*)(OperationDescription& operation);

// The placeholder of a route whose handler has not landed: it answers 501.
inline constexpr RouteHandler not_implemented = nullptr;

// The only tag of every declared operation.
inline constexpr std::string_view kDaemonTag = "daemon";

struct RouteDeclaration {
  std::string_view method;        // exactly one: "GET", "POST" or "DELETE"
  std::string_view path;          // template: "/job/{handle}/result"
  std::string_view operation_id;  // the handler's name
  RouteHandler handler = not_implemented;
  DescribeOperation describe = nullptr;
};

// The 67 declared routes in table order; the two plugin routes are not among them.
std::span<const RouteDeclaration> declared_routes();

// The answer of a route without its handler: 501, `ErrorBody` "not_implemented" with
// "<METHOD> <path template> is not implemented yet".
httpd::Response not_implemented_response(const RouteDeclaration& route);

}  // namespace ow::daemon::routes
