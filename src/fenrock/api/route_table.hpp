// The 26 operations of Fenrock's REST API as data, in the order the API description registers
// them: the routes module's 22, then the four fleet operations. Each names its texts,
// parameters, request body and declared responses; the document is built from this alone.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace ow::rl {
class TypeOps;
}

namespace ow::fenrock::api {

using BodyType = const rl::TypeOps& (*)();

struct Parameter {
  std::string_view name;
  std::string_view in;            // "path" or "query"
  bool required = true;
  std::string_view description;   // empty: the parameter has no description member
  std::string_view schema_json;   // the parameter's schema as literal JSON
};

struct Response {
  std::string_view status;        // "200", "201", ...
  std::string_view description;
  BodyType body = nullptr;        // null: no content
  bool array_of_body = false;     // the content is an array of `body`
};

struct Operation {
  std::string_view method;        // lower case: "get", "put", "post", "delete"
  std::string_view path;
  std::string_view operation_id;
  std::vector<std::string_view> tags;
  std::string_view summary;       // empty: no summary member
  std::string_view description;   // empty: no description member
  std::vector<Parameter> parameters;
  BodyType request_body = nullptr;
  std::vector<Response> responses;   // in ascending status order
};

// The tag of the fleet operations: the fleet routes' module below the server's root module.
inline constexpr std::string_view kFleetTag = "api::fleet";

// The routes module's operations, then the fleet ones, in registration order.
const std::vector<Operation>& route_table();
// The four fleet operations alone, with their group's tag.
std::vector<Operation> fleet_operations();

}  // namespace ow::fenrock::api
