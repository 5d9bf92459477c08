// Test helper: the prompt route's fixture, a PromptRouteSession (prompt_session_testing.hpp)
// for TEST_F. Test code only.
#pragma once

#include <gtest/gtest.h>

#include "daemon/routes/testing/prompt_session_testing.hpp"

namespace ow::daemon::routes::testing {

class PromptRouteFixture : public ::testing::Test, public PromptRouteSession {
 protected:
  explicit PromptRouteFixture(bool vision = true) : PromptRouteSession(vision) {}
};

}  // namespace ow::daemon::routes::testing
