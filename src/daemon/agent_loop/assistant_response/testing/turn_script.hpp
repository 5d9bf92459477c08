// Test code only: a scripted test provider's script read from YAML as the configuration reads
// it. The body is in turn_script.cpp, apart from the turn fixture, so that the document
// reader's templates and the fixture's headers do not meet in one unit.
#pragma once

#include <string_view>

#include "config/test_provider.hpp"

namespace ow::daemon::agent_loop::testing {

config::TestProviderConfig test_script(std::string_view yaml);

}  // namespace ow::daemon::agent_loop::testing
