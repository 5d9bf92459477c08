// The child of the plan kill-point suite. Over a plan directory whose active plan is
// plan-001.md (when it exists), it writes a new plan (write) or edits the active one (edit),
// SIGKILLing itself just before file-system operation n (0: never); then prints how many
// operations it made.
//   crash_child write|edit <plan dir> <n>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/fs_seam.hpp"
#include "daemon/facet_registry/plan_writer.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;

class KillAt final : public base::FileSystem {
 public:
  explicit KillAt(std::uint64_t n) : n_(n) {}
  std::uint64_t ops() const { return ops_.load(); }

  int open(const char* p, int f, mode_t m) override { return step(), base::FileSystem::open(p, f, m); }
  ssize_t write(int fd, const void* d, size_t s) override { return step(), base::FileSystem::write(fd, d, s); }
  int fsync(int fd) override { return step(), base::FileSystem::fsync(fd); }
  int close(int fd) override { return step(), base::FileSystem::close(fd); }
  int rename(const char* a, const char* b) override { return step(), base::FileSystem::rename(a, b); }
  int link(const char* a, const char* b) override { return step(), base::FileSystem::link(a, b); }
  int unlink(const char* p) override { return step(), base::FileSystem::unlink(p); }

 private:
  void step() {
    if (++ops_ == n_) ::kill(::getpid(), SIGKILL);
  }
  std::uint64_t n_;
  std::atomic<std::uint64_t> ops_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_child write|edit <plan dir> <kill at op>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode != "write" && mode != "edit") return 2;
  auto epoch = std::make_shared<rt::Locked<core::PlanEpoch>>();
  if (std::filesystem::exists(dir / "plan-001.md"))
    epoch->set(core::PlanEpoch{core::PlanEpoch::Phase::draft, (dir / "plan-001.md").string(), {}});
  auto writer = std::make_shared<daemon::facet_registry::PlanWriterImpl>(
      daemon::facet_registry::PlanWriterParts{{}, {}, dir, epoch, nullptr, rt::Mutex<std::monostate>{}});
  KillAt seam(std::stoull(argv[3]));
  bool ok = false;
  {
    const base::ScopedFileSystem scoped(seam);
    rt::Runtime runtime;
    if (mode == "write") {
      ok = runtime.block_on(writer->write_plan_entry("the new plan\n")).has_value();
    } else {
      ok = runtime.block_on(writer->edit_plan_entry("old", "new")).has_value();
    }
  }
  std::printf("ops %llu\n", static_cast<unsigned long long>(seam.ops()));
  return ok ? 0 : 1;
}
