// SessionId: the short, time-ordered, human-readable name of a session ("0k3a9z-amber"), its
// text grammar and parse errors, and the generators that mint fresh ones.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_words.hpp"

namespace ow::core {

// Lower-case Crockford base32 in ascending ASCII order, so segment texts sort like their values.
inline constexpr std::string_view kSessionTimestampAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::int64_t kSessionEpochUnixSeconds = 1777766400;  // 2026-05-03T00:00:00Z
inline constexpr std::int64_t kSessionTimestampMax = (std::int64_t{1} << 30) - 1;
inline constexpr std::string_view kSessionIdPattern =
    "^[0-9abcdefghjkmnpqrstvwxyz]{6}-[a-z][a-z0-9_]*(?:-[a-z][a-z0-9_]*)?$";

base::Timestamp session_epoch();

// Whole seconds since the session epoch, truncated toward zero (not clamped).
std::int64_t seconds_since_session_epoch(base::Timestamp now);

// The 6-character segment of `now`, clamped to 000000 ..= zzzzzz.
std::string timestamp_segment(base::Timestamp now);

// The word at `value % 1296`.
std::string_view session_word_for(std::uint32_t value);

template <std::uniform_random_bit_generator G>
std::string_view pick_word(G& rng) {
  std::uniform_int_distribution<std::uint32_t> all_u32;
  return session_word_for(all_u32(rng));
}

// Text in double quotes with backslash escapes, as parse errors show offending input.
std::string quoted(std::string_view text);

struct SessionIdParseError {
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  struct MissingSeparator {
    friend bool operator==(const MissingSeparator&, const MissingSeparator&) = default;
  };
  struct InvalidTimestamp {
    std::string segment;
    friend bool operator==(const InvalidTimestamp&, const InvalidTimestamp&) = default;
  };
  struct EmptyWord {
    friend bool operator==(const EmptyWord&, const EmptyWord&) = default;
  };
  struct InvalidWord {
    std::string segment;
    friend bool operator==(const InvalidWord&, const InvalidWord&) = default;
  };
  std::variant<Empty, MissingSeparator, InvalidTimestamp, EmptyWord, InvalidWord> error;

  std::string display() const;
  friend bool operator==(const SessionIdParseError&, const SessionIdParseError&) = default;
};

class SessionId {
 public:
  // Empty placeholder so records can hold a SessionId field before it is filled; never a
  // parse result.
  SessionId() = default;

  static std::expected<SessionId, SessionIdParseError> parse(std::string_view text);

  // Up to ten one-word then ten two-word candidates for `now`; returns the first that
  // `is_taken` rejects, or the last candidate when all twenty are taken.
  template <std::uniform_random_bit_generator G, std::predicate<std::string_view> Taken>
  static SessionId generate_with(base::Timestamp now, G& rng, Taken&& is_taken) {
    const std::string segment = timestamp_segment(now);
    for (int i = 0; i < 10; ++i) {
      std::string candidate = segment + "-" + std::string(pick_word(rng));
      if (!std::invoke(is_taken, std::string_view(candidate))) return SessionId(std::move(candidate));
    }
    std::string last;
    for (int i = 0; i < 10; ++i) {
      std::string candidate = segment + "-" + std::string(pick_word(rng));
      candidate += "-";
      candidate += pick_word(rng);
      if (!std::invoke(is_taken, std::string_view(candidate))) return SessionId(std::move(candidate));
      last = std::move(candidate);
    }
    return SessionId(std::move(last));
  }

  // A fresh identifier for the current second, distinct from every one this process issued
  // during that second.
  static SessionId random();

  const std::string& as_str() const { return text_; }

  friend bool operator==(const SessionId&, const SessionId&) = default;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;

 private:
  explicit SessionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

OW_RL_DECLARE(SessionId);

}  // namespace ow::core

template <>
struct std::hash<ow::core::SessionId> {
  std::size_t operator()(const ow::core::SessionId& id) const noexcept {
    return std::hash<std::string>{}(id.as_str());
  }
};
