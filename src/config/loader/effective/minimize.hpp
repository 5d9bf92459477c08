// The smallest authored configuration that expands to the same effective configuration, for
// the configuration editor's saves: values that only repeat the provider catalog or a model's
// parent are left out, and model entries left saying nothing are dropped.
#pragma once

#include <expected>
#include <string>

#include "config/authored_config.hpp"
#include "config/error.hpp"

namespace ow::config {

AuthoredConfig minimize_authored_config(const AuthoredConfig& config);
// The minimal form as YAML text; "{}" and a line break when it says nothing. Fails only when a
// value cannot be written (Parse without a path).
std::expected<std::string, Error> authored_config_to_minimal_yaml(const AuthoredConfig& config);

}  // namespace ow::config
