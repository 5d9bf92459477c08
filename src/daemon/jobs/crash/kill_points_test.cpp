// Kill -9 at every file-system operation of the notification queue's persistence, in a real
// child process over real files: after each kill the side file reads back whole and holds the
// queue from before the change or from after it, and a resumed daemon's load restores exactly
// that queue.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "proc/child.hpp"

namespace ow::daemon::jobs {
namespace {

namespace fs = std::filesystem;
namespace sr = session_resume;

// True when the child killed itself, false when it finished.
bool run_child(const std::string& mode, const fs::path& root, const core::SessionId& id, std::uint64_t kill_at) {
  auto child = proc::spawn({.program = OW_JOBS_CRASH_CHILD,
                            .args = {mode, root.string(), id.as_str(), std::to_string(kill_at)},
                            .stdout_mode = proc::Stdio::null,
                            .stderr_mode = proc::Stdio::inherit});
  if (!child) throw std::runtime_error(child.error().display());
  for (;;) {
    auto status = child->try_wait();
    if (!status) throw std::runtime_error(status.error().display());
    if (*status) {
      if ((*status)->signal) {
        EXPECT_EQ(*(*status)->signal, SIGKILL);
        return true;
      }
      EXPECT_EQ((*status)->code, 0) << mode << " child failed at kill point " << kill_at;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

sr::QueuedNotification queued(std::string source) {
  core::Notification n;
  n.id = core::NotificationId::new_v7();
  n.notification_type = core::NotificationType{core::NotificationType::JobComplete{0}};
  n.summary = "job " + source + " completed (exit 0)";
  n.source = std::move(source);
  n.detail = rl::RawJson{R"({"output_tail":"old","output_size_bytes":3})"};
  return {n, std::nullopt};
}

std::vector<std::string> sources(const std::vector<sr::QueuedNotification>& q) {
  std::vector<std::string> out;
  for (const auto& e : q) out.push_back(e.notification.source);
  return out;
}

TEST(NotificationQueueKillPoints, EverySideFileReadsBackOldOrNew) {
  struct Mode {
    std::string name;
    std::vector<std::string> after;
  };
  const std::vector<Mode> modes = {{"enqueue", {"job_old", "job_other", "job_new"}}, {"drain", {"job_other"}}};
  const std::vector<std::string> before = {"job_old", "job_other"};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::uint64_t kills = 0;
    bool finished = false;
    for (std::uint64_t n = 1; n < 200 && !finished; ++n) {
      const base::TempDir root;
      const core::SessionId id = core::SessionId::random();
      const fs::path dir = history::resolve_session_dir(root.path(), id);
      fs::create_directories(dir);
      sr::NotificationQueue seed;
      ASSERT_TRUE(sr::enqueue_and_persist_sync(dir, seed, queued("job_old")));
      ASSERT_TRUE(sr::enqueue_and_persist_sync(dir, seed, queued("job_other")));

      const bool killed = run_child(mode.name, root.path(), id, n);
      if (killed) {
        ++kills;
      } else {
        finished = true;
      }
      std::ifstream in(sr::notifications_sibling_path(dir), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      auto parsed = rl::try_from_json<std::vector<sr::QueuedNotification>>(text);
      ASSERT_TRUE(parsed) << "kill point " << n << ": " << parsed.error().display() << "\n" << text;
      const std::vector<std::string> got = sources(*parsed);
      if (finished) {
        EXPECT_EQ(got, mode.after) << "the finished run";
      } else {
        EXPECT_TRUE(got == before || got == mode.after) << "kill point " << n << ": " << text;
      }
      EXPECT_EQ(sr::load_notification_queue_sibling(dir), *parsed) << "a resumed daemon restores the file";
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(kills, 3u) << "open, write, fsync and rename are each a kill point";
  }
}

}  // namespace
}  // namespace ow::daemon::jobs
