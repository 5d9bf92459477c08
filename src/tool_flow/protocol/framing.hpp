// Length-prefixed frames on a file descriptor: a 4-byte little-endian payload length, then the
// payload. Reads block; a frame is written with one system call where the pipe allows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ow::tool_flow::protocol {

// The worker's limit on a frame's payload, both ways.
inline constexpr std::uint64_t kWorkerFrameLimit = 268435456;

struct FrameError {
  enum class Kind : std::uint8_t { too_large, over_budget, ended_mid_frame, decode, io };
  Kind kind = Kind::io;
  std::uint64_t size = 0;  // too_large: the payload length and the limit
  std::uint64_t limit = 0;
  std::string text;  // decode: the codec's text; io: the system's
  // "frame of {} bytes exceeds maximum of {} bytes", "frame exceeds decode memory budget",
  // "stream ended mid-frame", "frame decode error: {}", "frame I/O error: {}".
  std::string display() const;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// One frame's payload; none when the input ended cleanly before a frame began. A length over
// `limit` is refused before any of the payload is read.
std::expected<std::optional<std::string>, FrameError> read_frame(int fd, std::uint64_t limit);

// Refuses a payload over `limit` without writing anything.
std::expected<void, FrameError> write_frame(int fd, std::string_view payload, std::uint64_t limit);

// The system's text for an errno, as the rest of the program words it.
std::string os_error_text(int error_number);

}  // namespace ow::tool_flow::protocol
