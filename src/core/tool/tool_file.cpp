#include "core/tool/tool_file.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ow::core {
namespace {

bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b < 0xE0) ? 2 : (b >= 0xE0 && b < 0xF0) ? 3 : (b >= 0xF0 && b < 0xF5) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    if (n == 3) {
      const std::uint32_t c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    if (n == 4) {
      const std::uint32_t c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      if (c < 0x10000 || c > 0x10FFFF) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::expected<bool, ToolError> ToolFile::is_empty() const {
  auto n = len();
  if (!n) return std::unexpected(n.error());
  return *n == 0;
}

std::expected<std::size_t, std::error_code> ToolFile::read_to_end(std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  std::uint8_t buffer[16384];
  for (;;) {
    auto n = read_some(buffer);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return out.size() - start;
    out.insert(out.end(), buffer, buffer + *n);
  }
}

std::expected<std::size_t, std::error_code> ToolFile::read_to_string(std::string& out) {
  std::vector<std::uint8_t> bytes;
  auto n = read_to_end(bytes);
  if (!n) return n;
  if (!valid_utf8(bytes)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  out.append(bytes.begin(), bytes.end());
  return *n;
}

std::expected<void, std::error_code> ToolFile::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = read_some(buffer);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    buffer = buffer.subspan(*n);
  }
  return {};
}

std::expected<void, std::error_code> ToolFile::rewind() {
  auto r = seek(SeekFrom::start, 0);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::uint64_t, std::error_code> ToolFile::stream_position() { return seek(SeekFrom::current, 0); }

std::expected<std::uint64_t, std::error_code> ToolFile::stream_len() {
  auto here = stream_position();
  if (!here) return here;
  auto end = seek(SeekFrom::end, 0);
  if (!end) return end;
  if (*end != *here) {
    auto back = seek(SeekFrom::start, static_cast<std::int64_t>(*here));
    if (!back) return back;
  }
  return *end;
}

std::expected<void, std::error_code> ToolFile::seek_relative(std::int64_t offset) {
  auto r = seek(SeekFrom::current, offset);
  if (!r) return std::unexpected(r.error());
  return {};
}

ProjectFile::~ProjectFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> ProjectFile::read_some(std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::size_t>(n);
}

std::expected<std::uint64_t, std::error_code> ProjectFile::seek(SeekFrom from, std::int64_t offset) {
  const int whence = from == SeekFrom::start ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::uint64_t>(r);
}

std::expected<std::uint64_t, ToolError> ProjectFile::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    if (errno == ENOENT) return std::unexpected(ToolError{ToolError::FileNotFound{}});
    return std::unexpected(ToolError{ToolError::PermissionDenied{}});
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ow::core
