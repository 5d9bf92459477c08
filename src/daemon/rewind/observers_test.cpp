#include <gtest/gtest.h>

#include "daemon/rewind/observers.hpp"
#include "daemon/rewind/rewind_testing.hpp"

namespace ow::daemon::rewind {
namespace {

using namespace testing;

class ObserversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = write_fixture(sessions(), plan());
    auto loaded = load_session(sessions(), project());
    ASSERT_FALSE(loaded.error) << *loaded.error;
    state_ = loaded.state;
  }
  fs::path sessions() const { return tmp_.path() / "sessions"; }
  fs::path project() const { return tmp_.path() / "project"; }
  fs::path plan() const { return tmp_.path() / "plan.md"; }
  MessageSnapshot snapshot() const {
    return std::make_shared<const std::vector<core::Message>>(state_->history_slots().messages->get().messages());
  }
  std::shared_ptr<RewindObserver> observer(const std::string& domain) {
    auto o = session_observers(state_, todo_store::TodoStorage(dir_ / "todos"), {domain});
    if (!o) throw std::runtime_error(o.error().display());
    return o->front();
  }
  std::unique_ptr<PreparedRewind> prepare(const std::string& domain, std::uint64_t index) {
    auto p = run_task(observer(domain)->prepare_rewind_to(snapshot(), index));
    if (!p) throw std::runtime_error(p.error().display());
    return std::move(*p);
  }
  std::vector<core::Message> on_disk() const {
    auto log = history::load_history_snapshot_from_path(history::log_path(dir_));
    if (!log) throw std::runtime_error(log.error().display());
    return *log;
  }

  TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<session_resume::InMemoryRestoreState> state_;
};

TEST_F(ObserversTest, OnlyTheConversationCarriesAnAppendixAndOnlyTodosReportAStoreChange) {
  for (const std::string domain : {"conversation", "notifications", "todos", "flags", "goals"}) {
    auto prepared = prepare(domain, 0);
    EXPECT_EQ(prepared->domain(), domain);
    auto set = prepared->set_commit_appendix(user(0, "carried"));
    if (domain == "conversation") {
      EXPECT_TRUE(set.has_value());
    } else {
      ASSERT_FALSE(set.has_value()) << domain;
      EXPECT_EQ(set.error().display(), "rewind error: rewind domain " + domain + " cannot carry a commit appendix");
    }
    // The fixture's store holds todos and index 0 comes before every todo delta.
    EXPECT_EQ(prepared->todo_storage_changed(), domain == "todos") << domain;
    // A refused appendix leaves the prepared rewind usable.
    EXPECT_TRUE(run_task(prepared->commit()).has_value()) << domain;
  }
}

TEST_F(ObserversTest, KeptPrefixDropsAUserTargetWithItsOwnImagesOnly) {
  const auto messages = fixture_messages(plan());
  struct Case {
    std::uint64_t index;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {kImagePrompt, kKeptBeforeImagePrompt},   // the prompt and its two images go, the other prompt's image (5) stays
      {6, 5},                                   // user 6 takes image 5 of its own prompt with it
      {0, 0},                                   // the first prompt
      {9, 10},                                  // an assistant message is kept
      {14, 15},                                 // so is a state update
  };
  for (const Case& c : cases) EXPECT_EQ(kept_prefix_length(messages, c.index), c.kept) << c.index;
}

TEST_F(ObserversTest, ConversationCommitWritesPrefixAndAppendixAndRollbackTheCapturedList) {
  const std::vector<core::Message> before = on_disk();
  auto prepared = prepare("conversation", kImagePrompt);
  const core::Message appendix = user(2, "plan carrier");
  ASSERT_TRUE(prepared->set_commit_appendix(user(2, "replaced")));
  ASSERT_TRUE(prepared->set_commit_appendix(appendix));
  ASSERT_TRUE(run_task(prepared->commit()));

  std::vector<core::Message> expected(before.begin(), before.begin() + kKeptBeforeImagePrompt);
  expected.push_back(appendix);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(state_->history_slots().messages->get().messages(), expected);
  const auto kept_images = std::ranges::count_if(
      on_disk(), [](const core::Message& m) { return std::holds_alternative<core::Message::ImageReference>(m.value); });
  EXPECT_EQ(kept_images, 1);

  ASSERT_TRUE(run_task(prepared->rollback()));
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(state_->history_slots().messages->get().messages(), before);
}

TEST_F(ObserversTest, NotificationRewindClearsTheQueueAndRollbackRestoresItInOrder) {
  ASSERT_TRUE(session_resume::enqueue_and_persist_sync(dir_, state_->notification_queue(), queued_notification("two")));
  const auto before = state_->notification_queue().snapshot();
  ASSERT_EQ(before.size(), 2u);
  auto prepared = prepare("notifications", 3);
  ASSERT_TRUE(run_task(prepared->commit()));
  EXPECT_TRUE(state_->notification_queue().snapshot().empty());
  EXPECT_TRUE(session_resume::load_notification_queue_sibling(dir_).empty());
  ASSERT_TRUE(run_task(prepared->rollback()));
  EXPECT_EQ(state_->notification_queue().snapshot(), before);
  EXPECT_EQ(session_resume::load_notification_queue_sibling(dir_), before);
}

TEST_F(ObserversTest, TodoReplayIncludesTheTargetsDeltasAndCommitsWholeLists) {
  using todo_store::TodoRecord;
  const todo_store::TodoStorage store(dir_ / "todos");
  const TodoRecord first_done{1, "first", "", core::TodoStatus::done, {}};
  const TodoRecord first{1, "first", "", core::TodoStatus::pending, {}};
  const TodoRecord second{2, "second", "", core::TodoStatus::pending, {}};
  struct Case {
    std::uint64_t index;
    std::vector<TodoRecord> after;
  };
  const std::vector<Case> cases = {
      {1, {}},                     // before any todo delta
      {2, {first}},                // the delta of the target itself counts
      {8, {first_done, second}},   // complete at the target
      {kImagePrompt, {first_done, second}},
  };
  const auto before = *todo_store::list_todos(store);
  ASSERT_EQ(before.size(), 3u);
  for (const Case& c : cases) {
    auto prepared = prepare("todos", c.index);
    EXPECT_TRUE(prepared->todo_storage_changed()) << c.index;
    ASSERT_TRUE(run_task(prepared->commit())) << c.index;
    EXPECT_EQ(*todo_store::list_todos(store), c.after) << c.index;
    ASSERT_TRUE(run_task(prepared->rollback())) << c.index;
    EXPECT_EQ(*todo_store::list_todos(store), before) << c.index;
  }
}

TEST_F(ObserversTest, SharedTodoDirectoryIsRefusedAndRewindToCommitsNothing) {
  const fs::path shared = tmp_.path() / "shared-todos";
  const auto store = todo_store::open_todo_storage(shared);
  ASSERT_TRUE(todo_store::rebuild_todos(store, {todo_store::TodoRecord{7, "theirs", "", core::TodoStatus::pending, {}}}));
  TodoObserver observer(store, dir_);
  auto r = run_task(observer.rewind_to(snapshot(), 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "rewind error: todos domain cannot rewind a shared todo directory " + shared.string());
  EXPECT_EQ(todo_store::list_todos(store)->size(), 1u);
}

TEST_F(ObserversTest, DescriptionsNameTheIndex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"conversation", "conversation truncated to message index 4"},
      {"notifications", "notification queue cleared"},
      {"todos", "todos replayed up to message index 4"},
      {"flags", "flags replayed up to message index 4"},
      {"goals", "goals replayed up to message index 4"},
  };
  for (const auto& [domain, text] : cases) EXPECT_EQ(run_task(observer(domain)->describe_state_after(4)), text);
}

}  // namespace
}  // namespace ow::daemon::rewind
