#include "config/json_schema.hpp"

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "config/authored_config.hpp"

namespace ow::config {

namespace json = boost::json;

json::value app_config_json_schema() {
  json::value generated = rl::json_schema_document(rl::ops_of<AuthoredConfig>(), "Ostrawind app config");
  json::object& g = generated.as_object();
  json::object properties = g["properties"].as_object();
  // Read-only keys are not described.
  properties.erase("defaults");
  properties.erase("legacy_tier_roots");
  json::object out;
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["title"] = "Ostrawind app config";
  out["description"] = "The Ostrawind application configuration file.";
  out["$schema"] = g["$schema"];
  json::object defs = g["$defs"].as_object();
  defs.erase("ModelClassDefaults");
  out["$defs"] = std::move(defs);
  return out;
}

}  // namespace ow::config
