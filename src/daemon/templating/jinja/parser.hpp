// Compiles a template source into its tree. Constructs outside the supported subset are
// compile errors at their line, never silently ignored.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "daemon/templating/jinja/ast.hpp"
#include "daemon/templating/jinja/lexer.hpp"

namespace ow::daemon::jinja {

std::expected<std::shared_ptr<const Template>, Error> compile(std::string_view source);

// The filters and tests the engine offers.
bool is_known_filter(std::string_view name);
bool is_known_test(std::string_view name);

}  // namespace ow::daemon::jinja
