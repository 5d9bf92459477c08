// A small file system of a test's own: the test process moves to a mount namespace of its own
// (as root, or as root of a new user namespace) and mounts a tmpfs of a few megabytes, which the
// programs it starts see too and fill up as a full disk fills up. Nothing leaks to the machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ow::e2e {

namespace private_mount_detail {

inline bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace private_mount_detail

// False when the system allows neither kind of namespace (the caller skips).
inline bool enter_private_mount_namespace() {
  static int entered = -1;
  if (entered >= 0) return entered == 1;
  entered = 0;
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Only a process with one thread may enter a user namespace: call this first in a test.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    using private_mount_detail::write_file;
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return false;
  }
  // Mounts made from here on stay in this namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  entered = 1;
  return true;
}

// Mounts a tmpfs of `bytes` at `dir` (created first); false when that is not possible.
inline bool mount_small_tmpfs(const std::filesystem::path& dir, std::size_t bytes) {
  if (!enter_private_mount_namespace()) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

inline void unmount(const std::filesystem::path& dir) { (void)::umount2(dir.c_str(), MNT_DETACH); }

}  // namespace ow::e2e
