#include "cli/tui/render_loop/run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui {
namespace {

using namespace std::chrono_literals;

class CountingBackend : public ::ow::tui::testing::TestBackend {
 public:
  CountingBackend() : TestBackend(10, 3) {}
  ::ow::tui::IoResult<void> flush() override {
    ++frames;
    return {};
  }
  int frames = 0;
};

class QueueSource final : public ::ow::tui::TerminalEventSource {
 public:
  void arm() override {
    if (!armed) ++generation_;
    armed = true;
  }
  void disarm() override { armed = false; }
  std::optional<::ow::tui::InputItem> poll_next() override {
    if (!armed || items.empty()) return std::nullopt;
    auto item = items.front();
    items.erase(items.begin());
    return item;
  }
  std::uint64_t generation() const override { return generation_; }
  std::vector<int> wait_descriptors() const override { return {}; }
  bool armed = false;
  std::vector<::ow::tui::InputItem> items;

 private:
  std::uint64_t generation_ = 0;
};

struct Paint final : RenderLoopHandlers {
  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) override {
    frame.buffer().set_string(0, 0, state.status_flash ? state.status_flash->text : "-", {});
    return ::ow::tui::Position{1, 1};
  }
  ::ow::cli::tui::TerminalAction handle_event(AppState&, const ::ow::tui::Event&) override {
    return {TerminalAction::NoAction{}};
  }
  DispatchFlags handle_terminal_event(AppState&, const TerminalAction&) override { return {}; }
};

// Each item shows a flash; 99 asks to detach.
struct Flashes final : ExternalHandler<int> {
  rt::Clock* clock = nullptr;
  ExternalFlags handle_external_event(AppState& state, int item) override {
    if (item == 99) state.pending_exit = ExitRequest::detach;
    state.status_flash = Flash{std::to_string(item), clock->now() + 320ms};
    return {false, true, false};
  }
};

// The driver on a runtime whose clock jumps to the next timer: a flash is drawn, then cleared at
// its expiry, and the channel's end gives the last frame and the involuntary exit.
TEST(RunWithEventSources, DrawsFlashesClearsThemAndEndsWhenTheChannelCloses) {
  rt::TestRuntime runtime;
  RenderLoop<CountingBackend> loop(CountingBackend{}, runtime.clock());
  AppState state;
  QueueSource source;
  Paint paint;
  Flashes flashes;
  flashes.clock = &runtime.clock();
  auto [tx, rx] = rt::mpsc::channel<int>(64);
  auto producer = [](rt::mpsc::Sender<int> tx) -> rt::Task<void> {
    (void)co_await tx.send(1);
    co_await rt::sleep(1s);
  };
  runtime.spawn(producer(std::move(tx)));
  const auto result = runtime.block_on(run_with_event_sources(loop, state, {}, source, rx, paint, flashes, runtime.clock()));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, RenderLoopExit::involuntary(InvoluntaryDetachReason::ExternalChannelClosed));
  EXPECT_FALSE(state.status_flash) << "cleared at its expiry";
  // The first frame, the flash, its removal, and the last frame after the close.
  EXPECT_EQ(loop.terminal().backend().frames, 4);
  EXPECT_EQ(source.generation(), 1u);
}

TEST(RunWithEventSources, APendingExitEndsTheLoop) {
  rt::TestRuntime runtime;
  RenderLoop<CountingBackend> loop(CountingBackend{}, runtime.clock());
  AppState state;
  QueueSource source;
  Paint paint;
  Flashes flashes;
  flashes.clock = &runtime.clock();
  auto [tx, rx] = rt::mpsc::channel<int>(64);
  ASSERT_TRUE(tx.try_send(99));
  const auto result = runtime.block_on(run_with_event_sources(loop, state, {}, source, rx, paint, flashes, runtime.clock()));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, RenderLoopExit{RenderLoopExit::Kind::Detach});
}

}  // namespace
}  // namespace ow::cli::tui

namespace ow::cli::tui {
namespace {

struct Animating final : ExternalHandler<int> {
  ExternalFlags handle_external_event(AppState& state, int) override {
    state.frame_animating = true;
    return {};
  }
};

// While something animates, the 33 ms animation timer redraws even though no item asks to.
TEST(RunWithEventSources, AnimationsRedrawOnTheirTimer) {
  rt::TestRuntime runtime;
  RenderLoop<CountingBackend> loop(CountingBackend{}, runtime.clock());
  AppState state;
  QueueSource source;
  Paint paint;
  Animating animating;
  auto [tx, rx] = rt::mpsc::channel<int>(64);
  auto ticker = [](rt::mpsc::Sender<int> tx) -> rt::Task<void> {
    for (int i = 0; i < 60; ++i) {  // about a second of 16 ms ticks
      co_await rt::sleep(std::chrono::milliseconds(16));
      (void)co_await tx.send(0);
    }
  };
  runtime.spawn(ticker(std::move(tx)));
  const auto result = runtime.block_on(run_with_event_sources(loop, state, {}, source, rx, paint, animating, runtime.clock()));
  ASSERT_TRUE(result);
  EXPECT_GE(loop.terminal().backend().frames, 20);
}

}  // namespace
}  // namespace ow::cli::tui
