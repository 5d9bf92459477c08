#include "cli/tui/state/todo_projection.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

using core::TodoStatus;

core::TodoSnapshot todo(std::uint64_t id, TodoStatus status, std::int64_t at, std::vector<std::uint64_t> deps = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.title = "t" + std::to_string(id);
  t.status = status;
  t.emitted_at = base::Timestamp{at, 0};
  t.dependencies = std::move(deps);
  return t;
}

std::vector<std::uint64_t> ids(const std::vector<ProjectedTodo>& p) {
  std::vector<std::uint64_t> out;
  for (const auto& t : p) out.push_back(t.id);
  return out;
}

TEST(TodoProjection, Order) {
  struct Row {
    const char* name;
    std::vector<core::TodoSnapshot> todos;
    std::vector<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"in progress, then pending and blocked, then done",
       {todo(1, TodoStatus::done, 1), todo(2, TodoStatus::pending, 5), todo(3, TodoStatus::in_progress, 9),
        todo(4, TodoStatus::blocked, 3)},
       {3, 4, 2, 1}},
      {"equal time stamps by id", {todo(9, TodoStatus::pending, 5), todo(2, TodoStatus::pending, 5)}, {2, 9}},
      {"a todo with dependencies after every one without",
       {todo(1, TodoStatus::pending, 1, {5}), todo(2, TodoStatus::blocked, 9), todo(3, TodoStatus::pending, 8),
        todo(5, TodoStatus::done, 0)},
       {3, 2, 1, 5}},
      {"a done todo never before a pending one", {todo(1, TodoStatus::done, 0), todo(2, TodoStatus::pending, 99)}, {2, 1}},
      {"done todos ignore their dependencies",
       {todo(1, TodoStatus::done, 5, {2}), todo(2, TodoStatus::done, 1)},
       {2, 1}},
      {"equal keys keep their input order", {todo(4, TodoStatus::pending, 1), todo(4, TodoStatus::pending, 1)}, {4, 4}},
      {"empty", {}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(ids(project_todos(r.todos)), r.expected) << r.name;
}

TEST(TodoProjection, DependencyState) {
  const std::map<std::uint64_t, TodoStatus> statuses{{1, TodoStatus::done}, {2, TodoStatus::pending}};
  struct Row {
    std::vector<std::uint64_t> deps;
    std::map<std::uint64_t, TodoStatus> statuses;
    DependencyState expected;
  };
  const Row rows[] = {
      {{}, statuses, DependencyState::satisfied},
      {{1}, statuses, DependencyState::satisfied},
      {{1, 2}, statuses, DependencyState::waiting},
      {{2, 7}, statuses, DependencyState::unknown},  // a later unknown id still wins
      {{7, 2}, statuses, DependencyState::unknown},
      {{1}, {}, DependencyState::unknown},
  };
  for (const auto& r : rows) EXPECT_EQ(dependency_state(todo(9, TodoStatus::pending, 0, r.deps), r.statuses), r.expected);
}

TEST(TodoProjection, CarriesSanitizedTitlesAndTheFirstId) {
  auto t = todo(3, TodoStatus::pending, 0, {4});
  t.title = "a\x1b[2Jb";
  const auto p = project_todos(std::vector{t, todo(4, TodoStatus::in_progress, 0)});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].title.find('\x1b'), std::string::npos);
  EXPECT_EQ(p[1].dependency_state, DependencyState::waiting);
  EXPECT_EQ(first_todo_id(std::vector{t, todo(4, TodoStatus::in_progress, 0)}), 4u);
  EXPECT_EQ(first_todo_id({}), std::nullopt);
}

TEST(TodoProjection, DetailLines) {
  std::vector<core::TodoSnapshot> todos{todo(1, TodoStatus::in_progress, 0), todo(2, TodoStatus::pending, 60, {1, 7})};
  todos[1].description = "line one\nline two";
  const auto lines = todo_detail_lines(todos, 2);
  const std::vector<TodoDetailLine> expected{
      {"t2 (pending)", TodoDetailRole::accent, std::nullopt},
      {"", TodoDetailRole::body, std::nullopt},
      {"Created at: 1970-01-01T00:01:00Z", TodoDetailRole::body, std::nullopt},
      {"", TodoDetailRole::body, std::nullopt},
      {"Dependencies:", TodoDetailRole::muted, std::nullopt},
      {"  #1: t1 (in progress)", TodoDetailRole::link, 1},
      {"  #7: unknown (unknown)", TodoDetailRole::body, std::nullopt},
      {"", TodoDetailRole::body, std::nullopt},
      {"line one", TodoDetailRole::body, std::nullopt},
      {"line two", TodoDetailRole::body, std::nullopt},
  };
  EXPECT_EQ(lines, expected);
  // The never-set creation time, and no dependencies.
  const auto first = todo_detail_lines(todos, 1);
  ASSERT_GE(first.size(), 6U);
  EXPECT_EQ(first[2].text, "Created at: unknown");
  EXPECT_EQ(first[5].text, "  none");
  EXPECT_TRUE(todo_detail_lines(todos, 99).empty());
}

TEST(TodoProjection, CopyRecord) {
  std::vector<core::TodoSnapshot> todos{todo(1, TodoStatus::done, 0), todo(2, TodoStatus::pending, 1, {1})};
  todos[1].description = "why";
  struct Row {
    const char* name;
    std::optional<std::uint64_t> selected;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"no selection", std::nullopt, std::nullopt},
      {"gone", 5, std::nullopt},
      {"no dependencies", 1, "Title: t1\nStatus: done\nDescription: \nDependencies: <none>"},
      {"with a dependency", 2, "Title: t2\nStatus: pending\nDescription: why\nDependencies: #1: t1 (done)"},
  };
  for (const Row& r : rows) EXPECT_EQ(copy_record_for_selected(todos, r.selected), r.expected) << r.name;
}

TEST(TodoProjection, AdjacentAndRetarget) {
  // Display order: 3 (in progress), 1, 2 (pending), 4 (done).
  const std::vector<core::TodoSnapshot> todos{todo(1, TodoStatus::pending, 1), todo(2, TodoStatus::pending, 2),
                                              todo(3, TodoStatus::in_progress, 3), todo(4, TodoStatus::done, 0)};
  struct Row {
    const char* name;
    std::optional<std::uint64_t> selected;
    int delta;
    std::optional<std::uint64_t> expected;
  };
  const Row rows[] = {
      {"down", 3, 1, 1}, {"up", 2, -1, 1}, {"clamped at the top", 3, -1, 3},
      {"clamped at the end", 4, 1, 4}, {"nothing selected", std::nullopt, 1, 3}, {"selection gone", 9, -1, 3},
  };
  for (const Row& r : rows) EXPECT_EQ(adjacent_todo(todos, r.selected, r.delta), r.expected) << r.name;
  EXPECT_EQ(adjacent_todo({}, 1, 1), std::nullopt);

  std::vector<core::TodoSnapshot> after = todos;
  std::erase_if(after, [](const auto& t) { return t.id == 1; });
  EXPECT_EQ(retarget_todo_selection(todos, after, 1), 2U) << "the todo now at the deleted one's row";
  EXPECT_EQ(retarget_todo_selection(todos, after, 3), 3U) << "an untouched selection stays";
  std::erase_if(after, [](const auto& t) { return t.id == 4; });
  EXPECT_EQ(retarget_todo_selection(todos, after, 4), 2U) << "the last row went: the new last";
  EXPECT_EQ(retarget_todo_selection(todos, {}, 4), std::nullopt);
}

}  // namespace
}  // namespace ow::cli::tui
