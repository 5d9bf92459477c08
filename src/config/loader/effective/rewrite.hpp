// Renames in one authored configuration, for the configuration editor: the entry moves to its
// new key and every reference to it follows, so the configuration means the same thing. A
// failed rename leaves the configuration as it was.
#pragma once

#include <expected>
#include <string_view>

#include "config/authored_config.hpp"
#include "config/error.hpp"

namespace ow::config {

// Also rewrites legacy tier defaults, model-group leaves, `inherits` and the classifier model.
std::expected<void, Error> rewrite_authored_model_name(AuthoredConfig& config, std::string_view from, std::string_view to);
// Also moves the provider's "<from>/..." model keys and rewrites models' `provider` and legacy
// tier defaults. Model-group leaves, `inherits` and the classifier model that name those keys
// are left as they are.
std::expected<void, Error> rewrite_authored_provider_name(AuthoredConfig& config, std::string_view from,
                                                          std::string_view to);

}  // namespace ow::config
