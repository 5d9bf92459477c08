// Shared by the prompt route's test files (prompt_route_test.cpp, prompt_turn_slot_test.cpp):
// the fixture they both name and a search of the session log's lines. Test code only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/routes/testing/prompt_route_testing.hpp"

namespace ow::daemon::routes {

// Outside an anonymous namespace: the files that use it may land in different batches.
class PromptRoute : public testing::PromptRouteFixture {};

// The index of the first line holding `needle`, or npos.
inline std::size_t line_with(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return std::string::npos;
}

}  // namespace ow::daemon::routes
