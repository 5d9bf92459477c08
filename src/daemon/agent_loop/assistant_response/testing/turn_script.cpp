#include "daemon/agent_loop/assistant_response/testing/turn_script.hpp"

#include <gtest/gtest.h>

#include "config/document/readers.hpp"

namespace ow::daemon::agent_loop::testing {

config::TestProviderConfig test_script(std::string_view yaml) {
  auto doc = config::parse_yaml(yaml);
  EXPECT_TRUE(doc) << yaml;
  auto parsed = config::read_document<config::TestProviderConfig>(doc ? *doc : config::DocumentValue());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
  return parsed ? *parsed : config::TestProviderConfig{};
}

}  // namespace ow::daemon::agent_loop::testing
