#include "base/file_ops.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs_seam.hpp"
#include "base/staged_replacement.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"

namespace ow::base {
namespace {

std::unexpected<FileError> fail(std::string operation, const std::filesystem::path& path,
                                int error_number = errno) {
  return std::unexpected(FileError{std::move(operation), path, error_number});
}

std::atomic<std::uint64_t> temp_counter{0};

std::filesystem::path temp_sibling(const std::filesystem::path& dir, const std::string& name) {
  const Timestamp now = now_utc();
  const auto nanos = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos;
  return dir / fmt::format(".{}.{}.{}.{}.tmp", name, getpid(), static_cast<std::int64_t>(nanos),
                           temp_counter.fetch_add(1, std::memory_order_relaxed));
}

constexpr int kTempNameAttempts = 32;
constexpr std::size_t kChunkBytes = 65536;

std::unexpected<FileError> fail_with(std::string operation, const std::filesystem::path& path, int error_number,
                                     std::string message) {
  return std::unexpected(FileError{std::move(operation), path, error_number, 0, std::move(message)});
}

std::expected<void, FileError> write_chunks(int fd, std::span<const std::uint8_t> bytes,
                                            const std::filesystem::path& path, const WriteProgress& progress) {
  if (!progress) return write_all(fd, bytes, path);
  if (bytes.empty()) progress(0);
  std::uint64_t written = 0;
  while (!bytes.empty()) {
    const auto chunk = bytes.first(std::min(bytes.size(), kChunkBytes));
    if (auto r = write_all(fd, chunk, path); !r) return r;
    written += chunk.size();
    progress(written);
    bytes = bytes.subspan(chunk.size());
  }
  return {};
}

}  // namespace

std::string FileError::os_message() const {
  if (!message.empty()) return message;
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string FileError::display() const {
  return fmt::format("{} {}: {}", operation, path.string(), os_message());
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) file_system().close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) file_system().close(fd_);
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

std::expected<void, FileError> UniqueFd::close(const std::filesystem::path& path) {
  const int fd = release();
  // Linux releases the descriptor even when close reports an error, so never retry.
  if (fd >= 0 && file_system().close(fd) != 0 && errno != EINTR) return fail("close", path);
  return {};
}

std::expected<UniqueFd, FileError> open_read_nofollow(const std::filesystem::path& path) {
  const int fd = file_system().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return fail("open", path);
  return UniqueFd(fd);
}

std::expected<UniqueFd, FileError> create_exclusive_nofollow(const std::filesystem::path& path,
                                                             mode_t mode) {
  const int fd =
      file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail("create", path);
  return UniqueFd(fd);
}

std::expected<std::string, FileError> read_file_nofollow(const std::filesystem::path& path) {
  auto fd = OW_TRY(open_read_nofollow(path));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read", path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, FileError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                         const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = file_system().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", path);
    }
    if (n == 0) return fail("write", path, EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FileError> full_flush(int fd, const std::filesystem::path& path) {
  while (file_system().fsync(fd) != 0) {
    if (errno != EINTR) return fail("fsync", path);
  }
  return {};
}

std::expected<void, FileError> sync_directory(const std::filesystem::path& dir) {
  const int fd = file_system().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail("open", dir);
  UniqueFd owned(fd);
  return full_flush(owned.get(), dir);
}

std::expected<bool, FileError> create_directories_durably(const std::filesystem::path& dir, mode_t leaf_mode) {
  std::vector<std::filesystem::path> missing;   // deepest first
  for (std::filesystem::path p = dir.lexically_normal(); !p.empty();) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail("stat", p);
    if (p.has_filename()) missing.push_back(p);
    if (!p.has_relative_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  bool created_leaf = false;
  std::vector<std::filesystem::path> parents;   // of the directories made here, in creation order
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const bool leaf = std::next(it) == missing.rend();
    const mode_t mode = leaf ? leaf_mode : 0777;
    if (file_system().mkdir(it->c_str(), mode) != 0) {
      const int error_number = errno;
      struct stat st{};
      // Lost a race with another creator: fine as long as a directory stands there now.
      if (error_number != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("mkdir", *it, error_number);
      continue;
    }
    created_leaf = leaf;
    parents.push_back(it->has_parent_path() ? it->parent_path() : ".");
  }
  // The parents are flushed once every directory exists, not one after each mkdir: the first
  // flush commits the journal with all the new entries in it and the others find nothing left
  // to write, so a chain of new directories costs one disk round trip instead of one each.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    OW_TRY(sync_directory(*it));
  }
  return created_leaf;
}

namespace {

// Where a replacement happens: a directory named by path (`directory` is AT_FDCWD), or one
// open as `directory`, with `directory_path` then only naming it in errors.
struct ReplaceSite {
  int directory = AT_FDCWD;
  std::filesystem::path directory_path;
  std::string name;

  bool by_handle() const { return directory != AT_FDCWD; }
  // What the calls take: the full path, or the bare name beneath the handle.
  std::filesystem::path entry(const std::filesystem::path& leaf) const {
    return by_handle() ? leaf : directory_path / leaf;
  }
  std::filesystem::path label(const std::filesystem::path& leaf) const { return directory_path / leaf; }
  int open(const std::filesystem::path& leaf, int flags, mode_t mode) const {
    const auto at = entry(leaf);
    return by_handle() ? file_system().openat(directory, at.c_str(), flags, mode)
                       : file_system().open(at.c_str(), flags, mode);
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    const auto a = entry(from);
    const auto b = entry(to);
    return by_handle() ? file_system().renameat(directory, a.c_str(), directory, b.c_str())
                       : file_system().rename(a.c_str(), b.c_str());
  }
  int unlink(const std::filesystem::path& leaf) const {
    const auto at = entry(leaf);
    return by_handle() ? file_system().unlinkat(directory, at.c_str(), 0) : file_system().unlink(at.c_str());
  }
  std::expected<void, FileError> flush() const {
    return by_handle() ? full_flush(directory, directory_path) : sync_directory(directory_path);
  }
};

// The temporary sibling of a replacement, created exclusively and filled, not yet synced.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path name;   // as the site's calls take it
};

// Removes the temporary file after a failure; a removal that fails too is kept in the error.
std::unexpected<FileError> discard(const ReplaceSite& site, TempFile& temp, FileError error) {
  temp.fd = UniqueFd();
  if (site.unlink(temp.name) != 0 && errno != ENOENT) error.cleanup_error_number = errno;
  return std::unexpected(std::move(error));
}

std::expected<TempFile, FileError> stage_temp(const ReplaceSite& site, std::span<const std::uint8_t> bytes,
                                              mode_t mode, const WriteProgress& progress, bool exact_mode) {
  TempFile temp;
  for (int attempt = 0;; ++attempt) {
    temp.name = temp_sibling({}, site.name);
    const int opened = site.open(temp.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened >= 0) {
      temp.fd = UniqueFd(opened);
      break;
    }
    if (errno != EEXIST) return fail("create", site.label(temp.name));
    if (attempt + 1 == kTempNameAttempts)
      return fail_with("create", site.label(temp.name), EEXIST, "could not allocate a unique atomic sidecar temp path");
  }
  const std::filesystem::path label = site.label(temp.name);
  // On the descriptor, before the name appears: no window in which the target has other bits.
  if (exact_mode && ::fchmod(temp.fd.get(), mode) != 0) return discard(site, temp, fail("fchmod", label).error());
  if (auto r = write_chunks(temp.fd.get(), bytes, label, progress); !r) return discard(site, temp, r.error());
  return temp;
}

// Syncs the staged file (unless that was done), renames it over the target, then syncs the
// directory.
std::expected<void, FileError> commit_temp(const ReplaceSite& site, TempFile& temp, bool synced = false) {
  const std::filesystem::path label = site.label(temp.name);
  if (!synced) {
    if (auto r = full_flush(temp.fd.get(), label); !r) return discard(site, temp, r.error());
  }
  if (auto r = temp.fd.close(label); !r) return discard(site, temp, r.error());
  if (site.rename(temp.name, site.name) != 0) return discard(site, temp, fail("rename", site.label(site.name)).error());
  return site.flush();
}

std::expected<void, FileError> replace_atomically(const ReplaceSite& site, std::span<const std::uint8_t> bytes,
                                                  mode_t mode, const WriteProgress& progress, bool exact_mode) {
  auto temp = OW_TRY(stage_temp(site, bytes, mode, progress, exact_mode));
  return commit_temp(site, temp);
}

std::expected<ReplaceSite, FileError> site_of(const std::filesystem::path& target) {
  if (target.empty() || target == target.root_path()) return fail_with("write", target, EINVAL, "path has no parent");
  if (!target.has_filename() || target.filename() == "." || target.filename() == "..")
    return fail_with("write", target, EINVAL, "path has no filename");
  return ReplaceSite{AT_FDCWD, target.has_parent_path() ? target.parent_path() : ".", target.filename().string()};
}

std::expected<void, FileError> replace_atomically(const std::filesystem::path& target,
                                                  std::span<const std::uint8_t> bytes, mode_t mode,
                                                  const WriteProgress& progress, bool exact_mode) {
  auto site = OW_TRY(site_of(target));
  return replace_atomically(site, bytes, mode, progress, exact_mode);
}

std::span<const std::uint8_t> as_bytes_file_ops(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes, mode_t mode,
                                                 const WriteProgress& progress) {
  return replace_atomically(target, bytes, mode, progress, false);
}

std::expected<void, FileError> write_file_atomic(const std::filesystem::path& target,
                                                 std::string_view bytes, mode_t mode, const WriteProgress& progress) {
  return replace_atomically(target, as_bytes_file_ops(bytes), mode, progress, false);
}

std::expected<void, FileError> write_file_atomic_exact_mode(const std::filesystem::path& target,
                                                            std::string_view bytes, mode_t mode) {
  return replace_atomically(target, as_bytes_file_ops(bytes), mode, {}, true);
}

std::expected<void, FileError> write_file_atomic_at(int directory, const std::filesystem::path& directory_path,
                                                    std::string_view name, std::span<const std::uint8_t> bytes,
                                                    const AtomicMode& mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail_with("write", directory_path / std::string(name), EINVAL, "path has no filename");
  const ReplaceSite site{directory, directory_path, std::string(name)};
  return replace_atomically(site, bytes, mode.bits, {}, mode.exact);
}

struct StagedReplacement::Parts {
  ReplaceSite site;
  TempFile temp;
};

std::expected<StagedReplacement, FileError> StagedReplacement::stage(const std::filesystem::path& target,
                                                                     std::string_view bytes, mode_t mode) {
  auto site = OW_TRY(site_of(target));
  auto temp = OW_TRY(stage_temp(site, as_bytes_file_ops(bytes), mode, {}, true));
  // Write-back starts now, so that the journal commit the writer's own sync forces can carry
  // these blocks too.
  (void)::sync_file_range(temp.fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  StagedReplacement staged;
  staged.parts_ = std::make_unique<Parts>(Parts{std::move(site), std::move(temp)});
  return staged;
}

StagedReplacement::StagedReplacement() = default;
StagedReplacement::StagedReplacement(StagedReplacement&&) noexcept = default;
StagedReplacement& StagedReplacement::operator=(StagedReplacement&&) noexcept = default;

StagedReplacement::~StagedReplacement() { (void)abandon(); }

std::expected<void, FileError> StagedReplacement::publish() {
  if (!parts_) return fail_with("rename", {}, EINVAL, "nothing staged");
  auto parts = std::move(parts_);
  const std::filesystem::path label = parts->site.label(parts->temp.name);
  if (auto r = parts->temp.fd.close(label); !r) return discard(parts->site, parts->temp, r.error());
  if (parts->site.rename(parts->temp.name, parts->site.name) != 0)
    return discard(parts->site, parts->temp, fail("rename", parts->site.label(parts->site.name)).error());
  return {};
}

std::expected<void, FileError> StagedReplacement::replace(const std::filesystem::path& target, std::string_view bytes,
                                                          mode_t mode) {
  auto staged = OW_TRY(stage(target, bytes, mode));
  return staged.publish();
}

std::expected<void, FileError> StagedReplacement::abandon() {
  if (!parts_) return {};
  auto parts = std::move(parts_);
  parts->temp.fd = UniqueFd();
  if (parts->site.unlink(parts->temp.name) != 0 && errno != ENOENT)
    return fail("unlink", parts->site.label(parts->temp.name));
  return {};
}

}  // namespace ow::base
