#include "tool_flow/protocol/framing.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/file_ops.hpp"

namespace ow::tool_flow::protocol {

namespace {

// Reads exactly `size` bytes; the count read before the end of input otherwise.
std::expected<std::size_t, FrameError> read_exactly(int fd, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError{FrameError::Kind::io, 0, 0, os_error_text(errno)});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::string os_error_text(int error_number) { return base::FileError{"", {}, error_number}.os_message(); }

std::string FrameError::display() const {
  switch (kind) {
    case Kind::too_large:
      return fmt::format("frame of {} bytes exceeds maximum of {} bytes", size, limit);
    case Kind::over_budget:
      return "frame exceeds decode memory budget";
    case Kind::ended_mid_frame:
      return "stream ended mid-frame";
    case Kind::decode:
      return "frame decode error: " + text;
    case Kind::io:
      return "frame I/O error: " + text;
  }
  return text;
}

std::expected<std::optional<std::string>, FrameError> read_frame(int fd, std::uint64_t limit) {
  std::array<char, 4> prefix{};
  auto got = read_exactly(fd, prefix.data(), prefix.size());
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got == 0) return std::nullopt;
  if (*got < prefix.size()) return std::unexpected(FrameError{FrameError::Kind::ended_mid_frame});
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) length |= std::uint64_t{static_cast<unsigned char>(prefix[i])} << (8 * i);
  if (length > limit) return std::unexpected(FrameError{FrameError::Kind::too_large, length, limit});
  std::string payload(length, '\0');
  got = read_exactly(fd, payload.data(), payload.size());
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < payload.size()) return std::unexpected(FrameError{FrameError::Kind::ended_mid_frame});
  return payload;
}

std::expected<void, FrameError> write_frame(int fd, std::string_view payload, std::uint64_t limit) {
  if (payload.size() > limit || payload.size() > 0xffffffffu)
    return std::unexpected(FrameError{FrameError::Kind::too_large, payload.size(), limit});
  std::array<char, 4> prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  std::array<iovec, 2> parts{{{prefix.data(), prefix.size()}, {const_cast<char*>(payload.data()), payload.size()}}};
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FrameError{FrameError::Kind::io, 0, 0, os_error_text(errno)});
    }
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace ow::tool_flow::protocol
