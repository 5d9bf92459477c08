// The child of the queue kill-point suite. It restores the session's queue from its side file
// as a resumed daemon does, then queues the completion of job_new (enqueue) or withdraws the
// queued notifications of job_old (drain) through the registry, SIGKILLing itself just before
// file-system operation n (0: never); then prints how many operations it made.
//   crash_child enqueue|drain <sessions root> <session id> <n>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fs_seam.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace ow;

class KillAt final : public daemon::history::testing::TrackingFileSystem {
 public:
  explicit KillAt(std::uint64_t n) : n_(n) {}
  std::uint64_t ops() const { return ops_.load(); }

 protected:
  Action before(const Call&) override {
    if (++ops_ == n_) ::kill(::getpid(), SIGKILL);
    return {};
  }

 private:
  std::uint64_t n_;
  std::atomic<std::uint64_t> ops_ = 0;
};

rt::Task<void> act(std::shared_ptr<daemon::jobs::JobRegistry> registry, std::string mode) {
  if (mode == "enqueue") {
    co_await registry->enqueue_job_completion_notification("job_new", 0, "new tail", 8, std::nullopt, std::nullopt);
  } else {
    core::JobStatus done{core::JobStatus::Completed{0, std::nullopt}};
    co_await registry->mark_terminal_delivered("job_old", std::move(done));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: crash_child enqueue|drain <sessions root> <session id> <kill at op>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  auto id = core::SessionId::parse(argv[3]);
  if (!id || (mode != "enqueue" && mode != "drain")) return 2;
  auto [events, receiver] = rt::mpsc::channel<core::DaemonEvent>(8);
  auto queue = std::make_shared<daemon::session_resume::NotificationQueue>();
  queue->replace(daemon::session_resume::load_notification_queue_sibling(daemon::history::resolve_session_dir(root, *id)));
  auto registry = daemon::jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events, queue, root, *id, std::chrono::seconds(660), std::nullopt, std::nullopt});
  daemon::jobs::JobEntry old;
  old.tool_name = "shell_exec";
  old.status = core::JobStatus{core::JobStatus::Completed{0, std::nullopt}};
  registry->insert_entry_for_testing("job_old", old);
  daemon::jobs::JobEntry fresh = old;
  fresh.status = core::JobStatus{core::JobStatus::Running{}};
  registry->insert_entry_for_testing("job_new", fresh);

  KillAt seam(std::stoull(argv[4]));
  {
    const base::ScopedFileSystem scoped(seam);
    rt::Runtime runtime;
    runtime.block_on(act(registry, mode));
  }
  std::printf("ops %llu\n", static_cast<unsigned long long>(seam.ops()));
  return 0;
}
