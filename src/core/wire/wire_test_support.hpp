// Helpers shared by the wire body tests: a read-then-write round trip that reports the
// reader's error text, and schema lookups in the API description document.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core::wire_test {

using RoundTrip = std::function<std::string(std::string_view)>;

// A well-formed ClientOperationContextV1 object.
inline const std::string kOperationContext = R"({"daemon_epoch":")" + std::string(21, 'A') + R"(Q","window":"e30.)" +
                                             std::string(43, 'A') +
                                             R"(","operation":"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"})";

// Reads `in` as T and writes it back compactly, or gives "error: <reader text>".
template <class T>
RoundTrip rt() {
  return [](std::string_view in) -> std::string {
    auto v = rl::try_from_json<T>(in);
    if (!v) return "error: " + v.error().message;
    return rl::to_json(*v);
  };
}

struct Row {
  std::string name;
  RoundTrip read_write;
  std::string in, out;
};

// The compact text of T's component schema in a document registering T.
template <class T>
std::string openapi_of(std::string_view name = {}) {
  const rl::TypeOps* roots[] = {&rl::ops_of<T>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  std::string key(name.empty() ? rl::ops_of<T>().schema_name() : name);
  if (!schemas.contains(key)) return "<no schema " + key + ">";
  return rl::schema_text(schemas.at(key), false);
}

// Names of the components a document registering T holds, sorted.
template <class T>
std::string openapi_names() {
  const rl::TypeOps* roots[] = {&rl::ops_of<T>()};
  auto doc = rl::openapi_components(roots);
  std::string out;
  for (const auto& kv : doc.at("schemas").as_object()) {
    if (!out.empty()) out += ",";
    out += kv.key();
  }
  return out;
}

template <class T>
std::string json_schema_of(rl::Contract c = rl::Contract::read) {
  rl::SchemaGen g(rl::Dialect::json_schema, c);
  return rl::schema_text(rl::ops_of<T>().schema(g), false);
}

}  // namespace ow::core::wire_test
