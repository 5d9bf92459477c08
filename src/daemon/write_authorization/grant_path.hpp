// The rule path of a session write grant for an approved path: the path itself for sensitive
// file names and places, else its directory and everything beneath it.
#pragma once

#include <string>
#include <string_view>

#include "config/loader/environment.hpp"

namespace ow::daemon::write_authorization {

std::string sensitive_path_globs(std::string_view path, const config::Environment& env);

}  // namespace ow::daemon::write_authorization
