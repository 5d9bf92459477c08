#include "base/timestamp.hpp"

#include <time.h>

#include <cstring>
#include <iterator>

#include "base/try.hpp"

namespace ow::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

const TimestampError kInvalid{"input contains invalid characters"};
const TimestampError kTooShort{"premature end of input"};
const TimestampError kTooLong{"trailing input"};
const TimestampError kOutOfRange{"input is out of range"};

// A cursor over the text; each step reports the first fault it meets, so a text with several
// faults names the leftmost one.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::expected<int, TimestampError> digits(std::size_t count) {
    if (s_.size() < count) return std::unexpected(kTooShort);
    int n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      n = n * 10 + (c - '0');
    }
    s_.remove_prefix(count);
    return n;
  }

  std::expected<void, TimestampError> literal(char c) {
    if (s_.empty()) return std::unexpected(kTooShort);
    if (s_.front() != c) return std::unexpected(kInvalid);
    s_.remove_prefix(1);
    return {};
  }

  // One to nine digits scaled to nanoseconds; further digits are dropped.
  std::expected<std::uint32_t, TimestampError> fraction() {
    if (s_.empty()) return std::unexpected(kTooShort);
    if (!is_digit(s_.front())) return std::unexpected(kInvalid);
    std::uint32_t n = 0;
    std::size_t count = 0;
    while (!s_.empty() && is_digit(s_.front())) {
      if (count < 9) {
        n = n * 10 + static_cast<std::uint32_t>(s_.front() - '0');
        ++count;
      }
      s_.remove_prefix(1);
    }
    for (; count < 9; ++count) n *= 10;
    return n;
  }

  // Offset east of UTC in seconds.
  std::expected<int, TimestampError> offset() {
    if (s_.empty()) return std::unexpected(kTooShort);
    char sign = s_.front();
    if (sign == 'Z' || sign == 'z') {
      s_.remove_prefix(1);
      return 0;
    }
    if (sign != '+' && sign != '-') return std::unexpected(kInvalid);
    s_.remove_prefix(1);
    if (s_.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return std::unexpected(kInvalid);
    int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    OW_TRY(literal(':'));
    if (s_.size() < 2) return std::unexpected(kTooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return std::unexpected(kInvalid);
    if (s_[0] > '5') return std::unexpected(kOutOfRange);
    int minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    if (hours > 23) return std::unexpected(kOutOfRange);
    int seconds = hours * 3600 + minutes * 60;
    return sign == '-' ? -seconds : seconds;
  }

  bool at(char c) const { return !s_.empty() && s_.front() == c; }
  bool done() const { return s_.empty(); }
  void skip() { s_.remove_prefix(1); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
};

std::expected<int, TimestampError> ranged(std::expected<int, TimestampError> v, int lo, int hi) {
  if (v && (*v < lo || *v > hi)) return std::unexpected(kOutOfRange);
  return v;
}

}  // namespace

Timestamp Timestamp::from_unix_millis(std::int64_t millis) {
  return {floor_div(millis, 1000),
          static_cast<std::uint32_t>((millis - floor_div(millis, 1000) * 1000) * 1'000'000)};
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) {
  const std::int64_t s = floor_div(nanos, kNanosPerSecond);
  return {s, static_cast<std::uint32_t>(nanos - s * kNanosPerSecond)};
}

Timestamp Timestamp::from_system(std::chrono::system_clock::time_point t) {
  return from_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::int64_t Timestamp::unix_millis() const { return seconds * 1000 + nanos / 1'000'000; }

std::chrono::system_clock::time_point Timestamp::to_system() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

namespace {

// Writes v as exactly n decimal digits (v < 10^n) ending just before `end`.
void put_digits(char* end, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::size_t format_rfc3339_to(char* buf, Timestamp t, TimestampStyle style) {
  const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
  const auto secs_of_day = static_cast<std::uint32_t>(t.seconds - days * kSecondsPerDay);
  const Civil c = civil_from_days(days);
  char* p = buf;
  if (c.year >= 0 && c.year <= 9999) {
    put_digits(p + 4, static_cast<std::uint64_t>(c.year), 4);
    p += 4;
  } else {
    // ISO 8601 expanded year: a sign and at least four digits.
    *p++ = c.year < 0 ? '-' : '+';
    std::uint64_t y = c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year);
    int n = 4;
    for (std::uint64_t x = y / 10000; x != 0; x /= 10) ++n;
    put_digits(p + n, y, n);
    p += n;
  }
  // "-MM-DDTHH:MM:SS"
  p[0] = '-';
  put_digits(p + 3, c.month, 2);
  p[3] = '-';
  put_digits(p + 6, c.day, 2);
  p[6] = 'T';
  put_digits(p + 9, secs_of_day / 3600, 2);
  p[9] = ':';
  put_digits(p + 12, secs_of_day / 60 % 60, 2);
  p[12] = ':';
  put_digits(p + 15, secs_of_day % 60, 2);
  p += 15;
  if (t.nanos != 0) {
    // The fewest of 3, 6 or 9 digits that hold the fraction exactly.
    *p++ = '.';
    if (t.nanos % 1'000'000 == 0) {
      put_digits(p + 3, t.nanos / 1'000'000, 3);
      p += 3;
    } else if (t.nanos % 1000 == 0) {
      put_digits(p + 6, t.nanos / 1000, 6);
      p += 6;
    } else {
      put_digits(p + 9, t.nanos, 9);
      p += 9;
    }
  }
  if (style == TimestampStyle::zulu) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, "+00:00", 6);
    p += 6;
  }
  return static_cast<std::size_t>(p - buf);
}

void append_rfc3339(std::string& out, Timestamp t, TimestampStyle style) {
  char buf[kRfc3339MaxSize];
  out.append(buf, format_rfc3339_to(buf, t, style));
}

std::string format_rfc3339(Timestamp t, TimestampStyle style) {
  char buf[kRfc3339MaxSize];
  return std::string(buf, format_rfc3339_to(buf, t, style));
}

std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  const int year = OW_TRY(s.digits(4));
  OW_TRY(s.literal('-'));
  const int month = OW_TRY(ranged(s.digits(2), 1, 12));
  OW_TRY(s.literal('-'));
  const int day = OW_TRY(ranged(s.digits(2), 1, 31));
  if (s.done()) return std::unexpected(kTooShort);
  if (!s.at('T') && !s.at('t')) return std::unexpected(kInvalid);
  s.skip();
  const int hour = OW_TRY(ranged(s.digits(2), 0, 23));
  OW_TRY(s.literal(':'));
  const int minute = OW_TRY(ranged(s.digits(2), 0, 59));
  OW_TRY(s.literal(':'));
  const int second = OW_TRY(ranged(s.digits(2), 0, 60));
  std::uint32_t nanos = 0;
  if (s.at('.')) {
    s.skip();
    nanos = OW_TRY(s.fraction());
  }
  const int offset = OW_TRY(s.offset());
  if (!s.done()) return std::unexpected(kTooLong);
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
    return std::unexpected(kOutOfRange);
  // A Timestamp cannot hold a leap second; refusing beats silently moving the instant.
  if (second == 60) return std::unexpected(kOutOfRange);

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Timestamp{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
}

Timestamp now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace ow::base
