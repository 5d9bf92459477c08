#include "daemon/dispatch/broadcast_capacity.hpp"

#include <cstdlib>
#include <string>

#include "core/sync/sync_ids.hpp"

namespace ow::daemon::dispatch {

std::size_t parse_broadcast_capacity(std::optional<std::string_view> value) {
  if (!value) return kDefaultBroadcastCapacity;
  const std::optional<std::uint64_t> n = core::parse_decimal_u64(*value);
  if (!n || *n == 0 || *n > kMaxBroadcastCapacity) return kDefaultBroadcastCapacity;
  return static_cast<std::size_t>(*n);
}

std::size_t broadcast_capacity_from_env() {
  const char* raw = std::getenv(std::string(kBroadcastCapacityVariable).c_str());
  if (raw == nullptr) return parse_broadcast_capacity(std::nullopt);
  return parse_broadcast_capacity(std::string_view(raw));
}

}  // namespace ow::daemon::dispatch
