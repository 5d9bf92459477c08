#include "cli/liveness_probe.hpp"

#include <fmt/format.h>

#include "proc/start_token.hpp"

namespace ow::cli {

std::expected<bool, std::string> daemon_liveness_probe(std::uint32_t pid, std::optional<std::uint64_t> start_token) {
  auto alive = proc::is_alive_and_matches(static_cast<pid_t>(pid), start_token);
  if (!alive) return std::unexpected(fmt::format("could not verify process {} identity: {}", pid, alive.error().display()));
  return *alive;
}

}  // namespace ow::cli
