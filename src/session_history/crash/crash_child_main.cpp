// The child of the kill-point suite. It runs one migration or repair of the session in a
// store and SIGKILLs itself just before file-system operation n (0: never), then prints how
// many operations it made.
//   crash_child migrate <legacy sessions root> <n>
//   crash_child repair <legacy sessions root> <n>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs_seam.hpp"
#include "daemon/history/testing.hpp"
#include "session_history/lock.hpp"
#include "session_history/migrate.hpp"
#include "session_history/migration_testing.hpp"
#include "session_history/repair.hpp"

namespace {

using namespace ow;

class KillAt final : public daemon::history::testing::TrackingFileSystem {
 public:
  explicit KillAt(std::uint64_t n) : n_(n) {}
  std::uint64_t ops() const { return ops_; }

 protected:
  Action before(const Call&) override {
    if (++ops_ == n_) ::kill(::getpid(), SIGKILL);
    return {};
  }

 private:
  std::uint64_t n_;
  std::uint64_t ops_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: crash_child migrate|repair <sessions root> <kill at op>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(argv[2]);
  const auto& id = session_history::testing::migration_session_id();
  KillAt seam(std::stoull(argv[3]));
  std::string error;
  if (mode == "migrate") {
    auto lock = session_history::SessionStorageLock::try_acquire(roots.lock_path(id));
    if (!lock) {
      std::fprintf(stderr, "lock: %s\n", lock.error().display().c_str());
      return 1;
    }
    session_history::IgnoreMigrationProgress sink;
    const base::ScopedFileSystem scoped(seam);
    auto outcome = session_history::migrate_session_with_progress_locked(
        roots, id, core::CredentialInventory{}, base::Timestamp{1800000000, 0}, sink, *lock);
    if (!outcome) error = outcome.error().display();
  } else if (mode == "repair") {
    const base::ScopedFileSystem scoped(seam);
    auto outcome = session_history::repair_v1_order_corrupt_log_with_lock(
        roots, id, [](std::uint32_t, std::optional<std::uint64_t>) -> std::expected<bool, std::string> { return false; });
    if (!outcome) error = outcome.error().display();
  } else {
    return 2;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), error.c_str());
    return 1;
  }
  std::printf("ops %llu\n", static_cast<unsigned long long>(seam.ops()));
  return 0;
}
