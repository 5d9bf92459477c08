// The built-in reminder step of the iteration preamble on a session with 2,000 todos, over a
// real application state and session log on the real disk. The step runs for iterations 1 to 40
// in turn, so one benchmark iteration is one model request's worth of the step; a todo tool ran
// since the last check (no task-tracking nudge) and conversation_update is not exposed, so the
// one reminder due in each cycle is the todo-status nudge of iteration 40, appended durably.
// The nudge's own cost (the todo list copied and the text built, nothing written) is measured
// apart.
#include <benchmark/benchmark.h>

#include "turn_session_bench.hpp"
#include "daemon/agent_loop/assistant_response/iteration_preamble.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace {

using namespace ow;
namespace agent_loop = daemon::agent_loop;

constexpr std::uint64_t kTodos = 2000;

void fill_todos(daemon::state::AppState& app) {
  app.session.session_state.with([](core::DurableSessionState& s) {
    for (std::uint64_t id = 1; id <= kTodos; ++id) {
      core::Todo t;
      t.id = id;
      t.title = "todo number " + std::to_string(id) + " with a title of ordinary length";
      t.status = id % 3 == 0 ? core::TodoStatus::done : id % 7 == 0 ? core::TodoStatus::in_progress : core::TodoStatus::pending;
      if (id > 1) t.dependencies = {id - 1};
      s.todos[id] = t;
    }
  });
}

void BM_PreambleReminderStepWithTwoThousandTodos(benchmark::State& state) {
  bench::ScratchDir dir("reminder_step");
  bench::Session session(dir.path, *core::SessionId::parse("0k3a9z-nudge"));
  session.app->services.todo_storage = std::make_shared<daemon::services::TodoStorage>(dir.path / "todos");
  fill_todos(*session.app);
  rt::Runtime runtime({.worker_threads = 1});
  std::atomic<std::uint64_t> seen{0};
  auto drainer = runtime.spawn(bench::drain(&*session.events, &seen));
  const agent_loop::iteration_preamble::CatalogReminderBuilders builders(nullptr);
  agent_loop::TurnLoopFrame frame;
  std::uint64_t appended = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    frame.retry.iteration = n % 40 + 1;
    ++n;
    session.runner->loop.task_tools_used = true;
    auto done = runtime.block_on(agent_loop::iteration_preamble::append_builtin_reminders(session.runner, &frame, &builders));
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      break;
    }
    appended += *done ? 1 : 0;
  }
  state.counters["reminders_per_40"] =
      benchmark::Counter(static_cast<double>(appended) * 40.0 / static_cast<double>(std::max<std::uint64_t>(n, 1)));
  drainer.abort();
}
BENCHMARK(BM_PreambleReminderStepWithTwoThousandTodos)->Unit(benchmark::kMicrosecond)->Iterations(400);

void BM_TodoStatusNudgeOfTwoThousandTodos(benchmark::State& state) {
  bench::ScratchDir dir("todo_nudge");
  bench::Session session(dir.path, *core::SessionId::parse("0k3a9z-nudge"));
  fill_todos(*session.app);
  for (auto _ : state) {
    std::vector<core::TodoSnapshot> todos =
        session.app->session.session_state.with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
    auto built = daemon::system_reminders::build_todo_status_nudge_message(todos);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_TodoStatusNudgeOfTwoThousandTodos)->Unit(benchmark::kMicrosecond);

}  // namespace
