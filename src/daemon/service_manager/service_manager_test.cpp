// The matcher on a manual clock; the manager and its supervisor against real bash processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/service_manager/output_matcher.hpp"
#include "daemon/service_manager/service_manager.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::service_manager {
namespace {

using namespace std::chrono_literals;

std::vector<MatchedLine> drain(MatchReceiver& rx) {
  std::vector<MatchedLine> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST(OutputMatchForwarder, CutsLinesAndMatchesAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    bool finish;
    std::vector<std::string> lines;
  };
  const std::string long_line = "x" + std::string(599, 'y');
  const Case cases[] = {
      {"pattern split across two reads", {"one ag", "ent-notification two\n"}, false, {"one agent-notification two"}},
      {"pattern split across a line feed", {"agent-\nnotification\n"}, false, {}},
      {"CR before LF dropped", {"abc agent-notification\r\n"}, false, {"abc agent-notification"}},
      {"CR inside a line kept", {"a\rb agent-notification\n"}, false, {"a\rb agent-notification"}},
      {"unterminated last line sent by finish", {"tail agent-notification"}, true, {"tail agent-notification"}},
      {"unterminated line without the pattern dropped", {"nothing here"}, true, {}},
      {"two matching lines in one read", {"agent-notification 1\nno\nagent-notification 2\n"}, false,
       {"agent-notification 1", "agent-notification 2"}},
  };
  for (const Case& c : cases) {
    rt::ManualClock clock;
    auto shared = shared_rate_limiter(clock);
    auto pair = notifier_channel();
    MatchReceiver rx = std::move(pair.second);
    OutputMatchForwarder f(0, "agent-notification", pair.first, shared);
    for (const std::string& r : c.reads) f.feed(r);
    if (c.finish) f.finish();
    std::vector<std::string> got;
    for (const MatchedLine& m : drain(rx)) {
      EXPECT_EQ(m.stream, core::ServiceOutputStream::Stdout) << c.name;
      got.push_back(m.line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(OutputMatchForwarder, LongLinesAreCutAt512Bytes) {
  rt::ManualClock clock;
  auto shared = shared_rate_limiter(clock);
  auto pair = notifier_channel();
  MatchReceiver rx = std::move(pair.second);
  OutputMatchForwarder f(1, "MATCH", pair.first, shared);
  const std::string line = "MATCH" + std::string(595, 'z');
  f.feed(line + "\n");
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].stream, core::ServiceOutputStream::Stderr);
  EXPECT_EQ(got[0].line, line.substr(0, 512) + "…[truncated]");
}

TEST(OutputMatchForwarder, AClosedNotifierOnlyCounts) {
  rt::ManualClock clock;
  auto shared = shared_rate_limiter(clock);
  auto pair = notifier_channel();
  OutputMatchForwarder f(0, "hit", pair.first, shared);
  { MatchReceiver gone = std::move(pair.second); }
  f.feed("hit 1\nhit 2\n");
  EXPECT_EQ(f.dropped(), 2u);   // both lines of the read were matched before the send failed
  f.feed("hit 3\n");
  EXPECT_EQ(f.dropped(), 2u);   // after it, nothing matches any more
  EXPECT_EQ(shared->suppressed, 2u);
  f.finish();
}

struct Sent {
  std::vector<core::NotificationType> types;
};

NotificationSink recording_sink(std::shared_ptr<Sent> sent) {
  return [sent](core::NotificationType type, std::string) -> rt::Task<void> {
    sent->types.push_back(std::move(type));
    return []() -> rt::Task<void> { co_return; }();
  };
}

rt::Task<void> flood(rt::TestRuntime& runtime, std::shared_ptr<Sent> sent) {
  auto shared = shared_rate_limiter(runtime.clock());
  auto pair = notifier_channel();
  MatchSender tx = std::move(pair.first);
  std::string name = "web";
  NotificationSink sink = recording_sink(sent);
  auto notifier = rt::spawn(run_output_notifier(std::move(name), std::move(pair.second), shared, std::move(sink), runtime.clock()));
  for (int i = 0; i < 7; ++i) {
    MatchedLine m{"line " + std::to_string(i), false, core::ServiceOutputStream::Stdout};
    (void)co_await tx.send(std::move(m));
  }
  co_await rt::sleep(runtime.clock(), 15s);   // past the first window's end
  { MatchSender drop = std::move(tx); }
  (void)co_await notifier.join();
}

TEST(OutputNotifier, FloodIsLimitedAndSummarisedAtTheNextWindow) {
  rt::TestRuntime runtime;
  auto sent = std::make_shared<Sent>();
  runtime.block_on(flood(runtime, sent));
  ASSERT_EQ(sent->types.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    const auto* out = std::get_if<core::NotificationType::ServiceOutput>(&sent->types[i].v);
    ASSERT_NE(out, nullptr) << i;
    EXPECT_EQ(out->line, "line " + std::to_string(i));
    EXPECT_EQ(out->service_name, "web");
  }
  const auto* summary = std::get_if<core::NotificationType::ServiceOutputSuppressed>(&sent->types[5].v);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->count, 2u);
}

TEST(RateLimiter, OpensANewWindowAfterTenSeconds) {
  rt::ManualClock clock;
  NotificationRateLimiter limiter(clock.now());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.allow(clock.now()));
    limiter.count_one();
  }
  EXPECT_FALSE(limiter.allow(clock.now()));
  clock.advance(9s);
  EXPECT_FALSE(limiter.allow(clock.now()));
  clock.advance(1s);
  EXPECT_TRUE(limiter.allow(clock.now()));
}

TEST(ServiceNames, AcceptLettersDigitsUnderscoreAndHyphenUpTo64Bytes) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},       {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"web.api", false},
      {"web api", false}, {"wéb", false},              {"Web_api-2", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_valid_service_name(name), ok) << name;
}

TEST(ServiceBackoff, DoublesFromOneSecond) {
  EXPECT_EQ(backoff(0), 1s);
  EXPECT_EQ(backoff(1), 1s);
  EXPECT_EQ(backoff(2), 2s);
  EXPECT_EQ(backoff(3), 4s);
}

TEST(ServiceErrors, NamePermanentQuotesTheName) {
  EXPECT_EQ(ServiceError{ServiceError::NamePermanent{"web"}}.display(),
            "service name 'web' is permanent for this session because it was stopped; start the service under a new "
            "name");
  EXPECT_EQ(ServiceError{ServiceError::StartFailed{"boom"}}.display(), "service failed to start: boom");
}

// A manager over a real registry and bash, on a real multi-thread runtime.
struct Services {
  base::TempDir tmp;
  core::SessionId session = core::SessionId::random();
  rt::Runtime runtime;
  std::pair<rt::mpsc::Sender<core::DaemonEvent>, rt::mpsc::Receiver<core::DaemonEvent>> events =
      rt::mpsc::channel<core::DaemonEvent>(1024);
  std::shared_ptr<jobs::JobRegistry> registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, tmp.path(), session, 660s, std::nullopt, std::nullopt});
  std::shared_ptr<ShellServiceManager> manager =
      make_service_manager(tmp.path(), session, registry, events.first, shell_process::ShellBehavior{"/bin/bash", {}});

  ServiceSpec spec(std::string command) {
    ServiceSpec s;
    s.command = std::move(command);
    s.cwd = tmp.path();
    s.env = {{"PATH", "/usr/bin:/bin"}};
    return s;
  }
  std::string log(const std::string& name) {
    std::ifstream in(manager->shell_dir() / (name + ".stdout"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  core::ServiceState state_of(const std::string& name) { return manager->status(name).at(0).state; }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ShellServiceManager, StartStatusStopAndTheNameStaysRetired) {
  Services s;
  auto started = s.runtime.block_on(s.manager->start("web", s.spec("echo hello; exec sleep 30"), std::nullopt));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->job_id, "shell_service:web");
  ASSERT_TRUE(started->pid);
  auto all = s.manager->status(std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].state, core::ServiceState{core::ServiceState::Running{}});
  auto snapshot = s.registry->snapshot("shell_service:web");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->service_state, core::ServiceState{core::ServiceState::Running{}});
  EXPECT_TRUE(s.wait_for([&] { return s.log("web") == "hello\n"; }));

  auto again = s.runtime.block_on(s.manager->start("web", s.spec("true"), std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<ServiceError::NameInUse>(again.error().v));

  ASSERT_TRUE(s.runtime.block_on(s.manager->stop("web")));
  EXPECT_FALSE(alive(static_cast<pid_t>(*started->pid)));
  EXPECT_EQ(s.state_of("web"), core::ServiceState{core::ServiceState::Stopped{}});
  auto retired = s.runtime.block_on(s.manager->start("web", s.spec("true"), std::nullopt));
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().display(),
            "service name 'web' is permanent for this session because it was stopped; start the service under a new "
            "name");
  auto restart = s.runtime.block_on(s.manager->restart("web"));
  ASSERT_FALSE(restart);
  EXPECT_TRUE(std::holds_alternative<ServiceError::NamePermanent>(restart.error().v));
  EXPECT_TRUE(s.wait_for([&] {
    auto e = s.registry->entry("shell_service:web");
    return e && e->status.is_terminal();
  }));
}

TEST(ShellServiceManager, ACleanExitIsFinalAndStopThenSaysSupervisorExited) {
  Services s;
  ASSERT_TRUE(s.runtime.block_on(s.manager->start("once", s.spec("echo done"), std::nullopt)));
  EXPECT_TRUE(s.wait_for([&] { return s.state_of("once") == core::ServiceState{core::ServiceState::Stopped{}}; }));
  EXPECT_TRUE(s.wait_for([&] {
    auto out = s.registry->get_output("shell_service:once");
    return out && std::get<std::string>(out->content.value) == "service stopped";
  }));
  auto stop = s.runtime.block_on(s.manager->stop("once"));
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().display(), "service supervisor exited");
  auto start = s.runtime.block_on(s.manager->start("once", s.spec("true"), std::nullopt));
  ASSERT_FALSE(start);
  EXPECT_TRUE(std::holds_alternative<ServiceError::NameInUse>(start.error().v));
}

TEST(ShellServiceManager, AFailedLaunchLeavesNothingBehind) {
  Services s;
  ServiceSpec spec = s.spec("true");
  spec.cwd = s.tmp.path() / "missing";
  auto started = s.runtime.block_on(s.manager->start("bad", spec, std::nullopt));
  ASSERT_FALSE(started);
  EXPECT_TRUE(std::holds_alternative<ServiceError::StartFailed>(started.error().v)) << started.error().display();
  EXPECT_TRUE(s.manager->status(std::nullopt).empty());
  EXPECT_FALSE(s.registry->entry("shell_service:bad"));
}

TEST(ShellServiceManager, StopEndsATermTrappingServiceAndItsChildren) {
  Services s;
  const std::string script = "trap '' TERM; sleep 300 & echo $! > child.pid; while :; do sleep 1; done";
  auto started = s.runtime.block_on(s.manager->start("stubborn", s.spec(script), std::nullopt));
  ASSERT_TRUE(started) << started.error().display();
  const auto pid_file = s.tmp.path() / "child.pid";
  ASSERT_TRUE(s.wait_for([&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(pid_file, ec);
    return !ec && size > 1;
  }));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.runtime.block_on(s.manager->stop("stubborn")));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 9s);
  EXPECT_TRUE(s.wait_for([&] { return !alive(child); }, 5s));
  EXPECT_FALSE(alive(static_cast<pid_t>(*started->pid)));
}

TEST(ShellServiceManager, AGrandchildHoldingThePipeDoesNotHoldTheSupervisor) {
  Services s;
  // The grandchild leaves the service's group, so the group's SIGKILL spares it and it keeps
  // standard output and error open; the supervisor gives up on each pump after 2 s and ends the
  // service. (The pause lets setsid move it out before the service's end kills its group.)
  const std::string script = "setsid sleep 30 & echo $! > holder.pid; sleep 0.5; exit 0";
  ASSERT_TRUE(s.runtime.block_on(s.manager->start("leaky", s.spec(script), std::nullopt)));
  EXPECT_TRUE(s.wait_for([&] { return s.state_of("leaky") == core::ServiceState{core::ServiceState::Stopped{}}; }));
  EXPECT_TRUE(s.wait_for([&] {
    auto e = s.registry->entry("shell_service:leaky");
    return e && e->status.is_terminal();
  }));
  pid_t holder = 0;
  std::ifstream(s.tmp.path() / "holder.pid") >> holder;
  if (holder > 0) ::kill(holder, SIGKILL);
}

TEST(ShellServiceManager, RestartKeepsTheLogAndAppendsTheNewRun) {
  Services s;
  ASSERT_TRUE(s.runtime.block_on(s.manager->start("api", s.spec("echo run; exec sleep 30"), std::nullopt)));
  ASSERT_TRUE(s.wait_for([&] { return s.log("api") == "run\n"; }));
  ASSERT_TRUE(s.runtime.block_on(s.manager->restart("api")));
  EXPECT_TRUE(s.wait_for([&] { return s.log("api") == "run\nrun\n"; }));
  EXPECT_EQ(s.manager->status("api").at(0).restarts, 0u);
  s.runtime.block_on(s.manager->shutdown(std::chrono::steady_clock::now()));
  EXPECT_EQ(s.state_of("api"), core::ServiceState{core::ServiceState::Stopped{}});
  auto after = s.runtime.block_on(s.manager->start("late", s.spec("true"), std::nullopt));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "service is shutting down");
}

}  // namespace
}  // namespace ow::daemon::service_manager
