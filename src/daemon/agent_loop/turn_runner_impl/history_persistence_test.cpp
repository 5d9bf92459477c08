#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_usage.hpp"

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using history::testing::user_message;

core::Message assistant_with_tools(const core::PromptId& prompt, std::vector<std::pair<std::string, std::string>> uses) {
  core::Message::Assistant a;
  a.prompt_id = prompt;
  for (auto& [id, name] : uses)
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{id, name, boost::json::object{}, std::nullopt}});
  return core::Message{std::move(a)};
}

core::Message shell(const core::PromptId& prompt, std::string command) {
  core::Message::Assistant a;
  a.prompt_id = prompt;
  boost::json::object input;
  input["command"] = command;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"c", "shell_exec", input, std::nullopt}});
  return core::Message{std::move(a)};
}

core::ToolResult result(std::string id, std::string text) {
  core::ToolResult r;
  r.tool_use_id = std::move(id);
  r.content = core::ToolResultContent::text(std::move(text));
  return r;
}

const usage::UsageSnapshot kReported{1200, 40, std::nullopt, 0, core::UsageSource::provider};

class HistoryPersistenceTest : public testing::TurnRunnerImplTest {
 protected:
  // Two messages already in the log and in memory, and a reported usage in the slot.
  void seed() {
    ASSERT_TRUE(block_on(append_messages(runner_, {user_message("first"), user_message("second")})));
    app_->session.session_history.usage->set(kReported);
    while (next_event()) {
    }
  }
};

TEST_F(HistoryPersistenceTest, AFailedAppendLeavesConversationAndUsageAsTheyWere) {
  struct Row {
    std::string name;
    std::vector<FsFault> faults;
    bool latches;
  };
  const Row rows[] = {
      {"EIO on fsync", {{FsOp::fsync, "log.jsonl", 1, EIO}}, false},
      {"short write", {{FsOp::write, "log.jsonl", 1, ENOSPC, true}}, false},
      {"failed rename of the rollback rewrite", {{FsOp::fsync, "log.jsonl", 1, EIO}, {FsOp::rename, "log.jsonl", 1, EIO}}, true},
  };
  seed();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto conversation = memory();
    const auto slot = last_usage_snapshot(*runner_);
    const auto published = authority_->records();
    FaultyFileSystem seam(row.faults);
    history::Result<void> appended;
    {
      base::ScopedFileSystem installed(seam);
      appended = block_on(append_messages(runner_, {user_message("third"), user_message("fourth, much longer text")}));
    }
    EXPECT_FALSE(appended.has_value());
    EXPECT_EQ(memory(), conversation);
    EXPECT_EQ(last_usage_snapshot(*runner_), slot);
    EXPECT_FALSE(next_event()) << "no event for a failed append";
    EXPECT_EQ(authority_->records(), published) << "no sync record either";
    EXPECT_EQ(!app_->ensure_session_state_consistent(), row.latches);
    if (!row.latches) {
      EXPECT_EQ(on_disk(), conversation) << "the log holds what memory holds";
    }
  }
}

TEST_F(HistoryPersistenceTest, OnlyAPersistedMessageIsQueuedForItsEvents) {
  std::vector<core::Message> later;
  ASSERT_TRUE(block_on(append_message_with_events(runner_, user_message("kept"), &later)));
  app_->latch_durable_state_inconsistent();
  EXPECT_FALSE(block_on(append_message_with_events(runner_, user_message("refused"), &later)));
  EXPECT_EQ(later, (std::vector<core::Message>{user_message("kept")}));
}

TEST_F(HistoryPersistenceTest, AnEmptyAppendTouchesNothing) {
  app_->latch_durable_state_inconsistent();
  app_->session.session_history.usage->set(kReported);
  EXPECT_TRUE(block_on(append_messages(runner_, {})));
  EXPECT_EQ(last_usage_snapshot(*runner_), kReported);
}

TEST_F(HistoryPersistenceTest, AnAppendStoresTheUsageOfTheNewHistory) {
  app_->session.session_history.usage->set(usage::UsageSnapshot{0, 7, std::nullopt, std::nullopt});
  ASSERT_TRUE(block_on(append_messages(runner_, {user_message(std::string(300, 'u'))})));
  const auto estimated = last_usage_snapshot(*runner_);
  ASSERT_TRUE(estimated);
  EXPECT_EQ(estimated->source, core::UsageSource::estimated);
  EXPECT_EQ(estimated->input_tokens, compaction_core::estimate_tokens(std::string(300, 'u'), runner_->model.model.variant));
  EXPECT_EQ(estimated->output_tokens, 0u) << "an estimate replaces a snapshot without input occupancy";
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::HistoryAppended>(), 1u);

  app_->session.session_history.usage->set(kReported);
  ASSERT_TRUE(block_on(append_message(runner_, user_message("more"))));
  EXPECT_EQ(last_usage_snapshot(*runner_), kReported) << "a reported input stays";
  EXPECT_TRUE(app_->session.published_stable_usage.get());
}

TEST_F(HistoryPersistenceTest, AFlushPersistsOneToolResultMessageInOrder) {
  seed();
  ASSERT_TRUE(block_on(append_messages(runner_, {assistant_with_tools(prompt_, {{"c1", "file_read"}, {"c2", "grep"}})})));
  const auto appended_before = authority_->count<core::SyncRecordKindV1::HistoryAppended>();
  ASSERT_TRUE(block_on(flush_tool_results(runner_, {result("c1", "one"), result("c2", "two"),
                                                    result("orphan", std::string(helpers::kDurableToolResultCap + 1, 'o'))})));
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 4u);
  const auto& flushed = std::get<core::Message::ToolResult>(log.back().value);
  ASSERT_EQ(flushed.results.size(), 3u);
  EXPECT_EQ(flushed.results[0], result("c1", "one"));
  EXPECT_EQ(flushed.results[1], result("c2", "two"));
  EXPECT_EQ(flushed.prompt_id, prompt_);
  const auto& orphan = std::get<core::ToolResultContent::kText>(flushed.results[2].content.value);
  EXPECT_NE(orphan.find("[tool output truncated: tool=flush_tool_results; original_bytes=102401; spill_path="),
            std::string::npos)
      << "an unmatched call id is bounded under the flush's own name";
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::HistoryAppended>(), appended_before)
      << "the flush leaves the sync publication to its caller";
  EXPECT_TRUE(app_->session.published_stable_usage.get());
}

TEST_F(HistoryPersistenceTest, AFailedFlushWarnsRollsBackAndReturnsItsCause) {
  seed();
  const auto conversation = memory();
  base::log::Capture logs;
  FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, ENOSPC}});
  std::expected<void, TurnError> flushed;
  {
    base::ScopedFileSystem installed(seam);
    flushed = block_on(flush_tool_results(runner_, {result("c1", "one")}));
  }
  ASSERT_FALSE(flushed);
  const std::string shown = flushed.error().display();
  EXPECT_NE(shown.find("failed to persist tool results: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
  EXPECT_EQ(memory(), conversation);
  EXPECT_EQ(last_usage_snapshot(*runner_), kReported);
  EXPECT_EQ(logs.lines_with_message("failed to persist history after tool results; rolling back").size(), 1u);
}

TEST_F(HistoryPersistenceTest, CancelledPartialAssistantGetsCancelledResults) {
  core::Message partial = assistant_with_tools(prompt_, {{"a", "file_read"}, {"b", "grep"}});
  auto blocks = std::get<core::Message::Assistant>(partial.value).blocks;
  blocks.insert(blocks.begin(), core::ContentBlock{core::ContentBlock::Text{"looking", std::nullopt}});
  ASSERT_TRUE(block_on(persist_partial_assistant_with_cancelled_results(runner_, blocks)));
  auto log = on_disk();
  ASSERT_EQ(log.size(), 2u);
  const auto& results = std::get<core::Message::ToolResult>(log[1].value).results;
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.content, core::ToolResultContent::text("tool execution cancelled by user"));
    EXPECT_EQ(r.is_error, true);
  }
  EXPECT_EQ(results[1].tool_use_id, "b");

  ASSERT_TRUE(block_on(persist_partial_assistant_with_cancelled_results(
      runner_, {core::ContentBlock{core::ContentBlock::Text{"only text", std::nullopt}}})));
  EXPECT_EQ(on_disk().size(), 3u) << "no tool uses, no tool_result message";
  ASSERT_TRUE(block_on(persist_partial_assistant_with_cancelled_results(runner_, {})));
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(HistoryPersistenceTest, SubagentsWriteTheirOwnLogOrMemoryOnly) {
  auto in_memory = subagent_runner("sa-1");
  ASSERT_TRUE(block_on(append_messages(in_memory, {user_message("x")})));
  EXPECT_EQ(in_memory->emitter.conversation->get().size(), 1u);
  EXPECT_FALSE(in_memory->attempt.last_usage->get()) << "sub-agents prepare no usage";

  auto logged = subagent_runner("sa-2");
  logged->emitter.subagent_log_path = dir_ / "subagent-sa-2.jsonl";
  ASSERT_TRUE(block_on(append_messages(logged, {user_message("y"), user_message("z")})));
  EXPECT_EQ(history::load_history_snapshot_from_path(*logged->emitter.subagent_log_path).value().size(), 2u);
  EXPECT_TRUE(memory().empty()) << "the session's history is untouched";
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::HistoryAppended>(), 0u);
}

TEST_F(HistoryPersistenceTest, GitDiffOrStatusInTheNewestAssistantMessage) {
  struct Row {
    std::vector<core::Message> conversation;
    bool expected;
  };
  const Row rows[] = {
      {{shell(prompt_, "git diff")}, true},
      {{shell(prompt_, "cd repo && git diff --stat")}, true},
      {{shell(prompt_, "make;git status")}, true},
      {{shell(prompt_, "git diffstat")}, false},
      {{shell(prompt_, "legit status")}, false},
      {{shell(prompt_, "git status"), assistant_with_tools(prompt_, {{"r", "file_read"}})}, false},
      {{shell(prompt_, "git status"), user_message("next")}, false},
  };
  for (const Row& row : rows) {
    app_->session.session_history.messages->set(row.conversation);
    EXPECT_EQ(last_assistant_has_git_diff_or_status(*runner_), row.expected) << rl::to_json(row.conversation.front());
  }
}

// Answers what it is told and counts how often it was asked.
class ScriptedBreaker final : public TitleInferenceBreaker {
 public:
  explicit ScriptedBreaker(TitleInferenceDecision answer) : answer_(answer) {}
  TitleInferenceDecision retry_decision(base::Timestamp) override {
    ++asked;
    return answer_;
  }
  void start_episode() override { ++started; }
  int asked = 0;
  int started = 0;

 private:
  TitleInferenceDecision answer_;
};

TEST_F(HistoryPersistenceTest, TitleInferenceAsksTheBreakerFromThreeIterations) {
  using Kind = TitleInferenceDecision::Kind;
  ScriptedBreaker proceed({Kind::proceed});
  EXPECT_EQ(maybe_spawn_title_inference(*runner_, 2, proceed).kind, Kind::nothing_to_do);
  EXPECT_EQ(proceed.asked, 0);
  EXPECT_EQ(maybe_spawn_title_inference(*subagent_runner("sa-1"), 5, proceed).kind, Kind::nothing_to_do);
  EXPECT_EQ(proceed.asked, 0) << "sub-agents never infer a title";
  base::log::Capture logs;
  EXPECT_EQ(maybe_spawn_title_inference(*runner_, 3, proceed).kind, Kind::proceed);
  EXPECT_EQ(logs.lines_with_message("title inference threshold reached; spawning one-shot inference task").size(), 1u);
  EXPECT_EQ(proceed.started, 1);

  ScriptedBreaker backing_off({Kind::back_off, 10});
  EXPECT_EQ(maybe_spawn_title_inference(*runner_, 4, backing_off).remaining_secs, 10u);
  EXPECT_EQ(backing_off.started, 0) << "only a proceed starts an episode";

  InertTitleInferenceBreaker inert;
  EXPECT_EQ(maybe_spawn_title_inference(*runner_, 3, inert), TitleInferenceDecision{});
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl

namespace ow::daemon::agent_loop::turn_runner_impl {
namespace {

using LatchTest = testing::TurnRunnerImplTest;

core::Message goal_reminder() {
  core::SystemReminder reminder;
  reminder.slug = "goal-fuel-exhausted";
  reminder.display_name = "Goal fuel exhausted";
  reminder.body = "stop";
  reminder.emitted_at = base::Timestamp{1'700'000'100, 0};
  return core::Message{core::Message::SystemReminder{reminder}};
}

TEST_F(LatchTest, TheLatchIsAppliedOnlyAfterItsAppend) {
  const std::string key = "goal/g-1/fuel_exhausted_notified";
  {
    FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    auto refused = block_on(persist_latch_with_reminder(runner_, key, goal_reminder()));
    EXPECT_FALSE(refused.has_value());
  }
  EXPECT_FALSE(app_->session.session_state.get().session_scratch.contains(key)) << "no delta without the append";
  EXPECT_FALSE(next_event()) << "no reminder event either";
  EXPECT_TRUE(memory().empty());

  auto done = block_on(persist_latch_with_reminder(runner_, key, goal_reminder()));
  ASSERT_TRUE(done.has_value()) << done.error();
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 2u);
  const auto& update = std::get<core::Message::StateUpdate>(log[0].value);
  EXPECT_EQ(update.emitted_at, (base::Timestamp{1'700'000'100, 0})) << "the reminder's own time";
  EXPECT_TRUE(std::holds_alternative<core::Message::SystemReminder>(log[1].value));
  const auto state = app_->session.session_state.get();
  EXPECT_TRUE(text_policy::goal_fuel_exhaustion_notified(state, core::GoalId("g-1")));
  EXPECT_FALSE(text_policy::goal_fuel_exhaustion_notified(state, core::GoalId("g-2")));
  auto event = next_event();
  ASSERT_TRUE(event && event->get_if<core::DaemonEvent::SystemReminder>());
  EXPECT_EQ(event->get_if<core::DaemonEvent::SystemReminder>()->body, "stop");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::turn_runner_impl
