// The few file-system calls that durable writes make, behind one replaceable object, so that
// fault-injection tests can fail, count, record or kill the process at any one of them.
// Production forwards to POSIX. Calls keep the POSIX contract: -1 with errno on failure.
#pragma once

#include <sys/types.h>

namespace ow::base {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int ftruncate(int fd, off_t length);
  virtual int mkdir(const char* path, mode_t mode);
  virtual int unlink(const char* path);
  // Beneath an open directory (the project file layer's atomic replace).
  virtual int openat(int directory, const char* path, int flags, mode_t mode);
  virtual int renameat(int from_directory, const char* from, int to_directory, const char* to);
  virtual int unlinkat(int directory, const char* path, int flags);
  // A second name for `from`; fails with EEXIST instead of replacing `to`.
  virtual int link(const char* from, const char* to);
};

// The object every durable write goes through: the production one unless a test replaced it.
FileSystem& file_system();

// Replaces the process-wide file system for its lifetime (tests only). Not nestable across
// threads: install before starting writers, remove after they stop.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;
  ~ScopedFileSystem();

 private:
  FileSystem* previous_;
};

}  // namespace ow::base
