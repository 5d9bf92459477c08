#include "core/tool/tool_file.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_file_errors.hpp"

namespace ow::core {

std::expected<bool, ToolError> ToolFile::is_empty() const {
  auto n = OW_TRY(len());
  return n == 0;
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
  if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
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
  OW_TRY(seek(SeekFrom::start, 0));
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
  OW_TRY(seek(SeekFrom::current, offset));
  return {};
}

std::unique_ptr<ToolFile> ProjectFile::boxed(base::UniqueFd fd) {
  auto file = std::make_unique<ProjectFile>(fd.get());
  fd.release();
  return file;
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

ToolError tool_error_for_metadata_failure(int error_number) {
  if (error_number == ENOENT) return ToolError{ToolError::FileNotFound{}};
  return ToolError{ToolError::PermissionDenied{}};
}

std::expected<std::uint64_t, ToolError> ProjectFile::len() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(tool_error_for_metadata_failure(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ow::core
