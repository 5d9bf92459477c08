// The child of the rewind kill-point suite. It loads the session as a daemon start does, then
// rewinds it to the fixture's image prompt with every domain selected, SIGKILLing itself just
// before file-system operation n of the rewind (0: never). It writes what it did to a report
// file: one "op <n> <name> <path>" line per operation, then "done" once the driver reported
// the rewind as done. A session other than the fixture's is named with its id and the index to
// rewind to.
//   rewind_crash_child <sessions dir> <project dir> <kill at op> <report file> [<session id> <index>]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs_seam.hpp"
#include "daemon/rewind/rewind_testing.hpp"

namespace {

using namespace ow;
using namespace ow::daemon::rewind::testing;

class KillAt final : public ow::daemon::history::testing::TrackingFileSystem {
 public:
  explicit KillAt(std::uint64_t n) : n_(n) {}
  std::vector<std::string> ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }

 protected:
  Action before(const Call& call) override {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::string(ow::daemon::history::testing::op_name(call.op)) + " " + call.path);
    if (ops_.size() == n_) ::kill(::getpid(), SIGKILL);
    return {};
  }

 private:
  std::uint64_t n_;
  mutable std::mutex mutex_;
  std::vector<std::string> ops_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr,
                 "usage: rewind_crash_child <sessions dir> <project dir> <kill at op> <report file> [<session id> "
                 "<index>]\n");
    return 2;
  }
  const fs::path sessions = argv[1];
  const fs::path project = argv[2];
  core::SessionId id = test_session_id();
  std::uint64_t index = kImagePrompt;
  if (argc == 7) {
    auto parsed = core::SessionId::parse(argv[5]);
    if (!parsed) {
      std::fprintf(stderr, "bad session id %s\n", argv[5]);
      return 2;
    }
    id = *parsed;
    index = std::stoull(argv[6]);
  }
  auto loaded = load_session(sessions, project, id);
  if (loaded.error) {
    std::fprintf(stderr, "load: %s\n", loaded.error->c_str());
    return 1;
  }
  KillAt seam(std::stoull(argv[3]));
  std::expected<daemon::rewind::RewindReport, daemon::rewind::RewindError> report;
  {
    const base::ScopedFileSystem scoped(seam);
    report = run_task(daemon::rewind::run_rewind(driver_for(loaded.state, project), index));
  }
  std::ofstream out(argv[4]);
  const auto ops = seam.ops();
  for (std::size_t i = 0; i < ops.size(); ++i) out << "op " << i + 1 << " " << ops[i] << "\n";
  if (!report) {
    std::fprintf(stderr, "rewind: %s\n", report.error().display().c_str());
    return 1;
  }
  out << "done\n";
  return 0;
}
