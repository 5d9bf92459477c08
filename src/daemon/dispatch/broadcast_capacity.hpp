// The capacity of the envelope broadcast ring, which a test run may lower through the
// environment. The ring is allocated whole up front, so values that would make it empty or
// huge fall back to the default instead of being honoured.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace ow::daemon::dispatch {

inline constexpr std::size_t kDefaultBroadcastCapacity = 20000;
inline constexpr std::size_t kMaxBroadcastCapacity = 1'048'576;
inline constexpr std::string_view kBroadcastCapacityVariable = "OSTRAWIND_TEST_BROADCAST_CAPACITY";

// An unsigned decimal (an optional leading "+") from 1 to the ceiling; anything else, or
// nothing, gives the default.
std::size_t parse_broadcast_capacity(std::optional<std::string_view> value);
std::size_t broadcast_capacity_from_env();

}  // namespace ow::daemon::dispatch
