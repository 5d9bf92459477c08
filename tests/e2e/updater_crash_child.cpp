// The child of the updater kill-point suite: installs the executable in <new file> over
// <target> with perform_replacement, through a file system that SIGKILLs the process just before
// its n-th operation (0: never). It writes one "op <n> <name> <path>" line per operation to the
// report file as it goes, then "done" or "error <text>".
//   updater_crash_child <new file> <target> <update dir> <version> <kill at op> <report file>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/fs_seam.hpp"
#include "updater/replace.hpp"

namespace {

class KillAt final : public ow::base::FileSystem {
 public:
  KillAt(std::uint64_t n, int report) : n_(n), report_(report) {}
  int open(const char* path, int flags, mode_t mode) override {
    step("open", path);
    return FileSystem::open(path, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    step("write", "fd " + std::to_string(fd));
    return FileSystem::write(fd, data, size);
  }
  int fsync(int fd) override {
    step("fsync", "fd " + std::to_string(fd));
    return FileSystem::fsync(fd);
  }
  int close(int fd) override {
    step("close", "fd " + std::to_string(fd));
    return FileSystem::close(fd);
  }
  int rename(const char* from, const char* to) override {
    step("rename", std::string(from) + " " + to);
    return FileSystem::rename(from, to);
  }
  int unlink(const char* path) override {
    step("unlink", path);
    return FileSystem::unlink(path);
  }

 private:
  // The line goes out before the operation, so the report names the one the kill stopped.
  void step(const char* name, const std::string& what) {
    ++count_;
    const std::string line = "op " + std::to_string(count_) + " " + name + " " + what + "\n";
    (void)!::write(report_, line.data(), line.size());
    if (count_ == n_) ::kill(::getpid(), SIGKILL);
  }
  std::uint64_t n_;
  int report_;
  std::uint64_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: updater_crash_child <new file> <target> <update dir> <version> <kill at> <report>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const int report = ::open(argv[6], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (report < 0) return 2;
  KillAt seam(std::stoull(argv[5]), report);
  std::string outcome;
  {
    const ow::base::ScopedFileSystem scoped(seam);
    auto done = ow::updater::perform_replacement(bytes.str(), argv[2], argv[3], argv[4], "linux-amd64");
    outcome = done ? "done\n" : "error " + done.error().display() + "\n";
  }
  (void)!::write(report, outcome.data(), outcome.size());
  ::close(report);
  return 0;
}
