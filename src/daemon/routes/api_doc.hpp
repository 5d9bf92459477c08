// The daemon API's OpenAPI 3.1 description, assembled from the same declarations the router
// registers, so the printed document and the served routes never differ. The daemon does not
// serve it; the two plugin routes are never in it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "daemon/routes/route_table.hpp"

namespace ow::rl {
class TypeOps;
}

namespace ow::daemon::routes {

// What a route's description adds to its operation.
struct OperationDescription {
  // Members beside "tags" and "operationId": "summary", "description", "parameters",
  // "requestBody", "responses".
  boost::json::object members;
  // Named types the operation refers to; each joins the component schemas with what it refers to.
  std::vector<const rl::TypeOps*> schemas;
};

// The 401 of the bearer layer as most routes describe it.
inline constexpr std::string_view kBearerRequiredDescription =
    "Authentication required: request must include a valid `Authorization: Bearer <token>` header matching the "
    "daemon's startup credential.";

// Adds the answer `status` ("200", "401", ...) with its description and its "application/json"
// body of the named type `body`, which joins the component schemas.
void add_json_response(OperationDescription& operation, std::string_view status, std::string_view description,
                       const rl::TypeOps& body);

// The declared routes, still waiting for the state their handlers receive, and their document.
struct ApiRouter {
  std::span<const RouteDeclaration> routes;   // what the router registers, in this order
  boost::json::value document;
};

// The types the base document registers, in its order (each joins with what it refers to).
std::span<const rl::TypeOps* const> base_component_types();

// The base document: the information block, the tag, no paths, the base component schemas.
boost::json::object api_doc_openapi();

// The daemon's declared routes and their document.
ApiRouter api_router();
// The same assembly over another table (which must outlive the result).
ApiRouter api_router(std::span<const RouteDeclaration> routes);

// The complete document, the routes left out.
boost::json::value full_openapi_spec();

}  // namespace ow::daemon::routes
