#include "cli/tui/surface/duration_text.hpp"

#include <cstdio>

namespace ow::cli::tui {

std::string format_duration_seconds(std::uint64_t seconds, std::uint32_t nanoseconds) {
  const double value = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1'000'000'000.0;
  // printf rounds the exact binary value to nearest, ties to even.
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.2fs", value);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("0.00s");
}

}  // namespace ow::cli::tui
