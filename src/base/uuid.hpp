// UUIDs (RFC 9562): random version 4, time-ordered version 7, the lower-case hyphenated text
// form, and a parser for the usual text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ow::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

  // 36 characters, lower-case, 8-4-4-4-12.
  std::string to_string() const;
  unsigned version() const { return bytes[6] >> 4; }
  bool is_nil() const { return *this == Uuid{}; }
  // Milliseconds since the Unix epoch held by a version 7 UUID.
  std::int64_t v7_unix_millis() const;
};

struct UuidError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const UuidError&, const UuidError&) = default;
};

// Accepts 32 hex digits, the 36-character hyphenated form, that form in braces, and
// "urn:uuid:" followed by it; hex digits in either case. Errors name the first fault, e.g.
// "invalid group count: expected 5, found 3".
std::expected<Uuid, UuidError> parse_uuid(std::string_view text);

Uuid new_uuid_v4();

// Mints version 7 UUIDs that strictly increase in mint order: within one millisecond, or when
// the clock steps back, a 42-bit counter in the random field (seeded randomly with headroom)
// is incremented and the last timestamp reused. Thread-safe.
class UuidV7Generator {
 public:
  // `random` supplies the counter seed and the random tail; the secure source by default.
  explicit UuidV7Generator(std::function<std::uint64_t()> random = {});
  Uuid mint(std::int64_t unix_millis);

 private:
  std::function<std::uint64_t()> random_;
  std::mutex mutex_;
  std::int64_t last_millis_ = -1;
  std::uint64_t counter_ = 0;
};

// Process-wide version 7 generator over the wall clock.
Uuid new_uuid_v7();

}  // namespace ow::base
