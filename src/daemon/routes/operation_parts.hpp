// Pieces the route descriptions share: a response entry with a JSON body of a named type or an
// array of it, and a query parameter.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>

namespace ow::rl {
class TypeOps;
}

namespace ow::daemon::routes {

struct OperationDescription;

// {"description": ..., "content": {"application/json": {"schema": {"$ref": ...}}}}, the type
// added to the operation's schemas.
boost::json::object json_response(OperationDescription& operation, std::string_view description,
                                  const rl::TypeOps& type);
// Adds the answer `status` whose "application/json" body is an array of the named type `item`.
void add_json_array_response(OperationDescription& operation, std::string_view status, std::string_view description,
                             const rl::TypeOps& item);
// An optional string parameter of the query.
boost::json::object optional_query_text(std::string_view name, std::string_view description);

}  // namespace ow::daemon::routes
