// The JSON Schema (draft 2020-12) of the configuration document, generated from the same
// declarations the reader uses; the `print` family prints it without loading a configuration.
#pragma once

#include <boost/json/value.hpp>

namespace ow::config {

boost::json::value app_config_json_schema();

}  // namespace ow::config
