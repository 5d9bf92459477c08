// The permission view over a 100,000-line shell command: the first frame of a takeover, which
// wraps the whole preview (cache miss), and every later frame at the same width, which reuses
// the wrapped lines (cache hit). The plan hand-off view of a 2,000-line plan at 200x60 the
// same way: the takeover redraws on every tick, so a frame from the cache must stay far below
// a millisecond.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "config/tui.hpp"
#include "core/event/daemon_event.hpp"

namespace {

using namespace ow;
using cli::tui::AppState;

AppState with_long_command() {
  std::string command;
  for (int i = 0; i < 100'000; ++i) command += fmt::format("echo line {} of a long generated script\n", i);
  boost::json::object input{{"command", command}};
  const std::string json = fmt::format(
      R"({{"type":"interrogative","prompt_id":"0190a5a4-0000-7000-8000-000000000001",)"
      R"("interrogative_id":"0190a5a4-0000-7000-8000-0000000000a1","question":"Run it?","interrogative_type":"permission",)"
      R"("permission_tool_call":{{"tool_use_id":"c1","tool_name":"shell_exec","input":{}}}}})",
      rl::to_json(rl::Json(input)));
  auto event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  AppState state = cli::tui::new_demo(rt::Instant{});
  const auto& e = *event->get_if<core::DaemonEvent::Interrogative>();
  state.show_or_queue_interrogative(cli::tui::PendingInterrogative{e.interrogative_id, e.interrogative_type, e.question,
                                                                   e.prompt_id, std::nullopt, std::nullopt, event});
  return state;
}

void draw(const AppState& state, ::ow::tui::Buffer& buffer, const config::TuiConfig& config) {
  ::ow::tui::Frame frame(buffer.area(), buffer);
  benchmark::DoNotOptimize(cli::tui::render_takeover(state, config.keyboard, frame, buffer.area()));
}

void BM_RenderPermissionCacheMiss(benchmark::State& bench) {
  AppState state = with_long_command();
  config::TuiConfig config;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 120, 30});
  for (auto _ : bench) {
    state.interrogative_takeover->preview_cache() = cli::tui::RenderCache{};
    draw(state, buffer, config);
  }
}
BENCHMARK(BM_RenderPermissionCacheMiss)->Unit(benchmark::kMillisecond);

void BM_RenderPermissionCacheHit(benchmark::State& bench) {
  AppState state = with_long_command();
  config::TuiConfig config;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 120, 30});
  draw(state, buffer, config);
  for (auto _ : bench) draw(state, buffer, config);
}
BENCHMARK(BM_RenderPermissionCacheHit)->Unit(benchmark::kMicrosecond);


AppState with_long_plan() {
  std::string plan = "# Plan\n\n";
  for (int i = 1; i <= 2'000; ++i) plan += fmt::format("- Step {}: change `module_{}` and run its tests\n", i, i);
  const std::string json = fmt::format(
      R"({{"type":"interrogative","prompt_id":"0190a5a4-0000-7000-8000-000000000001",)"
      R"("interrogative_id":"0190a5a4-0000-7000-8000-0000000000a2","question":"Approve?",)"
      R"("interrogative_type":"plan_handoff","plan_handoff":{{"plan_path":"/p/plan.md","display_path":"plan.md",)"
      R"("plan_text":{},"target_facet":"code","title":"Plan","action_labels":{{"implement_new_context":"New",)"
      R"("implement_current_context":"Current","cancel":"Cancel","refuse":"Feedback:"}}}}}})",
      boost::json::serialize(boost::json::string(plan)));
  auto event = std::make_shared<const core::DaemonEvent>(rl::from_json<core::DaemonEvent>(json));
  AppState state = cli::tui::new_demo(rt::Instant{});
  const auto& e = *event->get_if<core::DaemonEvent::Interrogative>();
  state.show_or_queue_interrogative(cli::tui::PendingInterrogative{e.interrogative_id, e.interrogative_type, e.question,
                                                                   e.prompt_id, std::nullopt, std::nullopt, event});
  return state;
}

void BM_RenderPlanCacheMiss(benchmark::State& bench) {
  AppState state = with_long_plan();
  config::TuiConfig config;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  for (auto _ : bench) {
    state.interrogative_takeover->plan_cache() = cli::tui::RenderCache{};
    draw(state, buffer, config);
  }
}
BENCHMARK(BM_RenderPlanCacheMiss)->Unit(benchmark::kMillisecond);

void BM_RenderPlanCacheHit(benchmark::State& bench) {
  AppState state = with_long_plan();
  config::TuiConfig config;
  ::ow::tui::Buffer buffer(::ow::tui::Rect{0, 0, 200, 60});
  draw(state, buffer, config);
  for (auto _ : bench) draw(state, buffer, config);
}
BENCHMARK(BM_RenderPlanCacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace
