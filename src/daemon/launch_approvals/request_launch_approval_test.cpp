#include "daemon/launch_approvals/request_launch_approval.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::launch_approvals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = LaunchApprovalOutcome;
using ow::launch_approvals::LaunchApprovalStore;

struct Fixture {
  base::TempDir tmp;
  interrogatives::InterrogativeRegistry registry;
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown = rt::watch::channel(false);
  std::shared_ptr<LaunchApprovalQuestions> questions;

  Fixture() {
    LaunchApprovalPorts ports;
    ports.registry = registry;
    ports.shutdown = shutdown.second;
    ports.store = LaunchApprovalStore(tmp / "k" / "launch-approvals.json");
    questions = std::make_shared<LaunchApprovalQuestions>(std::move(ports));
  }
  std::size_t pending() const {
    return registry.pending->with([](const auto& m) { return m.size(); });
  }
  std::optional<core::InterrogativeId> only_pending() const {
    return registry.pending->with([](const auto& m) -> std::optional<core::InterrogativeId> {
      if (m.size() != 1) return std::nullopt;
      return m.begin()->first;
    });
  }
};

rt::Task<void> wait_pending(const Fixture* f, std::size_t count) {
  while (f->pending() != count) co_await rt::sleep(5ms);
}

rt::Task<std::string> answer(const Fixture* f, bool confirmed) {
  co_await wait_pending(f, 1);
  const core::InterrogativeId id = *f->only_pending();
  const std::string question = f->registry.pending->with([&](const auto& m) {
    const auto& event = std::get<rl::Box<core::DaemonEvent::Interrogative>>(m.at(id).v);
    EXPECT_EQ(event->interrogative_type, core::InterrogativeType::confirmation);
    return event->question;
  });
  core::InterrogativeResponse response{core::InterrogativeResponse::ConfirmationAnswer{confirmed}};
  auto taken = interrogatives::take_validated_pending_interrogative(f->registry, id, response, std::nullopt);
  auto* responder = std::get_if<std::optional<interrogatives::Responder>>(&taken);
  EXPECT_TRUE(responder && *responder);
  if (responder && *responder) (void)(*responder)->send(std::move(response));
  co_return question;
}

rt::Task<std::pair<Outcome, Outcome>> two_requests_one_answer(Fixture* f, bool confirmed) {
  auto first = rt::spawn(f->questions->request_launch_approval("project_hooks", ".ostrawind/hooks.json", "d1", "Run?"));
  auto second = rt::spawn(f->questions->request_launch_approval("project_hooks", ".ostrawind/hooks.json", "d1", "Run?"));
  const std::string asked = co_await answer(f, confirmed);
  EXPECT_EQ(asked, "Run?");
  auto a = co_await first.join();
  auto b = co_await second.join();
  co_return std::pair{*a, *b};
}

TEST(RequestLaunchApprovalTest, ConcurrentRequestsForOneKeyShareOneQuestionAndItsAnswer) {
  struct Row {
    bool confirmed;
    Outcome::Kind expected;
    bool saved;
  } rows[] = {{true, Outcome::Kind::approved, true}, {false, Outcome::Kind::declined, false}};
  for (const Row& row : rows) {
    Fixture f;
    rt::Runtime runtime;
    const auto [a, b] = runtime.block_on(two_requests_one_answer(&f, row.confirmed));
    EXPECT_EQ(a.kind, row.expected);
    EXPECT_EQ(b.kind, row.expected);
    EXPECT_EQ(f.pending(), 0u);
    const LaunchApprovalStore store(f.tmp / "k" / "launch-approvals.json");
    EXPECT_EQ(store.check("project_hooks", ".ostrawind/hooks.json", "d1").approved(), row.saved);
    EXPECT_EQ(fs::exists(store.path()), row.saved) << "no answer but yes writes the store";
  }
}

rt::Task<std::size_t> distinct_keys_pending(Fixture* f) {
  auto a = rt::spawn(f->questions->request_launch_approval("project_hooks", "x", "d1", "q"));
  auto b = rt::spawn(f->questions->request_launch_approval("project_hooks", "x", "d2", "q"));
  auto c = rt::spawn(f->questions->request_launch_approval("mcp_server", "x", "d1", "q"));
  co_await wait_pending(f, 3);
  const std::size_t seen = f->pending();
  (void)f->shutdown.first.send(true);
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  auto rc = co_await c.join();
  EXPECT_EQ(ra->kind, Outcome::Kind::withdrawn);
  EXPECT_EQ(rb->kind, Outcome::Kind::withdrawn);
  EXPECT_EQ(rc->kind, Outcome::Kind::withdrawn);
  co_return seen;
}

TEST(RequestLaunchApprovalTest, EachKeyAsksOnItsOwnAndShutdownWithdrawsThem) {
  Fixture f;
  rt::Runtime runtime;
  EXPECT_EQ(runtime.block_on(distinct_keys_pending(&f)), 3u);
  EXPECT_EQ(f.pending(), 0u);
  EXPECT_FALSE(fs::exists(f.tmp / "k" / "launch-approvals.json"));
}

rt::Task<Outcome> approve_without_store(Fixture* f) {
  auto request = rt::spawn(f->questions->request_launch_approval("project_hooks", "x", "d1", "q"));
  (void)co_await answer(f, true);
  auto got = co_await request.join();
  co_return *got;
}

TEST(RequestLaunchApprovalTest, AYesThatCannotBeSavedStillApprovesThisDaemon) {
  Fixture f;
  // A store that does not parse is never overwritten.
  fs::create_directories(f.tmp / "k");
  std::ofstream(f.tmp / "k" / "launch-approvals.json") << R"({"version":2})";
  rt::Runtime runtime;
  const Outcome outcome = runtime.block_on(approve_without_store(&f));
  EXPECT_EQ(outcome.kind, Outcome::Kind::approved);
  ASSERT_TRUE(outcome.save_error);
  EXPECT_TRUE(outcome.save_error->starts_with("launch approvals file is unreadable: ")) << *outcome.save_error;
}

}  // namespace
}  // namespace ow::daemon::launch_approvals
