// `git_metadata_fingerprint`: sizes and modification times of HEAD, the index, packed-refs and
// the loose references. A commit, checkout, fetch or `git add` rewrites one of them, so the text
// changes without any file being read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/source_control/command_text.hpp"
#include "daemon/source_control/repository_status.hpp"

namespace ow::daemon::source_control {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFingerprintTarget = "ostrawind_daemon::source_control";
constexpr std::size_t kMaxReferenceLines = 128;

// Nanoseconds since the epoch, or -1 before it or past what 64 bits hold.
std::int64_t modified_ns(const struct stat& st) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t seconds = st.st_mtim.tv_sec;
  const std::int64_t nanos = st.st_mtim.tv_nsec;
  if (seconds < 0 || nanos < 0 || nanos >= kPerSecond) return -1;
  if (seconds > (std::numeric_limits<std::int64_t>::max() - nanos) / kPerSecond) return -1;
  return seconds * kPerSecond + nanos;
}

std::string exists_line(std::string_view name, const struct stat& st) {
  return std::string(name) + ":exists:" + std::to_string(st.st_size) + ":" + std::to_string(modified_ns(st));
}

// "{name}:exists:{size}:{mtime ns}", or "{name}:missing"; links are followed.
std::string fingerprint_line(std::string_view name, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::string(name) + ":missing";
  return exists_line(name, st);
}

struct DirectoryClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The regular files below the directory `fd` (which this takes over); a directory that cannot be
// read, and an entry whose type cannot, add nothing. The entry types come with the listing where
// the file system gives them, so a walk of a few hundred references costs no extra calls.
void collect_references(int fd, const std::string& relative, std::vector<std::string>& lines) {
  std::unique_ptr<DIR, DirectoryClose> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (type == DT_DIR) {
      const int child = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) collect_references(child, path, lines);
    } else if (type == DT_REG) {
      const std::string label = base::is_valid_utf8(path) ? "refs/" + path : "refs/<non-utf8-ref>";
      struct stat st {};
      lines.push_back(::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 ? exists_line(label, st)
                                                                                : label + ":missing");
    }
  }
}

}  // namespace

std::optional<GitMetadataFingerprint> git_metadata_fingerprint(const std::filesystem::path& directory) {
  const std::optional<std::string> line =
      first_nonempty_line(run_source_control_command(directory, "git", {"rev-parse", "--absolute-git-dir"}));
  if (!line) return std::nullopt;
  auto git_dir = core::GitDirectoryV1::make(*line);
  if (!git_dir) return std::nullopt;
  const fs::path& dir = git_dir->path();

  std::vector<std::string> lines = {fingerprint_line("HEAD", dir / "HEAD"), fingerprint_line("index", dir / "index"),
                                    fingerprint_line("packed-refs", dir / "packed-refs")};
  const auto walk_started = std::chrono::steady_clock::now();
  std::vector<std::string> references;
  if (const int refs = ::open((dir / "refs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); refs >= 0)
    collect_references(refs, "", references);
  OW_LOG_DEBUG(kFingerprintTarget, "git refs fingerprint scan complete",
               {"lines_collected", static_cast<std::uint64_t>(references.size())},
               {"elapsed_ms", detail::elapsed_ms(walk_started)});
  std::ranges::sort(references);
  if (references.size() > kMaxReferenceLines) references.resize(kMaxReferenceLines);

  lines.insert(lines.end(), std::make_move_iterator(references.begin()), std::make_move_iterator(references.end()));
  std::ranges::sort(lines);
  std::string fingerprint;
  for (const std::string& l : lines) {
    if (!fingerprint.empty()) fingerprint += '\n';
    fingerprint += l;
  }
  return GitMetadataFingerprint{std::move(*git_dir), std::move(fingerprint)};
}

}  // namespace ow::daemon::source_control
