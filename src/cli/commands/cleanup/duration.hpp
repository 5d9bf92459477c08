// The `--older-than` values of `ostrawind cleanup`: a whole number and a unit, with or without a
// space between ("14d", "14 days", "1w").
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace ow::cli::commands::cleanup {

// Units: s, sec, second(s); m, min, minute(s); h, hour(s); d, day(s); w, week(s). A value whose
// nanoseconds (or a cut-off that far before now) a timestamp cannot hold is refused with
// "duration is too large", never clamped: a clamped duration could select more than asked for.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text);

}  // namespace ow::cli::commands::cleanup
