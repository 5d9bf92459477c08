#include "daemon/shell_env/startup_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::shell_env {
namespace {

using namespace std::chrono_literals;

rt::Task<bool> wait_then_flag(std::shared_ptr<std::atomic<bool>> done) {
  co_await await_startup_shell_capture();
  co_return done->load();
}

rt::Task<void> finish_later(rt::watch::Sender<bool> captured, std::shared_ptr<std::atomic<bool>> done) {
  co_await rt::sleep(20ms);
  done->store(true);
  (void)captured.send(true);
}

rt::Task<void> drop_later(rt::watch::Sender<bool> captured) {
  co_await rt::sleep(20ms);
  (void)captured;
}

TEST(StartupShellCapture, AToolWaitsForTheCaptureInFlight) {
  rt::Runtime runtime({.worker_threads = 2});
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto [captured, pending] = rt::watch::channel<bool>(false);
  begin_startup_shell_capture(std::move(pending));
  auto finisher = runtime.spawn(finish_later(std::move(captured), done));
  EXPECT_TRUE(runtime.block_on(wait_then_flag(done))) << "returned before the capture finished";
  // Finished: later waits return at once.
  EXPECT_TRUE(runtime.block_on(wait_then_flag(done)));
}

TEST(StartupShellCapture, ACaptureWhoseOwnerIsGoneHoldsNothing) {
  rt::Runtime runtime({.worker_threads = 2});
  auto [captured, pending] = rt::watch::channel<bool>(false);
  begin_startup_shell_capture(std::move(pending));
  auto dropper = runtime.spawn(drop_later(std::move(captured)));
  auto never = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(runtime.block_on(wait_then_flag(never)));
}

}  // namespace
}  // namespace ow::daemon::shell_env
