// Test support for rewind: a small v1 session with every domain in use (todos made by their
// deltas, a prompt with two pasted images after an image of another prompt, a queued
// notification, an active plan), loaded the way a daemon start loads it. Test code only.
// Every turn ends in its recorded outcome, as a daemon writes it: a start records an errored
// outcome for a turn left open, which would change the log each load and hide what a rewind did.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/rewind/driver.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/rewind_marker.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::rewind::testing {

using namespace ow::daemon::session_resume::testing;

inline core::PromptId prompt(int n) {
  static const char* const ids[] = {"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a01", "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a02",
                                    "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a03"};
  return *core::PromptId::parse(ids[n]);
}
inline const rl::Timestamp kAt{1700000000, 0};

inline core::Message user(int p, std::string text) {
  return {core::Message::User{std::move(text), prompt(p), core::MessageUserKind::human, kAt}};
}
inline core::Message assistant(int p, std::string text) {
  core::Message::Assistant a;
  a.prompt_id = prompt(p);
  a.emitted_at = kAt;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}});
  return {std::move(a)};
}
inline core::Message image(int p, std::string name) {
  std::vector<std::uint8_t> bytes(48, static_cast<std::uint8_t>(name.size()));
  const auto size = bytes.size();
  return {core::Message::ImageReference{std::move(name), "image/png", rl::Bytes{std::move(bytes)}, size, prompt(p), kAt}};
}
inline core::Message delta(core::StateDelta d) { return {core::Message::StateUpdate{std::move(d), kAt}}; }
inline core::Message todo_create(std::uint64_t id, std::string title) {
  return delta(core::StateDelta{core::StateDelta::TodoCreate{id, std::move(title), "", {}}});
}
inline core::Message todo_complete(std::uint64_t id) { return delta(core::StateDelta{core::StateDelta::TodoComplete{id}}); }
inline core::Message completed(int p) {
  return {core::Message::TurnOutcomeV1{prompt(p), core::make_turn_outcome(core::TurnOutcomeKnown::completed), kAt,
                                       std::nullopt}};
}

// The fixture's messages. Index 13 is the prompt with two pasted images (11, 12); 5 is an image
// of the earlier prompt at 6; 4, 10 and 16 are the three turns' outcomes; the plan becomes
// active at 1 (without a plan, 1 is an assistant text, so that the indexes stay the same and a
// rewind carries no plan appendix).
inline std::vector<core::Message> fixture_messages(const fs::path& plan, bool plan_active = true) {
  return {user(0, "make a plan"),
          plan_active ? delta(core::StateDelta{core::StateDelta::ActivePlanSet{plan.string()}})
                      : assistant(0, "no plan needed"),
          todo_create(1, "first"),
          assistant(0, "planned"),
          completed(0),
          image(1, "other.png"),
          user(1, "look at this"),
          todo_create(2, "second"),
          todo_complete(1),
          assistant(1, "seen"),
          completed(1),
          image(2, "pasted-image-1.png"),
          image(2, "pasted-image-2.png"),
          user(2, "and these two"),
          todo_create(3, "third"),
          assistant(2, "both seen"),
          completed(2)};
}
inline constexpr std::uint64_t kImagePrompt = 13;
// What a rewind to the image prompt keeps: everything before its two images.
inline constexpr std::size_t kKeptBeforeImagePrompt = 11;

inline session_resume::QueuedNotification queued_notification(std::string summary) {
  session_resume::QueuedNotification q;
  q.notification.id = core::NotificationId::new_v7();
  q.notification.notification_type.v = core::NotificationType::JobComplete{0};
  q.notification.source = "background_job";
  q.notification.summary = std::move(summary);
  q.notification.timestamp = kAt;
  return q;
}

template <class T>
T run_task(rt::Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2});
  return runtime.block_on(std::move(task));
}

// Writes the fixture session under `sessions_dir` (plan file at `plan`); returns the session
// directory.
inline fs::path write_fixture(const fs::path& sessions_dir, const fs::path& plan, bool plan_active = true) {
  const fs::path dir = make_v1_session(sessions_dir);
  spit(plan, "# Plan\n\n1. rewind\n");
  auto state = std::make_shared<session_resume::InMemoryRestoreState>(sessions_dir, test_session_id(), test_capture());
  const auto messages = fixture_messages(plan, plan_active);
  auto appended = run_task(history::HistoryTx::for_state(state).append(messages));
  if (!appended) throw std::runtime_error(appended.error().display());
  const auto store = todo_store::open_todo_storage(dir / "todos");
  if (auto r = todo_store::rebuild_todos(store, session_resume::replay_todos(messages, messages.size())); !r)
    throw std::runtime_error(r.error().display());
  session_resume::NotificationQueue queue;
  if (auto r = session_resume::enqueue_and_persist_sync(dir, queue, queued_notification("job 1 finished")); !r)
    throw std::runtime_error(r.error().display());
  return dir;
}

// A session loaded as a daemon start loads it (which completes an interrupted rewind).
struct Loaded {
  std::shared_ptr<session_resume::InMemoryRestoreState> state;
  std::optional<std::string> error;
};
inline rt::Task<Loaded> load_session_task(fs::path sessions_dir, fs::path project_root, core::SessionId id) {
  Loaded out;
  out.state = std::make_shared<session_resume::InMemoryRestoreState>(sessions_dir, id, test_capture());
  Services services;
  session_resume::RestoreInputs in;
  in.sessions_dir = sessions_dir;
  in.session_id = id;
  in.launched_at = {1700000100, 0};
  in.project_root = std::move(project_root);
  in.startup_selection = selection_of("model-x");
  auto r = co_await session_resume::load_history_and_restore(out.state, services.all(), in);
  if (!r) {
    out.error = r.error().text;
  } else if (*r) {
    (void)co_await (*r)->join.join();
  }
  co_return out;
}
inline Loaded load_session(const fs::path& sessions_dir, const fs::path& project_root,
                           const core::SessionId& id = test_session_id()) {
  return run_task(load_session_task(sessions_dir, project_root, id));
}

inline const std::vector<std::string>& all_domains() {
  static const std::vector<std::string> d = {"conversation", "notifications", "todos", "flags", "goals"};
  return d;
}

// The driver over a loaded session with the daemon's reminder builders (the plan carrier).
inline RewindDriver driver_for(std::shared_ptr<session_resume::InMemoryRestoreState> state, const fs::path& project_root,
                               const std::vector<std::string>& domains = all_domains(),
                               std::optional<fs::path> todo_dir = std::nullopt) {
  const fs::path dir = history::session_dir(state->sessions_dir(), state->session_id());
  RewindDriver driver;
  driver.state = state;
  auto observers = session_observers(state, todo_store::TodoStorage(todo_dir.value_or(dir / "todos")), domains);
  if (!observers) throw std::runtime_error(observers.error().display());
  driver.observers = std::move(*observers);
  driver.reminders = session_resume::testing::production_reminders();
  driver.project_root = project_root;
  return driver;
}

}  // namespace ow::daemon::rewind::testing
