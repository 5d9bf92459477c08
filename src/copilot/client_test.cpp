#include "copilot/client.hpp"

#include "base/test_temp_dir.hpp"
#include "copilot/stand_in_testing.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace ow::copilot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::count_events;
using testing::read_text;
using testing::StandIn;
using testing::wait_until;

template <class T>
T run_on(rt::Runtime& runtime, rt::Task<T> task) {
  return runtime.block_on(std::move(task));
}


// Gone, or a zombie left for the orphan reaper.
bool has_ended(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

rt::Task<std::pair<bool, bool>> start_twice(CopilotClient* client) {
  auto first = rt::spawn(client->ensure_started());
  auto second = rt::spawn(client->ensure_started());
  auto a = co_await first.join();
  auto b = co_await second.join();
  co_return std::pair{a && a->has_value(), b && b->has_value()};
}

TEST(CopilotClient, StartsOnceAsksWhoIsSignedInAndStopsInOrder) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  auto [a, b] = run_on(runtime, start_twice(&client));
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(count_events(stand_in.log, "start"), 1);
  EXPECT_THAT(read_text(stand_in.log), HasSubstr("\"copilot_home\": \"" + (stand_in.work / "home").string() + "\""));
  auto status = run_on(runtime, client.request("auth.getStatus", "{}"));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(*status, R"({"isAuthenticated":true,"login":"octo"})");
  auto unknown = run_on(runtime, client.request("no.such", "{}"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(unknown.error().is_transport());
  EXPECT_EQ(run_on(runtime, client.setup_error(unknown.error())).display(), "Copilot SDK error: unknown method no.such");
  auto stopped = run_on(runtime, client.shutdown());
  EXPECT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_EQ(count_events(stand_in.log, "exit"), 1);
  EXPECT_FALSE(client.transport_closed());
  auto outcome = client.stop_outcome().borrow();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  EXPECT_TRUE(run_on(runtime, client.shutdown()).has_value());  // again: nothing to do
}

TEST(CopilotClient, ADeadCliShowsAsATransportClosedUntilForceStop) {
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  ASSERT_TRUE(client.pid());
  ASSERT_EQ(::kill(*client.pid(), SIGKILL), 0);
  EXPECT_TRUE(run_on(runtime, wait_until([&client] { return client.transport_closed(); })));
  auto after = run_on(runtime, client.request("auth.getStatus", "{}"));
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is_transport());
  EXPECT_EQ(run_on(runtime, client.setup_error(after.error())).display(), "Copilot client transport closed during session setup");
  EXPECT_TRUE(client.transport_watch().borrow());
  client.force_stop();
  EXPECT_FALSE(client.transport_closed());
  client.force_stop();  // again: nothing happens
}

TEST(CopilotClient, AStopTheCliNeverAnswersEndsWithAKill) {
  StandIn stand_in(R"(, "shutdown": "hang")");
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  int pid = *client.pid();
  auto stopped = run_on(runtime, client.shutdown());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(),
            "Copilot SDK error: sdk client stop failed: the CLI did not answer the stop request; the CLI did not exit and was killed");
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  auto outcome = client.stop_outcome().borrow();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST(CopilotClient, FailedHandshakesKeepNothingAndAreRetried) {
  struct Row {
    std::string scenario;
    std::string error;
  };
  std::vector<Row> rows = {
      {R"(, "initialize": "die")", "failed to start Copilot SDK client: handshake failed: connection closed"},
      {R"(, "initialize": "junk")", "failed to start Copilot SDK client: handshake failed: startup negotiation failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    StandIn stand_in(row.scenario);
    rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
    CopilotClient client(stand_in.runtime, stand_in.config());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto started = run_on(runtime, client.ensure_started());
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().display(), row.error);
    }
    EXPECT_EQ(count_events(stand_in.log, "start"), 2);
  }
}

TEST(CopilotClient, ARuntimeFailureIsReportedWithItsId) {
  base::TempDir root;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto manager = std::make_shared<RuntimeManager>(root.path(), std::vector<Pin>{Pin{"pin", "linux-x64", "a.tar.gz", "", "copilot"}}, "",
                                                  [](const fs::path& exe) { return process_probe(exe); });
  CopilotClient client(manager);
  auto started = run_on(runtime, client.ensure_started());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().display(),
            "Copilot runtime acquisition failed (copilot_runtime_download_failed): failed to download Copilot runtime artifact from "
            "a.tar.gz: no Copilot download host is set in this build");
}

TEST(CopilotClient, HostHomeFallsBackFromCopilotHomeToHome) {
  struct Row {
    const char* copilot_home;
    const char* home;
    std::string expected;
  };
  std::vector<Row> rows = {
      {"/c", "/h", "/c"},
      {"", "/h", "/h/.copilot"},
      {nullptr, "/h", "/h/.copilot"},
      {nullptr, "", "Copilot CLI home unavailable: neither COPILOT_HOME nor HOME is set in the environment"},
  };
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const Row& row : rows) {
    row.copilot_home ? ::setenv("COPILOT_HOME", row.copilot_home, 1) : ::unsetenv("COPILOT_HOME");
    ::setenv("HOME", row.home, 1);
    auto home = resolve_host_copilot_home();
    EXPECT_EQ(home ? home->string() : home.error().display(), row.expected);
  }
  ::unsetenv("COPILOT_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(CopilotClient, ACancelledRequestIsTransportClosedOnlyWhenTheWatchTurnsWithinTwoSeconds) {
  StandIn stand_in;
  rt::TestRuntime runtime;  // the two seconds pass at once
  CopilotClient client(stand_in.runtime, stand_in.config());
  const SdkError cancelled{SdkError::Kind::request_cancelled, "request cancelled"};
  EXPECT_EQ(runtime.block_on(client.setup_error(cancelled)).display(), "Copilot SDK error: request cancelled");
  EXPECT_EQ(runtime.block_on(client.setup_error(SdkError{SdkError::Kind::transport_io, "broken pipe"})).display(),
            "Copilot client transport closed during session setup");
  EXPECT_EQ(runtime.block_on(client.setup_error(SdkError{SdkError::Kind::request_failed, "no such session"})).display(),
            "Copilot SDK error: no such session");
  client.force_stop();
  // Once a stop began, nothing is a closed transport any more.
  EXPECT_EQ(runtime.block_on(client.setup_error(SdkError{SdkError::Kind::transport_io, "broken pipe"})).display(),
            "Copilot SDK error: broken pipe");
}

TEST(CopilotClient, TeardownFailuresKeepSixtyFourAndCountTheRest) {
  struct Row {
    int failures;
    std::size_t texts;
    std::string last;
  };
  std::vector<Row> rows = {
      {3, 3, "failure 3"},
      {64, 64, "failure 64"},
      {65, 65, "1 further dropped-session teardown failure was not recorded"},
      {70, 65, "6 further dropped-session teardown failures were not recorded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failures);
    CopilotClient client(std::make_shared<RuntimeManager>("/nonexistent", std::vector<Pin>{}, "", ProbeFn{}));
    for (int i = 1; i <= row.failures; ++i) client.add_teardown_failure("failure " + std::to_string(i));
    auto texts = client.take_failed_teardowns();
    ASSERT_EQ(texts.size(), row.texts);
    EXPECT_EQ(texts.back(), row.last);
    EXPECT_TRUE(client.take_failed_teardowns().empty());
  }
}

TEST(CopilotClient, ShutdownWaitsForPendingTeardownsAndJoinsWhatFailed) {
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(std::make_shared<RuntimeManager>("/nonexistent", std::vector<Pin>{}, "", ProbeFn{}));
  auto failed = rt::watch::channel<std::optional<TeardownReport>>(std::nullopt);
  auto dropped = rt::watch::channel<std::optional<TeardownReport>>(std::nullopt);
  client.add_pending_teardown({1, std::move(failed.second)});
  client.add_pending_teardown({2, std::move(dropped.second)});
  client.add_teardown_failure("dropped session s3 teardown failed: gone");
  auto stopping = runtime.spawn(client.shutdown());
  failed.first.send_replace(TeardownReport{{}, std::string("session busy"), std::nullopt, std::string("not found")});
  { auto gone = std::move(dropped.first); }  // released without a report
  auto stopped = runtime.block_on(stopping.join());
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error().display(),
            "Copilot SDK error: pending session teardown failed: abort: session busy; delete_session: not found; "
            "pending session teardown failed: abort: teardown watch closed before completion; disconnect: teardown watch "
            "closed before completion; delete_session: teardown watch closed before completion; dropped session s3 "
            "teardown failed: gone");
  auto outcome = client.stop_outcome().borrow();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST(CopilotClient, ForceStopOfAClientNeverStartedPublishesSuccess) {
  CopilotClient client(std::make_shared<RuntimeManager>("/nonexistent", std::vector<Pin>{}, "", ProbeFn{}));
  client.force_stop();
  auto outcome = client.stop_outcome().borrow();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
}

TEST(CopilotClient, TheLastDropStopsTheCliInTheBackgroundInsideARuntimeAndAtOnceOutside) {
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside a runtime" : "outside any runtime");
    StandIn stand_in;
    rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
    auto client = std::make_shared<CopilotClient>(stand_in.runtime, stand_in.config());
    ASSERT_TRUE(run_on(runtime, client->ensure_started()).has_value());
    int pid = *client->pid();
    auto outcome = client->stop_outcome();
    if (inside) {
      run_on(runtime, [](std::shared_ptr<CopilotClient> last) -> rt::Task<void> {
        last.reset();
        co_return;
      }(std::move(client)));
      EXPECT_TRUE(run_on(runtime, wait_until([&outcome] { return outcome.borrow().has_value(); })));
      EXPECT_EQ(count_events(stand_in.log, "exit"), 1);  // asked to stop, not killed
    } else {
      client.reset();
      EXPECT_EQ(count_events(stand_in.log, "exit"), 0);
    }
    ASSERT_TRUE(outcome.borrow().has_value());
    EXPECT_TRUE(outcome.borrow()->has_value());
    EXPECT_TRUE(run_on(runtime, wait_until([pid] { return has_ended(pid); })));
  }
}

TEST(CopilotClient, APlainGetOfTheCliReachesItsServerWithoutHopByHopHeaders) {
  httpc::testing::FakeServer upstream([](const httpc::testing::Recorded&) {
    return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Type: text/plain", "Transfer-Encoding: chunked"}) +
                                    httpc::testing::chunk("hello ")},
                                   {httpc::testing::chunk("world") + httpc::testing::chunk("")}}};
  });
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  const std::string params = R"({"method":"GET","url":")" + upstream.url("/v1/models?x=1") +
                             R"(","headers":{"Authorization":"Bearer t0k","Connection":"keep-alive","Keep-Alive":"5","TE":"trailers",)"
                             R"("Trailer":"x","Upgrade":"h2c","Proxy-Connection":"close","Sec-WebSocket-Key":"k","X-Kept":"yes"}})";
  auto answer = run_on(runtime, client.request("fake.httpRequest", params));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_THAT(*answer, HasSubstr(R"("status":200)"));
  EXPECT_THAT(*answer, HasSubstr(R"("body":"hello world")"));
  ASSERT_EQ(upstream.requests().size(), 1u);
  const auto& seen = upstream.requests().front();
  EXPECT_EQ(seen.target, "/v1/models?x=1");
  EXPECT_EQ(seen.header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen.header("x-kept"), "yes");
  for (const char* gone : {"keep-alive", "te", "trailer", "upgrade", "proxy-connection", "sec-websocket-key"})
    EXPECT_EQ(seen.header(gone), "") << gone;
  EXPECT_TRUE(run_on(runtime, client.shutdown()).has_value());
}

TEST(CopilotClient, AModelRequestWithoutAnOpenAttemptGetsTheRedispatchRefusal) {
  httpc::testing::FakeServer upstream([](const httpc::testing::Recorded&) {
    return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Length: 0"})}}};
  });
  StandIn stand_in;
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  CopilotClient client(stand_in.runtime, stand_in.config());
  ASSERT_TRUE(run_on(runtime, client.ensure_started()).has_value());
  const std::string params = R"({"method":"post","sessionId":"s1","url":")" + upstream.url("/v1/chat/completions") + R"(","body":"{}"})";
  auto answer = run_on(runtime, client.request("fake.httpRequest", params));
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_THAT(*answer, HasSubstr(R"("status":400)"));
  EXPECT_THAT(*answer, HasSubstr("redispatch_refused"));
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(run_on(runtime, client.shutdown()).has_value());
}

}  // namespace
}  // namespace ow::copilot
