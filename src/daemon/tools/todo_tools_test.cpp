// The five todo tools over a real store directory: input checks, dependency rules, the texts the
// model reads and the one delta each success returns.
#include "daemon/tools/todo_tools.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tools/test_project.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using core::TodoStatus;
using D = core::StateDelta;
using todo_store::TodoRecord;

TodoRecord todo(std::uint64_t id, TodoStatus status = TodoStatus::pending, std::vector<std::uint64_t> deps = {},
                std::string title = "") {
  return TodoRecord{id, title.empty() ? "t" + std::to_string(id) : title, "d", status, std::move(deps)};
}

class TodoToolsTest : public ::testing::Test {
 protected:
  todo_store::TodoStorage store() const { return todo_store::TodoStorage(tree.path("todos")); }
  void seed(const std::vector<TodoRecord>& records) const {
    for (const auto& r : records) ASSERT_TRUE(todo_store::write_todo(store(), r));
  }
  core::ToolOutput run(const core::Tool& tool, std::string_view input, std::string prefix = "") {
    core::ToolContext context(tree.root(), {}, nullptr, "s", "a");
    context.tool_name_prefix = std::move(prefix);
    return runtime.block_on(tool.execute(boost::json::parse(input), context));
  }

  project_fs::TestTree tree;
  rt::TestRuntime runtime;
  TodoCreateTool create{store()};
  TodoUpdateTool update{store()};
  TodoCompleteTool complete{store()};
  TodoDeleteTool remove{store()};
  TodoListTool list{store()};
};

TEST_F(TodoToolsTest, CallsAnswerWithTheirTextsAndDeltas) {
  const std::string blocked_hint = "; finish the blocker first or remove the dependency";
  const std::string list_hint = " to see current todo IDs (IDs can change after a rewind)";
  struct Row {
    std::string name;
    std::vector<TodoRecord> seed;
    const core::Tool* tool;
    std::string input;
    bool error;
    std::string text;
    std::optional<D> delta;
  };
  const std::vector<Row> rows = {
      // todo_create
      {"create with an empty title", {}, &create, R"({"title":"","description":"x"})", false, "Created todo #1: ",
       D{D::TodoCreate{1, "", "x", {}}}},
      {"create after existing records", {todo(1), todo(4)}, &create,
       R"({"title":"b","description":"c","dependencies":[1,4,1]})", false, "Created todo #5: b",
       D{D::TodoCreate{5, "b", "c", {1, 4, 1}}}},
      {"create without a description", {}, &create, R"({"title":"a"})", true,
       "todo_create invalid input: `description` must be a string", std::nullopt},
      {"create with a numeric title", {}, &create, R"({"title":1,"description":"x"})", true,
       "todo_create invalid input: `title` must be a string", std::nullopt},
      {"create with a negative dependency", {}, &create, R"({"title":"a","description":"x","dependencies":[-1]})", true,
       "todo_create invalid input: `dependencies` must be an array of positive integer todo ids", std::nullopt},
      {"create with null dependencies", {}, &create, R"({"title":"a","description":"x","dependencies":null})", true,
       "todo_create invalid input: `dependencies` must be an array of positive integer todo ids", std::nullopt},
      {"create with a fractional dependency", {todo(1)}, &create,
       R"({"title":"a","description":"x","dependencies":[1.0]})", true,
       "todo_create invalid input: `dependencies` must be an array of positive integer todo ids", std::nullopt},
      {"create depending on id 0", {}, &create, R"({"title":"a","description":"x","dependencies":[0]})", true,
       "todo dependency #0 not found; run todo_list" + list_hint, std::nullopt},
      {"create depending on a missing todo", {todo(4)}, &create,
       R"({"title":"a","description":"x","dependencies":[4,99,100]})", true,
       "todo dependency #99 not found; run todo_list" + list_hint, std::nullopt},
      // todo_update
      {"update to in progress while a dependency is pending", {todo(1), todo(2, TodoStatus::pending, {1})}, &update,
       R"({"id":2,"status":"in_progress"})", true, "todo #2 is blocked by: #1 (pending)" + blocked_hint, std::nullopt},
      {"update to done skips the blocker check", {todo(1), todo(2, TodoStatus::pending, {1})}, &update,
       R"({"id":2,"status":"done"})", false, "Updated todo #2",
       D{D::TodoUpdate{2, TodoStatus::done, std::nullopt, std::nullopt}}},
      {"update with every dependency done", {todo(1, TodoStatus::done), todo(2, TodoStatus::pending, {1})}, &update,
       R"({"id":2,"status":"in_progress","title":"n"})", false, "Updated todo #2",
       D{D::TodoUpdate{2, TodoStatus::in_progress, "n", std::nullopt}}},
      {"update lists every blocker in order",
       {todo(1, TodoStatus::blocked), todo(2, TodoStatus::done), todo(3, TodoStatus::pending, {1, 2, 9})}, &update,
       R"({"id":3,"status":"in_progress"})", true,
       "todo #3 is blocked by: #1 (blocked), #9 (not found)" + blocked_hint, std::nullopt},
      {"update with a capitalised status", {todo(1)}, &update, R"({"id":1,"status":"Pending"})", true,
       "todo_update invalid input: `status` must be one of: pending, in_progress, done, blocked", std::nullopt},
      {"update with a numeric status only rewrites", {todo(1)}, &update, R"({"id":1,"status":2})", false,
       "Updated todo #1", D{D::TodoUpdate{1, std::nullopt, std::nullopt, std::nullopt}}},
      {"update of id 0", {}, &update, R"({"id":0})", true, "todo #0 not found; run todo_list" + list_hint,
       std::nullopt},
      {"update with the id as a string", {todo(3)}, &update, R"({"id":"3"})", true,
       "todo_update invalid input: `id` must be a positive integer", std::nullopt},
      {"update with a negative id", {}, &update, R"({"id":-3})", true,
       "todo_update invalid input: `id` must be a positive integer", std::nullopt},
      {"update with an exponent id", {}, &update, R"({"id":1e0})", true,
       "todo_update invalid input: `id` must be a positive integer", std::nullopt},
      // todo_complete
      {"complete with a deleted dependency", {todo(2, TodoStatus::pending, {7})}, &complete, R"({"id":2})", true,
       "todo #2 is blocked by: #7 (not found)" + blocked_hint, std::nullopt},
      {"complete again", {todo(1, TodoStatus::done)}, &complete, R"({"id":1})", false, "Completed todo #1",
       D{D::TodoComplete{1}}},
      {"complete a missing todo", {}, &complete, R"({"id":5})", true, "todo #5 not found; run todo_list" + list_hint,
       std::nullopt},
      // todo_delete
      {"delete with a done dependent", {todo(1), todo(2, TodoStatus::done, {1}, "two"), todo(3, TodoStatus::pending, {1})},
       &remove, R"({"id":1})", true, "cannot delete todo #1; dependent todos exist: #2 two, #3 t3", std::nullopt},
      {"delete a free todo", {todo(1), todo(2, TodoStatus::pending, {1})}, &remove, R"({"id":2})", false,
       "Deleted todo #2", D{D::TodoDeleted{2}}},
      {"delete a missing todo", {todo(1)}, &remove, R"({"id":4})", true, "todo #4 not found; run todo_list" + list_hint,
       std::nullopt},
      // todo_list
      {"list on a missing store", {}, &list, R"({})", false, "[]", std::nullopt},
      {"list filtered", {todo(2, TodoStatus::done), todo(1)}, &list, R"({"status_filter":"pending"})", false,
       R"([{"id":1,"title":"t1","description":"d","status":"pending","dependencies":[]}])", std::nullopt},
      {"list with a numeric filter lists all", {todo(2, TodoStatus::done, {1}), todo(1)}, &list,
       R"({"status_filter":5})", false,
       R"([{"id":1,"title":"t1","description":"d","status":"pending","dependencies":[]},)"
       R"({"id":2,"title":"t2","description":"d","status":"done","dependencies":[1]}])",
       std::nullopt},
      {"list with an unknown filter", {}, &list, R"({"status_filter":"open"})", true,
       "todo_list invalid input: `status_filter` must be one of: pending, in_progress, done, blocked", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tree.path("todos"));
    seed(row.seed);
    const core::ToolOutput out = run(*row.tool, row.input);
    EXPECT_EQ(out.is_error, row.error);
    EXPECT_EQ(text_of(out), row.text);
    if (row.delta) {
      EXPECT_EQ(out.deltas, std::vector<D>{*row.delta});
    } else {
      EXPECT_TRUE(out.deltas.empty());
    }
  }
}

TEST_F(TodoToolsTest, ChangesReachTheStoreExceptDeletion) {
  ASSERT_FALSE(run(create, R"({"title":"a","description":"x"})").is_error);
  ASSERT_FALSE(run(create, R"({"title":"b","description":"y","dependencies":[1]})").is_error);
  EXPECT_EQ(*todo_store::read_todo(store(), 2), (TodoRecord{2, "b", "y", TodoStatus::pending, {1}}));
  ASSERT_FALSE(run(update, R"({"id":1,"status":"blocked","description":"z"})").is_error);
  EXPECT_EQ(*todo_store::read_todo(store(), 1), (TodoRecord{1, "a", "z", TodoStatus::blocked, {}}));
  ASSERT_FALSE(run(complete, R"({"id":1})").is_error);
  EXPECT_EQ(todo_store::read_todo(store(), 1)->status, TodoStatus::done);
  ASSERT_FALSE(run(remove, R"({"id":2})").is_error);
  EXPECT_TRUE(fs::exists(tree.path("todos/2.json")));   // removed by the turn once durable
}

TEST_F(TodoToolsTest, TextsNameToolsByTheirDisplayName) {
  EXPECT_EQ(text_of(run(update, R"({"id":9})", "wrap_")),
            "todo #9 not found; run wrap_todo_list to see current todo IDs (IDs can change after a rewind)");
  EXPECT_EQ(text_of(run(update, R"({})", "wrap_")), "wrap_todo_update invalid input: `id` must be a positive integer");
}

TEST_F(TodoToolsTest, AStoreWithoutDirectoryReportsTheStoreError) {
  const TodoListTool none{todo_store::TodoStorage(fs::path())};
  const core::ToolOutput out = run(none, "{}");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "todo not found");
}

TEST_F(TodoToolsTest, DefinitionsCarryOneExampleAndTheStatusValues) {
  const std::vector<std::pair<const core::Tool*, std::string>> tools = {
      {&create, "todo_create"}, {&update, "todo_update"}, {&complete, "todo_complete"},
      {&remove, "todo_delete"}, {&list, "todo_list"}};
  for (const auto& [tool, name] : tools) {
    SCOPED_TRACE(name);
    const core::ToolDefinition d = runtime.block_on(tool->definition());
    EXPECT_EQ(d.name, name);
    EXPECT_TRUE(d.description.ends_with(
        " Todo IDs are scoped to the current session; subagents have isolated todo stores."));
    EXPECT_EQ(d.examples.size(), 1u);
    EXPECT_FALSE(d.strict);
    EXPECT_TRUE(tool->is_read_only());
    EXPECT_EQ(tool->is_exempt_from_batch_limit(), name == "todo_create");
  }
  const core::ToolDefinition u = runtime.block_on(update.definition());
  EXPECT_EQ(boost::json::serialize(u.input_schema.at("properties").at("status")),
            R"({"type":"string","enum":["pending","in_progress","done","blocked"]})");
}

}  // namespace
}  // namespace ow::daemon::tools
