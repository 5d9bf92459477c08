// A callback run on this thread just before the next fsync system call it issues (through the
// file-system seam), so that a second file's sync can be issued while the first is in flight,
// and, under a test seam, strictly after the seam saw the first.
#pragma once

#include <functional>

namespace ow::base {

class FsyncIssuedHook {
 public:
  explicit FsyncIssuedHook(std::function<void()> on_issued);
  FsyncIssuedHook(const FsyncIssuedHook&) = delete;
  FsyncIssuedHook& operator=(const FsyncIssuedHook&) = delete;
  ~FsyncIssuedHook();

 private:
  std::function<void()> on_issued_;
  FsyncIssuedHook* previous_;
  friend void notify_fsync_issued();
};

// Runs and clears this thread's hook, if any.
void notify_fsync_issued();

}  // namespace ow::base
