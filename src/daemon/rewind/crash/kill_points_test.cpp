// Kill -9 at every file-system operation of a rewind, from the marker's write to its removal,
// in a real child process over real files; whatever moment it dies at, the next start must
// give a session whose log is the old one or exactly the kept prefix (plus the plan carrier
// when a plan is active), whose todos and queue agree with that log, and which lost nothing it
// had acknowledged.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/rewind/rewind_testing.hpp"
#include "proc/child.hpp"

namespace ow::daemon::rewind {
namespace {

using namespace testing;

struct ChildRun {
  bool killed = false;
  bool done = false;                  // the driver reported the rewind as done
  std::vector<std::string> ops;       // "<name> <path>", in order
};

ChildRun run_child(const fs::path& sessions, const fs::path& project, std::uint64_t kill_at, const fs::path& report) {
  auto child = proc::spawn({.program = OW_REWIND_CRASH_CHILD,
                            .args = {sessions.string(), project.string(), std::to_string(kill_at), report.string()},
                            .stdout_mode = proc::Stdio::null,
                            .stderr_mode = proc::Stdio::inherit});
  if (!child) throw std::runtime_error(child.error().display());
  ChildRun out;
  for (;;) {
    auto status = child->try_wait();
    if (!status) throw std::runtime_error(status.error().display());
    if (*status) {
      if ((*status)->signal) {
        EXPECT_EQ(*(*status)->signal, SIGKILL);
        out.killed = true;
      } else {
        EXPECT_EQ((*status)->code, 0) << "child failed at kill point " << kill_at;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line == "done") out.done = true;
    if (line.starts_with("op ")) out.ops.push_back(line.substr(line.find(' ', 3) + 1));
  }
  return out;
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// With an active plan the rewound log ends in its carrier; without one the conversation is cut
// to the kept prefix alone, which the next start must still tell from a session that moved on.
TEST(RewindKillPoints, EveryKillBetweenMarkerAndRemovalResumesConsistently) {
  struct Row {
    const char* name;
    bool plan_active;
  };
  for (const Row row : {Row{"with a plan appendix", true}, Row{"without a plan appendix", false}}) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const fs::path templ = tmp.path() / "template";
    const fs::path project = tmp.path() / "project";
    fs::create_directories(project);
    const fs::path plan = tmp.path() / "plan.md";
    write_fixture(templ / "sessions", plan, row.plan_active);
    const fs::path sessions = tmp.path() / "run" / "sessions";
    const fs::path dir = history::session_dir(templ / "sessions", test_session_id());
    const std::vector<core::Message> before = *history::load_history_snapshot_from_path(history::log_path(dir));
    const std::string old_log = slurp(history::log_path(dir));
    const std::size_t kept = kKeptBeforeImagePrompt;
    const std::size_t rewound_size = kept + (row.plan_active ? 1 : 0);

    // A run that is never killed names the operations.
    copy_tree(templ, tmp.path() / "run");
    const ChildRun full = run_child(sessions, project, 0, tmp.path() / "report");
    ASSERT_TRUE(full.done);
    std::size_t first = 0;
    while (first < full.ops.size() && full.ops[first].find("rewind.pending.json") == std::string::npos) ++first;
    ASSERT_LT(first, full.ops.size()) << "the rewind never wrote its marker";
    std::size_t last = full.ops.size();
    while (last > 0 && full.ops[last - 1].find("rewind.pending.json") == std::string::npos) --last;

    std::size_t rolled_forward = 0, untouched = 0;
    for (std::uint64_t n = first + 1; n <= full.ops.size() + 1; ++n) {
      SCOPED_TRACE("kill before operation " + std::to_string(n) +
                   (n <= full.ops.size() ? " (" + full.ops[n - 1] + ")" : std::string(" (never)")));
      copy_tree(templ, tmp.path() / "run");
      fs::remove(tmp.path() / "report");
      const ChildRun run = run_child(sessions, project, n, tmp.path() / "report");
      EXPECT_EQ(run.killed, n <= full.ops.size());

      auto loaded = load_session(sessions, project);
      ASSERT_FALSE(loaded.error) << *loaded.error;
      const fs::path run_dir = history::session_dir(sessions, test_session_id());
      const auto log = *history::load_history_snapshot_from_path(history::log_path(run_dir));
      EXPECT_EQ(loaded.state->history_slots().messages->get().messages(), log);

      // The old log byte for byte, or exactly the kept prefix (plus the carrier with a plan).
      const bool rewound = log.size() == rewound_size;
      if (rewound) {
        ++rolled_forward;
        EXPECT_TRUE(std::equal(log.begin(), log.begin() + kept, before.begin()));
        if (row.plan_active) {
          EXPECT_TRUE(std::holds_alternative<core::Message::SystemReminder>(log.back().value)) << log.back().type_tag();
        }
      } else {
        ++untouched;
        EXPECT_EQ(slurp(history::log_path(run_dir)), old_log);
        EXPECT_FALSE(run.done) << "a rewind reported as done was undone";
      }
      // The stores agree with the log.
      EXPECT_EQ(*todo_store::list_todos(todo_store::TodoStorage(run_dir / "todos")),
                session_resume::replay_todos(log, log.size()));
      EXPECT_EQ(loaded.state->notification_queue().snapshot().size(), rewound ? 0u : 1u);
      EXPECT_EQ(session_resume::load_notification_queue_sibling(run_dir).size(), rewound ? 0u : 1u);
      EXPECT_FALSE(fs::exists(session_resume::rewind_marker_path(run_dir)));
      EXPECT_FALSE(fs::exists(session_resume::rewind_backup_path(run_dir)));
    }
    // Kills before the marker is in place leave the session as it was; every later one completes.
    EXPECT_GT(rolled_forward, 0u);
    EXPECT_GT(untouched, 0u);
    std::cout << row.name << ": kill points " << first + 1 << ".." << full.ops.size() << " (marker ops up to " << last
              << "): " << rolled_forward << " rolled forward, " << untouched << " untouched\n";
  }
}

}  // namespace
}  // namespace ow::daemon::rewind
