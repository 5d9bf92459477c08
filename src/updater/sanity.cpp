#include "updater/sanity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "proc/child.hpp"
#include "updater/arch.hpp"
#include "updater/extract.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> sanity_fail(Kind kind, std::string text = {}, std::string second = {}) {
  return std::unexpected(UpdaterError::make(kind, std::move(text), std::move(second)));
}

std::unexpected<UpdaterError> sanity_io_fail(int error_number) { return sanity_fail(Kind::ReplacementIo, base::os_error_text(error_number)); }

// Runs `codesign -dv --verbose=4 PATH` with standard input from /dev/null; its exit and
// standard error.
std::expected<std::pair<bool, std::string>, std::string> run_codesign(const std::filesystem::path& path) {
  proc::SpawnOptions options;
  options.program = "codesign";
  options.args = {"-dv", "--verbose=4", path.string()};
  options.stdout_mode = proc::Stdio::null;
  options.own_process_group = false;   // the updater's interrupt reaches it too
  auto child = proc::spawn(options);
  if (!child) return std::unexpected(base::os_error_text(child.error().error.code));
  std::optional<proc::PipeReader> err = child->take_stderr();
  std::string captured;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(err->native_handle(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd ready{err->native_handle(), POLLIN, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    if (n <= 0) break;
    captured.append(buffer, static_cast<std::size_t>(n));
  }
  err.reset();
  auto status = child->wait_blocking();
  return std::pair{status && status->success(), std::move(captured)};
}

}  // namespace

std::expected<void, UpdaterError> check_codesign_output(bool succeeded, std::string_view standard_error,
                                                        std::string_view expected_team) {
  if (!succeeded) return sanity_fail(Kind::MacSignatureCheck, "codesign verification failed — binary is not validly signed");
  const std::string text = base::utf8_lossy(standard_error);
  std::optional<std::string> team;
  std::string authority;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = base::trim_ascii(rest.substr(0, nl), base::kLineSpace);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("TeamIdentifier=")) team = std::string(base::trim_ascii(line.substr(15), base::kLineSpace));
    else if (line.starts_with("Authority=") && authority.empty()) authority = std::string(base::trim_ascii(line.substr(10), base::kLineSpace));
  }
  if (!team) return sanity_fail(Kind::MacSignatureCheck, "TeamIdentifier not found in codesign output");
  if (authority.find("Developer ID Application") == std::string::npos)
    return sanity_fail(Kind::MacSignatureCheck, "not a Developer ID signature: " + authority);
  if (*team != expected_team)
    return sanity_fail(Kind::MacSignatureCheck, fmt::format("team ID mismatch: expected {}, found {}", expected_team, *team));
  return {};
}

std::expected<void, UpdaterError> sanity_check(const std::filesystem::path& path, std::string_view expected_version,
                                               std::string_view target_id,
                                               const std::optional<std::string>& expected_team) {
  auto fd = base::open_read_nofollow(path);
  if (!fd) return sanity_io_fail(fd.error().error_number);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return sanity_io_fail(errno);
  if ((st.st_mode & 06777) != 0755) return sanity_fail(Kind::UnsafeFileMode, path.string(), fmt::format("{:o}", st.st_mode));
  // Sized by the file, grown if it grows, never past the limit (the rest is not examined).
  std::string content;
  content.resize(std::min<std::size_t>(kMaxExecutableSize, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1));
  std::size_t got = 0;
  while (got < kMaxExecutableSize) {
    if (got == content.size()) content.resize(std::min(kMaxExecutableSize, content.size() * 2));
    const ssize_t n = ::read(fd->get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sanity_io_fail(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  if (!expected_version.empty() &&
      ::memmem(content.data(), content.size(), expected_version.data(), expected_version.size()) == nullptr)
    return sanity_fail(Kind::VersionStringNotFound, std::string(expected_version));
  if (auto arch = check_binary_arch(content, target_id); !arch) return arch;
  if (expected_team) {
    auto ran = run_codesign(path);
    if (!ran) return sanity_fail(Kind::MacSignatureCheck, ran.error());
    return check_codesign_output(ran->first, ran->second, *expected_team);
  }
  return {};
}

}  // namespace ow::updater
