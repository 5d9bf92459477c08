// The todo store over real directories: listing, id allocation (also from several processes at
// once), record writes and the rewind rebuild, with a kill injected between its two renames.
#include "daemon/todo_store/todo_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::todo_store {
namespace {

namespace fs = std::filesystem;
using core::ToolError;
using core::TodoStatus;

TodoRecord todo(std::uint64_t id, std::string title = "t", TodoStatus status = TodoStatus::pending,
                std::vector<std::uint64_t> deps = {}) {
  return TodoRecord{id, std::move(title), "d", status, std::move(deps)};
}

std::string kind_of(const ToolError& e) { return e.display(); }

std::vector<std::uint64_t> ids_of(const std::vector<TodoRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class TodoStoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tree.path("session/todos"); }
  TodoStorage store() const { return TodoStorage(dir()); }
  void put(std::string_view name, std::string_view content) const { tree.write("session/todos/" + std::string(name), content); }
  std::string counter() const { return project_fs::read_whole_file(dir() / "next_id"); }

  project_fs::TestTree tree;
};

TEST_F(TodoStoreTest, StoreWithoutDirectoryIsNotFoundEverywhere) {
  const TodoStorage none{fs::path()};
  EXPECT_FALSE(none.todo_path(1));
  EXPECT_FALSE(none.counter_path());
  const std::string nf = "todo not found";
  EXPECT_EQ(kind_of(list_todos(none).error()), nf);
  EXPECT_EQ(kind_of(read_todo(none, 1).error()), nf);
  EXPECT_EQ(kind_of(write_todo(none, todo(1)).error()), nf);
  EXPECT_EQ(kind_of(create_todo(none, todo(1)).error()), nf);
  EXPECT_EQ(kind_of(delete_todo_file(none, 1).error()), nf);
  EXPECT_EQ(kind_of(allocate_todo_id(none).error()), nf);
  EXPECT_EQ(kind_of(rebuild_todos(none, {}).error()), nf);
}

TEST_F(TodoStoreTest, ListingSkipsWhatIsNotARecord) {
  EXPECT_EQ(list_todos(store())->size(), 0u);   // no directory yet
  ASSERT_TRUE(write_todo(store(), todo(2)));
  put("notes.txt", "x");
  put("5.JSON", rl::to_json(todo(5)));
  fs::create_directories(dir() / "sub");
  put("7.json", R"({"id":7,"title":"t")");
  put("8.json", R"({"id":8,"title":"t","description":"d","status":"pending"})");   // a key missing
  put("3.json", rl::to_json(todo(9)));                                             // listed by its own id
  put("1.json", rl::to_json(todo(1)));
  base::log::Capture logs;
  auto listed = list_todos(store());
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::uint64_t>{1, 2, 9}));
  EXPECT_EQ(logs.lines_with_message("failed to deserialize todo at \"" + (dir() / "7.json").string() +
                                    "\": EOF while parsing an object at line 1 column 19")
                .size(),
            1u);
  EXPECT_EQ(read_todo(store(), 3)->id, 9u);
  EXPECT_EQ(kind_of(read_todo(store(), 9).error()), "todo not found");
  EXPECT_EQ(kind_of(read_todo(store(), 8).error()), "invalid input");
}

TEST_F(TodoStoreTest, RecordFilesArePrettyPrivateAndReplacedWhole) {
  ASSERT_TRUE(create_todo(store(), todo(4, "first", TodoStatus::pending, {1, 2})));
  const fs::path path = *store().todo_path(4);
  EXPECT_EQ(project_fs::read_whole_file(path),
            "{\n  \"id\": 4,\n  \"title\": \"first\",\n  \"description\": \"d\",\n  \"status\": \"pending\",\n"
            "  \"dependencies\": [\n    1,\n    2\n  ]\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(kind_of(create_todo(store(), todo(4, "second")).error()), "invalid input");
  EXPECT_EQ(read_todo(store(), 4)->title, "first");
  ASSERT_TRUE(write_todo(store(), todo(4, "second", TodoStatus::done)));
  EXPECT_EQ(*read_todo(store(), 4), todo(4, "second", TodoStatus::done));
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"4.json"}));   // no temporary file left
}

// Fails every rename: a record write must leave the previous record and no temporary file.
class FailingRename : public base::FileSystem {
 public:
  int rename(const char*, const char*) override {
    errno = EIO;
    return -1;
  }
};

TEST_F(TodoStoreTest, AFailedWriteKeepsThePreviousRecord) {
  ASSERT_TRUE(write_todo(store(), todo(1, "kept")));
  FailingRename failing;
  {
    base::ScopedFileSystem scoped(failing);
    EXPECT_EQ(kind_of(write_todo(store(), todo(1, "lost")).error()), "invalid input");
  }
  EXPECT_EQ(read_todo(store(), 1)->title, "kept");
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1.json"}));
}

TEST_F(TodoStoreTest, DeletingAMissingRecordIsNotFound) {
  ASSERT_TRUE(write_todo(store(), todo(1)));
  EXPECT_TRUE(delete_todo_file(store(), 1));
  EXPECT_EQ(kind_of(delete_todo_file(store(), 1).error()), "todo not found");
}

TEST_F(TodoStoreTest, AllocationContinuesAfterCounterAndFiles) {
  struct Row {
    std::string name;
    std::vector<std::string> files;
    std::optional<std::string> counter;
    std::expected<std::uint64_t, std::string> next;
  };
  const std::string invalid = "invalid input";
  const std::vector<Row> rows = {
      {"a fresh store starts at 1", {}, std::nullopt, 1},
      {"no counter: after the highest file", {"1.json", "2.json", "5.json"}, std::nullopt, 6},
      {"files above the counter win", {"11.json", "12.json"}, "10", 13},
      {"the counter above the files wins", {"3.json"}, "10", 11},
      {"leading zeros count", {"007.json"}, std::nullopt, 8},
      {"only json files with numeric stems count", {"9.JSON", "x.json", "10.txt", "4.json"}, std::nullopt, 5},
      {"whitespace around the counter", {}, " 4 \n", 5},
      {"an empty counter counts as absent", {"3.json"}, "", 4},
      {"a blank counter counts as absent", {}, " \n", 1},
      {"letters are refused", {"3.json"}, "abc", std::unexpected(invalid)},
      {"a counter at the largest id is refused", {}, "18446744073709551615", std::unexpected(invalid)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    for (const std::string& f : row.files) put(f, "{}");
    if (row.counter) put("next_id", *row.counter);
    auto next = allocate_todo_id(store());
    if (!row.next) {
      ASSERT_FALSE(next);
      EXPECT_EQ(kind_of(next.error()), row.next.error());
      if (row.counter) {
        EXPECT_EQ(counter(), *row.counter);   // left for repair
      }
      continue;
    }
    ASSERT_TRUE(next) << kind_of(next.error());
    EXPECT_EQ(*next, *row.next);
    EXPECT_EQ(counter(), std::to_string(*row.next));
    EXPECT_EQ(*allocate_todo_id(store()), *row.next + 1);
  }
}

// Several processes share one directory, as daemons given the same todo directory do.
TEST_F(TodoStoreTest, ProcessesSharingADirectoryGetDistinctIds) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 40;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const TodoStorage shared(dir());
      for (int i = 0; i < kEach; ++i) {
        auto id = allocate_todo_id(shared);
        const std::uint64_t value = id ? *id : 0;
        if (::write(fds[1], &value, sizeof value) != sizeof value) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::vector<std::uint64_t> ids;
  std::uint64_t value = 0;
  while (::read(fds[0], &value, sizeof value) == sizeof value) ids.push_back(value);
  ::close(fds[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kEach));
  std::ranges::sort(ids);
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), static_cast<std::uint64_t>(kProcesses * kEach));
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end()) << "an id was handed out twice";
  EXPECT_EQ(counter(), std::to_string(kProcesses * kEach));
}

TEST_F(TodoStoreTest, DependencyChecksAndDependents) {
  ASSERT_TRUE(write_todo(store(), todo(4)));
  auto missing = validate_dependency_ids(store(), {4, 99, 100});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::optional<std::uint64_t>(99));
  EXPECT_EQ(*validate_dependency_ids(store(), {4, 4}), std::nullopt);

  const std::vector<TodoRecord> records = {todo(7, "c", TodoStatus::done, {4}), todo(2, "b", TodoStatus::pending, {1}),
                                           todo(3, "a", TodoStatus::blocked, {1, 4})};
  EXPECT_EQ(filter_dependents(records, 4),
            (std::vector<core::TodoDeleteDependent>{{3, "a", TodoStatus::blocked}, {7, "c", TodoStatus::done}}));
  EXPECT_TRUE(filter_dependents(records, 5).empty());
}

TEST_F(TodoStoreTest, RebuildReplacesTheContentAndDropsTheCounter) {
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(allocate_todo_id(store()));
  ASSERT_TRUE(write_todo(store(), todo(8, "later")));
  ASSERT_TRUE(rebuild_todos(store(), {todo(2, "b"), todo(1, "a")}));
  EXPECT_EQ(ids_of(*list_todos(store())), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"1.json", "2.json"}));
  EXPECT_EQ(*allocate_todo_id(store()), 3u);
  EXPECT_EQ(names_in(tree.path("session")), (std::set<std::string>{"todos"}));   // nothing hidden left

  ASSERT_TRUE(rebuild_todos(store(), {}));
  EXPECT_TRUE(fs::is_empty(dir()));
}

TEST_F(TodoStoreTest, AFailedRebuildKeepsTheOldContent) {
  ASSERT_TRUE(write_todo(store(), todo(5, "old")));
  base::log::Capture logs;
  auto rebuilt = rebuild_todos(store(), {todo(1), todo(1)});
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(kind_of(rebuilt.error()), "invalid input");
  EXPECT_EQ(ids_of(*list_todos(store())), (std::vector<std::uint64_t>{5}));
  // The staging directory is gone; the reserved backup name stays and is reported.
  std::vector<std::string> hidden;
  for (const std::string& name : names_in(tree.path("session")))
    if (name != "todos") hidden.push_back(name);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(hidden[0].starts_with(".todos-rewind-backup.")) << hidden[0];
  EXPECT_EQ(logs.lines_with_message("todo rewind backup dir remains after failure for manual inspection").size(), 1u);
}

// Refuses to unlink anything inside a rewind backup.
class StuckBackup : public base::FileSystem {
 public:
  int unlink(const char* path) override {
    if (std::strstr(path, ".todos-rewind-backup.") != nullptr) {
      errno = EBUSY;
      return -1;
    }
    return base::FileSystem::unlink(path);
  }
};

TEST_F(TodoStoreTest, ABackupThatCannotBeRemovedDoesNotFailTheRebuild) {
  ASSERT_TRUE(write_todo(store(), todo(5, "old")));
  StuckBackup stuck;
  base::log::Capture logs;
  {
    base::ScopedFileSystem scoped(stuck);
    EXPECT_TRUE(rebuild_todos(store(), {todo(1, "new")}));
  }
  EXPECT_EQ(ids_of(*list_todos(store())), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(logs.lines_with_message("failed to remove todo rewind backup dir after activation").size(), 1u);
}

// Kills the process at the rename that moves the staging directory into place (between the two
// activation renames) or right after it.
class KillAtActivation : public base::FileSystem {
 public:
  explicit KillAtActivation(bool after) : after_(after) {}
  int rename(const char* from, const char* to) override {
    const bool activation = std::strstr(from, ".todos-rewind-staging.") != nullptr;
    if (activation && !after_) ::raise(SIGKILL);
    const int r = base::FileSystem::rename(from, to);
    if (activation && after_) ::raise(SIGKILL);
    return r;
  }

 private:
  bool after_;
};

TEST_F(TodoStoreTest, AKillDuringActivationLeavesTheOldOrTheNewList) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Row {
    std::string name;
    bool after;
    std::vector<std::uint64_t> found;
  };
  const std::vector<Row> rows = {
      {"between the renames: the old list comes back", false, {5, 6}},
      {"after the second rename: the new list", true, {1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(tree.path("session"));
    ASSERT_TRUE(write_todo(store(), todo(5)));
    ASSERT_TRUE(write_todo(store(), todo(6)));
    // A sibling store whose backups must never be taken for this one's.
    const TodoStorage sibling(tree.path("session/agent-1"));
    ASSERT_TRUE(write_todo(sibling, todo(9)));
    EXPECT_EXIT(
        {
          KillAtActivation kill(row.after);
          base::ScopedFileSystem scoped(kill);
          (void)rebuild_todos(store(), {todo(1)});
          ::_exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(fs::exists(dir()), row.after);
    const TodoStorage reopened = open_todo_storage(dir());
    EXPECT_EQ(ids_of(*list_todos(reopened)), row.found);
    EXPECT_FALSE(fs::exists(dir() / ".todos-rewind-origin"));
    EXPECT_EQ(ids_of(*list_todos(open_todo_storage(sibling.dir().value()))), (std::vector<std::uint64_t>{9}));
    EXPECT_TRUE(allocate_todo_id(reopened));
  }
}

TEST_F(TodoStoreTest, OpeningAMissingStoreWithOnlyAForeignBackupLeavesItMissing) {
  ASSERT_TRUE(write_todo(TodoStorage(tree.path("session/other")), todo(3)));
  EXPECT_EXIT(
      {
        KillAtActivation kill(false);
        base::ScopedFileSystem scoped(kill);
        (void)rebuild_todos(TodoStorage(tree.path("session/other")), {});
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const TodoStorage opened = open_todo_storage(dir());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(list_todos(opened)->empty());
  EXPECT_EQ(ids_of(*list_todos(open_todo_storage(tree.path("session/other")))), (std::vector<std::uint64_t>{3}));
}

TEST(TodoStoreNames, UniqueNamesCarryPrefixPidAndSuffix) {
  const std::string a = unique_temp_name("todo-3", "tmp");
  const std::string b = unique_temp_name("todo-3", "tmp");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(".todo-3." + std::to_string(::getpid()) + ".")) << a;
  EXPECT_TRUE(a.ends_with(".tmp")) << a;
}

}  // namespace
}  // namespace ow::daemon::todo_store
