// How long something took, as the cards show it: seconds with two decimals and "s", never
// minutes or hours.
#pragma once

#include <cstdint>
#include <string>

namespace ow::cli::tui {

// seconds + nanoseconds / 10^9 in double precision, written with exactly two decimals and "s"
// (61 s is "61.00s"); rounding is to nearest on the binary value, ties to even, so 0.125 s
// reads "0.12s".
std::string format_duration_seconds(std::uint64_t seconds, std::uint32_t nanoseconds);

}  // namespace ow::cli::tui
