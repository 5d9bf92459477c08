// The liveness watchdog's tick loop on fake counters, a manual clock and a sleep of the test's
// own, writing a real trail file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_other_user.hpp"
#include "daemon/startup/runtime_liveness.hpp"
#include "daemon/startup/runtime_liveness_loop.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/runtime_workers.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::runtime_liveness {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using session_history::testing::mode_of;
using session_history::testing::slurp;
using session_history::testing::TempDir;
using namespace std::chrono_literals;

// What changes before one tick.
struct Step {
  bool probe = true;     // the probe advances
  bool log = true;       // the log grows
  bool drop = false;     // a log line is dropped
  bool canary = false;   // the canary is raised (it stays raised)
  bool shutdown = false; // the shutdown signal changes before this tick
};

struct Outcome {
  std::vector<std::string> statuses;     // per tick
  std::vector<std::string> writer_states;
  std::vector<int> alerts;               // alert records per tick
  std::vector<std::string> notices;      // "<tick>: <text>"
  std::vector<json::object> lines;
};

struct Rig {
  TempDir dir;
  fs::path log = dir.path() / "d.log";
  fs::path trail = dir.path() / "d.liveness.jsonl";
  std::shared_ptr<std::atomic<std::uint64_t>> probe = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> canary = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<NotifierQueue> queue = std::make_shared<NotifierQueue>(kNotifierCapacity);
  std::shared_ptr<WatchdogShared> shared = std::make_shared<WatchdogShared>();
  std::atomic<bool> shutdown{false};
  // Runs before each tick (1-based) after the step was applied.
  std::function<void(std::size_t)> before_tick;
  bool drain_notices = true;  // false: the notifier is stuck and nothing leaves the queue

  Rig() {
    shared->clock = clock;
    shared->trail.path = trail;
  }

  Outcome run(const std::vector<Step>& steps) {
    Outcome out;
    std::size_t sleeps = 0;
    const auto drain = [&](std::size_t tick) {
      if (!drain_notices) return;
      while (auto line = queue->try_receive()) out.notices.push_back(std::to_string(tick) + ": " + *line);
    };
    WatchdogInputs in;
    in.probe = probe;
    in.bytes_written = bytes;
    in.dropped_lines = dropped;
    in.canary = canary;
    in.log_path = log;
    in.shutdown_signalled = [this] { return shutdown.load(); };
    in.runtime_snapshot = [] {
      RuntimeSnapshot s;
      s.num_workers = 3;
      s.workers.resize(3);
      return s;
    };
    in.clock = clock;
    in.sleep = [&](std::chrono::milliseconds d) {
      drain(sleeps);
      ++sleeps;
      clock->advance(d);
      if (sleeps > steps.size()) {
        disarm_watchdog(*shared, "test_done");
        return;
      }
      const Step& s = steps[sleeps - 1];
      if (s.probe) probe->fetch_add(1);
      if (s.log) bytes->fetch_add(100);
      if (s.drop) dropped->fetch_add(1);
      if (s.canary) canary->store(true);
      if (s.shutdown) shutdown.store(true);
      if (before_tick) before_tick(sleeps);
    };
    watchdog_loop(std::move(in), shared, NotifierSender(queue), WatchdogThresholds{});
    drain(sleeps);
    std::istringstream text(slurp(trail));
    std::string line;
    while (std::getline(text, line)) {
      json::object o = json::parse(line).as_object();
      if (o.at("type") == "tick") {
        out.statuses.emplace_back(o.at("status").as_string());
        out.writer_states.emplace_back(o.at("writer_state").as_string());
        out.alerts.push_back(0);
      } else if (o.at("type") == "alert") {
        ++out.alerts.back();
      }
      out.lines.push_back(std::move(o));
    }
    return out;
  }
};

std::vector<Step> repeat(std::size_t n, Step s) { return std::vector<Step>(n, s); }

std::vector<std::string> statuses(std::initializer_list<std::pair<std::size_t, const char*>> runs) {
  std::vector<std::string> out;
  for (auto [n, name] : runs) out.insert(out.end(), n, name);
  return out;
}

struct Row {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> statuses;
  std::vector<std::string> notices;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  out.push_back({"probe never advances", repeat(5, Step{.probe = false}),
                 statuses({{2, "warmup"}, {3, "runtime_stalled"}}), {"3: ostrawind daemon liveness ALERT: runtime_stalled"}});
  {
    std::vector<Step> steps = repeat(5, Step{.probe = false});
    steps[0].probe = true;
    out.push_back({"advance then stop", steps,
                   statuses({{1, "healthy"}, {1, "warmup"}, {1, "healthy"}, {2, "runtime_stalled"}}),
                   {"4: ostrawind daemon liveness ALERT: runtime_stalled"}});
  }
  out.push_back({"frozen log without canary", repeat(7, Step{.log = false}),
                 statuses({{5, "healthy"}, {2, "logger_stalled"}}), {"6: ostrawind daemon liveness ALERT: logger_stalled"}});
  {
    // The canary seen in tick 1; the log stops after it, one tick only drops lines.
    std::vector<Step> steps = {Step{.canary = true}, Step{.log = false, .drop = true}, Step{.log = false},
                               Step{.log = false}, Step{}};
    out.push_back({"canary with frozen ticks and a degraded one", steps,
                   statuses({{3, "healthy"}, {1, "logger_stalled"}, {1, "healthy"}}),
                   {"4: ostrawind daemon liveness ALERT: logger_stalled", "5: ostrawind daemon liveness recovered"}});
  }
  {
    // The log freezes with the runtime; when the probe comes back the log is still frozen.
    std::vector<Step> steps = {Step{.canary = true}, Step{.probe = false, .log = false},
                               Step{.probe = false, .log = false}, Step{.probe = false, .log = false},
                               Step{.log = false}, Step{}};
    out.push_back({"a direct change of alert kind, then recovery", steps,
                   statuses({{1, "healthy"}, {1, "warmup"}, {1, "healthy"}, {1, "runtime_stalled"},
                             {1, "logger_stalled"}, {1, "healthy"}}),
                   {"4: ostrawind daemon liveness ALERT: runtime_stalled",
                    "5: ostrawind daemon liveness ALERT: logger_stalled", "6: ostrawind daemon liveness recovered"}});
  }
  {
    // Shutdown seen in tick 3: ticks 3 to 6 shut down; tick 7 stalls for want of progress in it
    // alone, tick 8 with progress follows the normal rules.
    std::vector<Step> steps = {Step{}, Step{}, Step{.shutdown = true}, Step{}, Step{}, Step{}, Step{.probe = false},
                               Step{}};
    out.push_back({"shutdown seen in tick 3", steps,
                   statuses({{2, "healthy"}, {4, "shutting_down"}, {1, "runtime_stalled"}, {1, "healthy"}}),
                   {"7: ostrawind daemon liveness ALERT: runtime_stalled", "8: ostrawind daemon liveness recovered"}});
  }
  return out;
}

TEST(WatchdogLoop, DecidesEachTickAndNoticesChanges) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Rig rig;
    const Outcome got = rig.run(row.steps);
    EXPECT_EQ(got.statuses, row.statuses);
    EXPECT_EQ(got.notices, row.notices);
    for (std::size_t i = 0; i < got.statuses.size() && i < got.alerts.size(); ++i) {
      const bool alert = got.statuses[i] == "runtime_stalled" || got.statuses[i] == "logger_stalled";
      EXPECT_EQ(got.alerts[i], alert ? 1 : 0) << "tick " << i + 1;
    }
    ASSERT_FALSE(got.lines.empty());
    EXPECT_EQ(got.lines.back().at("type"), "disarmed");
    EXPECT_EQ(got.lines.back().at("reason"), "test_done");
  }
}

TEST(WatchdogLoop, DegradedTickIsNoStallButCountsAsFrozen) {
  Rig rig;
  const Outcome got = rig.run({Step{.canary = true}, Step{.log = false, .drop = true}, Step{.log = false},
                               Step{.log = false}});
  EXPECT_EQ(got.writer_states, (std::vector<std::string>{"advancing", "degraded_dropping", "frozen", "frozen"}));
  EXPECT_EQ(got.statuses.back(), "logger_stalled");
}

TEST(WatchdogLoop, RecordsCarryTheirKeysInOrder) {
  Rig rig;
  rig.before_tick = [&](std::size_t tick) {
    if (tick == 1) {
      std::ofstream(rig.log) << "0123456789";
    }
  };
  const Outcome got = rig.run(repeat(3, Step{.probe = false}));
  ASSERT_EQ(got.lines.size(), 5u);  // warmup, warmup, stalled tick + alert, disarmed
  std::vector<std::string> keys;
  for (const auto& kv : got.lines[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ts", "tick", "status", "runtime_probe", "writer_state", "log_bytes",
                                            "dropped_lines", "dropped_notifications", "canary_observed", "num_workers",
                                            "num_blocking_threads", "blocking_queue_depth", "num_alive_tasks",
                                            "global_queue_depth"}));
  EXPECT_TRUE(std::string(got.lines[0].at("ts").as_string()).ends_with("+00:00"));
  EXPECT_EQ(got.lines[0].at("log_bytes"), 10);
  EXPECT_EQ(got.lines[0].at("writer_state"), "advancing");
  const json::object& alert = got.lines[3];
  keys.clear();
  for (const auto& kv : alert) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "alert", "ts", "last_probe_age_ms", "probe_ever_advanced",
                                            "canary_observed", "log_pipeline", "runtime", "thread_states"}));
  EXPECT_EQ(alert.at("alert"), "runtime_stalled");
  EXPECT_EQ(alert.at("last_probe_age_ms"), 30000);  // three 10 s ticks since the loop started
  EXPECT_TRUE(alert.at("thread_states").is_null());
  EXPECT_EQ(alert.at("runtime").at("workers").as_array().size(), 3u);
  EXPECT_EQ(alert.at("runtime").at("workers").at(0).at("thread_id"), "unknown");
  EXPECT_EQ(alert.at("runtime").at("poll_time_histogram_enabled"), false);
  EXPECT_EQ(got.lines[4].at("type"), "disarmed");
  EXPECT_EQ(mode_of(rig.trail) & 0777, 0600u);
}

TEST(WatchdogLoop, RecreatesADeletedTrail) {
  Rig rig;
  rig.before_tick = [&](std::size_t tick) {
    if (tick == 2) fs::remove(rig.trail);
  };
  const Outcome got = rig.run(repeat(3, Step{}));
  // Tick 1 went with the removed file; the new one starts at tick 2.
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0].at("tick"), 2);
  EXPECT_TRUE(got.notices.empty());
}

TEST(WatchdogLoop, ReportsAnUnwritableTrailOncePerMinute) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  TempDir outer;
  const fs::path dir = outer.path() / "logs";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(outer.path().c_str(), base::kUnprivilegedId, base::kUnprivilegedId), 0);
  ASSERT_EQ(::chown(dir.c_str(), base::kUnprivilegedId, base::kUnprivilegedId), 0);
  auto text = base::run_as_unprivileged([&] {
    Rig rig;
    rig.trail = dir / "d.liveness.jsonl";
    rig.shared->trail.path = rig.trail;
    ::chmod(dir.c_str(), 0500);
    // Twelve 10 s ticks: failures at ticks 1 and 7 (60 s apart) are reported, none between.
    const Outcome got = rig.run(repeat(12, Step{}));
    std::string out;
    for (const auto& n : got.notices) out += n + "\n";
    return out;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "1: ostrawind liveness trail write failed: Permission denied\n"
            "7: ostrawind liveness trail write failed: Permission denied\n");
}

TEST(WatchdogLoop, StopFlagEndsTheLoopWithoutAnotherRecord) {
  Rig rig;
  disarm_watchdog(*rig.shared, "serve_exited");
  disarm_watchdog(*rig.shared, "dropped");
  const Outcome got = rig.run(repeat(3, Step{}));
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0].at("type"), "disarmed");
  EXPECT_EQ(got.lines[0].at("reason"), "serve_exited");
  std::vector<std::string> keys;
  for (const auto& kv : got.lines[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "ts", "reason"}));
}

TEST(WatchdogLoop, ANoticeTheFullQueueRefusesIsCountedInTheNextTickRecord) {
  Rig rig;
  rig.drain_notices = false;
  NotifierSender filler(rig.queue);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(filler.try_send("waiting"));
  const Outcome got = rig.run(repeat(4, Step{.probe = false}));  // tick 3 sends the ALERT
  ASSERT_EQ(got.statuses.size(), 4u);
  std::vector<std::int64_t> dropped;
  for (const auto& line : got.lines)
    if (line.at("type") == "tick") dropped.push_back(line.at("dropped_notifications").as_int64());
  EXPECT_EQ(dropped, (std::vector<std::int64_t>{0, 0, 0, 1}));
}

TEST(NotifierQueue, AFullQueueDropsTheNinthNoticeAndCountsIt) {
  auto queue = std::make_shared<NotifierQueue>(kNotifierCapacity);
  std::optional<NotifierSender> sender(std::in_place, queue);
  std::atomic<std::uint64_t> dropped{0};
  for (int i = 1; i <= 9; ++i) send_liveness_notice(sender, dropped, "notice " + std::to_string(i));
  EXPECT_EQ(dropped.load(), 1u);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(queue->try_receive(), "notice " + std::to_string(i));
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  send_liveness_notice(std::nullopt, dropped, "no notifier");
  EXPECT_EQ(dropped.load(), 2u);
  sender.reset();
  EXPECT_EQ(queue->receive(), std::nullopt) << "the receiver ends once every sender is gone";
}

// The two threads end to end: a notice reaches the writer on the notifier thread, even one that
// was blocked while the watchdog went on ticking, and the trail ends with the disarm.
TEST(WatchdogSpawn, TicksOnItsOwnThreadsAndEndsWithTheDisarm) {
  struct Blocking final : DiagnosticWriter {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> written;
    std::expected<void, std::error_code> write_diagnostic(std::string_view text) override {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
      written.emplace_back(text);
      return {};
    }
  };
  TempDir dir;
  auto writer = std::make_shared<Blocking>();
  auto shutdown = rt::watch::channel<bool>(false);
  auto probe = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto config = RuntimeLivenessConfig::for_daemon(dir.path() / "d.liveness.jsonl", dir.path() / "d.log", nullptr,
                                                  nullptr, nullptr, probe, nullptr, shutdown.second);
  config.diagnostics = writer;
  config.tick_interval = 20ms;
  auto handle = spawn(std::move(config));
  // The probe never moves: tick 3 sends the one ALERT, which waits in the blocked writer.
  const fs::path trail = dir.path() / "d.liveness.jsonl";
  for (int i = 0; i < 500 && slurp(trail).find("\"type\":\"alert\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(slurp(trail).find("\"type\":\"alert\""), std::string::npos);
  handle.disarm("serve_exited");
  {
    std::lock_guard lock(writer->m);
    writer->open = true;
  }
  writer->cv.notify_all();
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(writer->m);
      if (!writer->written.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(writer->m);
  EXPECT_EQ(writer->written, (std::vector<std::string>{"ostrawind daemon liveness ALERT: runtime_stalled"}));
  const std::string text = slurp(trail);
  EXPECT_TRUE(text.ends_with("\"reason\":\"serve_exited\"}\n")) << text;
}

TEST(RuntimeWorkers, NamesEachWorkerThread) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  std::vector<rt::WorkerThread> workers;
  for (int i = 0; i < 500; ++i) {
    workers = rt::worker_threads(&runtime);
    if (workers.size() == 2 && workers[0].thread_id && workers[1].thread_id) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[1].index, 1u);
  ASSERT_TRUE(workers[0].thread_id && workers[1].thread_id);
  EXPECT_NE(*workers[0].thread_id, *workers[1].thread_id);
  const RuntimeSnapshot s = snapshot_runtime(&runtime);
  EXPECT_EQ(s.num_workers, 2u);
  EXPECT_EQ(s.workers.size(), 2u);
  auto other = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 1});
  const rt::Runtime* gone = other.get();
  other.reset();
  EXPECT_EQ(rt::live_metrics(gone), std::nullopt) << "a destroyed runtime is never read";
  EXPECT_TRUE(rt::worker_threads(gone).empty());
}

}  // namespace
}  // namespace ow::daemon::runtime_liveness
