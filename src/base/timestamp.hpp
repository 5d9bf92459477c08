// UTC instants and their RFC 3339 text. Written in UTC with the fewest of 0, 3, 6 or 9
// fractional digits that hold the value exactly; read from RFC 3339 with any offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ow::base {

// Seconds and nanoseconds since the Unix epoch, UTC; invariant: nanos < 1'000'000'000.
// Leap seconds are not represented.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;

  // Floor division, so instants before the epoch keep 0 <= nanos < 1e9.
  static Timestamp from_unix_millis(std::int64_t millis);
  static Timestamp from_unix_nanos(std::int64_t nanos);
  static Timestamp from_system(std::chrono::system_clock::time_point t);
  // Truncate toward negative infinity.
  std::int64_t unix_millis() const;
  std::chrono::system_clock::time_point to_system() const;
};

enum class TimestampStyle { zulu, offset };  // "...Z" or "...+00:00"

std::string format_rfc3339(Timestamp t, TimestampStyle style = TimestampStyle::zulu);
// The same text without an allocation: appended to `out`, or written to `buf` (at least
// kRfc3339MaxSize bytes; returns the length).
inline constexpr std::size_t kRfc3339MaxSize = 48;
void append_rfc3339(std::string& out, Timestamp t, TimestampStyle style = TimestampStyle::zulu);
std::size_t format_rfc3339_to(char* buf, Timestamp t, TimestampStyle style = TimestampStyle::zulu);

// message is one of "input contains invalid characters", "premature end of input",
// "trailing input" or "input is out of range".
struct TimestampError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const TimestampError&, const TimestampError&) = default;
};

// Strict RFC 3339 ("T"/"t" separator, "Z"/"z" or a numeric offset up to 23:59, any number of
// fractional digits with those past the ninth ignored). A leap second (":60") is out of range.
std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text);

// Wall clock; domain code reads time through rt::Clock instead.
Timestamp now_utc();

}  // namespace ow::base
