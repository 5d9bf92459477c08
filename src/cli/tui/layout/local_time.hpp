// The current time as the frame shows it: a UTC instant and the local offset in force then.
// Taken once per frame (from the layout's clock override when set), so every time in one
// frame agrees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/timestamp.hpp"

namespace ow::cli::tui {

struct LocalNow {
  std::int64_t unix_seconds = 0;
  std::int32_t offset_seconds = 0;  // local minus UTC
  // Days since 1970-01-01 of the local date.
  std::int64_t local_day() const noexcept;
  friend bool operator==(const LocalNow&, const LocalNow&) = default;
};

// The override converted with the process's time zone, or the wall clock.
LocalNow local_now(const std::optional<base::Timestamp>& clock_override);

// `t` in the zone of `now`: "%H:%M:%S" on now's local date, else "%Y-%m-%d %H:%M:%S".
std::string format_local_time(base::Timestamp t, const LocalNow& now);

}  // namespace ow::cli::tui
