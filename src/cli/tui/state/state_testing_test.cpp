// Shared by the state's tests: the dump comparison used for "nothing changed".
#include <sstream>
#include <vector>

#include "cli/tui/state/state_testing.hpp"

namespace ow::cli::tui::testing {

std::string dump_difference(const std::string& before, const std::string& after) {
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const auto a = lines(before);
  const auto b = lines(after);
  std::string diff;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string& x = i < a.size() ? a[i] : std::string();
    const std::string& y = i < b.size() ? b[i] : std::string();
    if (x != y) diff += "- " + x + "\n+ " + y + "\n";
  }
  return diff;
}

}  // namespace ow::cli::tui::testing
