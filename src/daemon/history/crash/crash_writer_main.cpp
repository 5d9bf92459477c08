// The writer process of the kill -9 suite. It reports every acknowledged append on standard
// output ("ack <messages>") so that the test knows, whenever it kills it, what must survive.
//   crash_writer scenario <sessions dir> <kill at op>   the fixed scenario; SIGKILLs itself
//                                                      before file-system operation n (0: never)
//   crash_writer random <sessions dir> <seed>          appends until killed, with random write
//                                                      and rename failures (rollbacks, latches)
//   crash_writer count <sessions dir> <n>              appends messages 0..n-1 one by one
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/fs_seam.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/crash/scenario.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::history::crash {
namespace {

namespace fs = std::filesystem;
using testing::FsOp;
using testing::TrackingFileSystem;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// Counts every durable-write call, kills the process at one of them, and fails log writes
// (half written, then ENOSPC) and renames on demand or at random.
class WriterSeam final : public TrackingFileSystem, public ScenarioHooks {
 public:
  WriterSeam(std::uint64_t kill_at, std::uint32_t seed, int log_write_permille, int rename_permille)
      : kill_at_(kill_at), rng_(seed), log_write_permille_(log_write_permille), rename_permille_(rename_permille) {}

  std::uint64_t ops() const { return ops_.load(); }

  void fail_next_log_write() override {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  void acknowledged(std::uint64_t messages) override { say(fmt::format("ack {}", messages)); }

 protected:
  Action before(const Call& call) override {
    if (++ops_ == kill_at_) ::kill(::getpid(), SIGKILL);
    std::lock_guard lock(mutex_);
    if (call.op == FsOp::rename && chance(rename_permille_)) return {EIO, false};
    if (call.op != FsOp::write || !call.path.ends_with("/log.jsonl")) return {};
    if (failing_fd_ == call.fd) {
      failing_fd_ = -1;
      return {ENOSPC, false};
    }
    if (fail_next_ || chance(log_write_permille_)) {
      fail_next_ = false;
      failing_fd_ = call.fd;
      say("fault");
      return {0, true};
    }
    return {};
  }

 private:
  bool chance(int permille) { return permille > 0 && static_cast<int>(rng_() % 1000) < permille; }

  std::atomic<std::uint64_t> ops_{0};
  std::uint64_t kill_at_;
  std::mutex mutex_;
  std::mt19937 rng_;
  int log_write_permille_;
  int rename_permille_;
  bool fail_next_ = false;
  int failing_fd_ = -1;
};

SessionCapture writer_capture() {
  return {"build", "model-x", std::make_shared<core::CredentialInventory>(),
          *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA")};
}

// Resumes the session like a daemon (load_history cuts a torn tail), then appends forever
// or up to `limit` messages.
rt::Task<int> append_loop(fs::path sessions_dir, WriterSeam* seam, std::uint32_t seed, std::uint64_t limit,
                          bool single) {
  const fs::path dir = session_dir(sessions_dir, crash_session_id());
  auto loaded = load_history(dir);
  if (!loaded) {
    say("error " + loaded.error().display());
    co_return 1;
  }
  auto state = std::make_shared<InProcessHistoryState>(sessions_dir, crash_session_id(), writer_capture());
  state->history_slots().messages->set(*loaded);
  std::uint64_t next = loaded->size();
  say(fmt::format("start {}", next));
  std::mt19937 rng(seed);
  for (std::uint64_t round = 0; next < limit; ++round) {
    const std::uint64_t size = single ? 1 : 1 + rng() % 5;
    std::vector<core::Message> batch;
    for (std::uint64_t i = 0; i < size && next + i < limit; ++i) batch.push_back(numbered(next + i, !single && rng() % 8 == 0));
    std::optional<usage::UsageSnapshot> usage;
    if (round % 2 == 0) usage = usage::UsageSnapshot{static_cast<std::uint32_t>(next + 1), 1};
    const std::uint64_t count = batch.size();
    const HistoryTx tx = HistoryTx::for_state(state);   // named: no temporaries inside co_await (gcc 12)
    auto r = co_await tx.append(std::move(batch), usage);
    if (r) {
      next += count;
      seam->acknowledged(next);
    } else {
      say("rollback " + r.error().display());
      if (!state->ensure_session_state_consistent()) {
        say("latched");
        co_return 3;
      }
    }
    if (!single && round % 20 == 19) {
      std::vector<core::Message> current = state->history_slots().messages->get().messages();
      auto rewritten = co_await tx.rewrite(std::move(current));
      say(rewritten ? "rewrite" : "rewrite failed");
    }
  }
  say("done");
  co_return 0;
}

}  // namespace
}  // namespace ow::daemon::history::crash

int main(int argc, char** argv) {
  using namespace ow::daemon::history::crash;
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path sessions_dir = argv[2];
  const std::uint64_t arg = std::stoull(argv[3]);
  if (mode == "scenario") {
    WriterSeam seam(arg, 1, 0, 0);
    ow::base::ScopedFileSystem installed(seam);
    auto failure = run_fixed_scenario(sessions_dir, seam);
    say(fmt::format("ops {}", seam.ops()));
    if (failure) {
      say("error " + *failure);
      return 1;
    }
    say("done");
    return 0;
  }
  const bool random = mode == "random";
  WriterSeam seam(0, static_cast<std::uint32_t>(arg), random ? 80 : 0, random ? 150 : 0);
  ow::base::ScopedFileSystem installed(seam);
  ow::rt::Runtime runtime({.worker_threads = 1});
  return runtime.block_on(append_loop(sessions_dir, &seam, static_cast<std::uint32_t>(arg),
                                      random ? UINT64_MAX : arg, !random));
}
