#include "cli/tui/layout/local_time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace ow::cli::tui {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Civil date of a day count (Howard Hinnant's days_from_civil inverse).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::int64_t LocalNow::local_day() const noexcept { return floor_div(unix_seconds + offset_seconds, 86400); }

LocalNow local_now(const std::optional<base::Timestamp>& clock_override) {
  const base::Timestamp t = clock_override ? *clock_override : base::now_utc();
  const std::int64_t seconds = floor_div(t.unix_millis(), 1000);
  LocalNow out{seconds, 0};
  const std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&tt, &local) != nullptr) out.offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return out;
}

std::string format_local_time(base::Timestamp t, const LocalNow& now) {
  const std::int64_t local = floor_div(t.unix_millis(), 1000) + now.offset_seconds;
  const std::int64_t day = floor_div(local, 86400);
  const std::int64_t second_of_day = local - day * 86400;
  const auto h = second_of_day / 3600, mi = second_of_day / 60 % 60, s = second_of_day % 60;
  if (day == now.local_day()) return fmt::format("{:02}:{:02}:{:02}", h, mi, s);
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, h, mi, s);
}

}  // namespace ow::cli::tui
