// POST /rewind in process: the target rules and the re-ask checks over fixture logs, and a
// rewind whose second domain fails to commit over a real session on disk with the file-system
// seam. The main road (prompts, todos, the re-asked question, the refusals while busy) runs
// through the real binary in tests/e2e/rewind_route_test.cpp.
#include "daemon/routes/rewind/rewind_route.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "base/fs_seam.hpp"
#include "config/effective_config.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::routes {
namespace rewind_route_test {
namespace {

const rl::Timestamp kAt{1700000000, 0};

core::PromptId pid(int n) {
  static const char* const ids[] = {"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a01", "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a02",
                                    "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a03"};
  return *core::PromptId::parse(ids[n]);
}
core::Message user(int p, std::string text) {
  return {core::Message::User{std::move(text), pid(p), core::MessageUserKind::human, kAt}};
}
core::Message calls(int p, std::vector<std::pair<std::string, std::string>> uses, std::string input = "{}") {
  core::Message::Assistant a;
  a.prompt_id = pid(p);
  a.emitted_at = kAt;
  for (auto& [id, name] : uses)
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{id, name, boost::json::parse(input), std::nullopt}});
  return {std::move(a)};
}
core::Message said(int p, std::string t) {
  core::Message::Assistant a;
  a.prompt_id = pid(p);
  a.emitted_at = kAt;
  a.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}});
  return {std::move(a)};
}
core::Message results(int p, std::vector<std::string> ids) {
  core::Message::ToolResult r;
  r.prompt_id = pid(p);
  r.emitted_at = kAt;
  for (auto& id : ids) {
    core::ToolResult one;
    one.tool_use_id = id;
    r.results.push_back(std::move(one));
  }
  return {std::move(r)};
}

const std::string kQuestion =
    R"({"questions":[{"id":"colour","question":"Which colour?","mode":"single_select","options":[{"id":"red","label":"Red","description":"warm"},{"id":"blue","label":"Blue","description":"cool"}]}]})";

// 0 user, 1 tool batch, 2 its results, 3 text, 4 user, 5 question, 6 its answer, 7 text,
// 8 user, 9 a tool call without results.
std::vector<core::Message> fixture_log() {
  return {user(0, "first"),
          calls(0, {{"c-t", "todo_create"}}),
          results(0, {"c-t"}),
          said(0, "done"),
          user(1, "ask me"),
          calls(1, {{"c-q", "ask_user_question"}}, kQuestion),
          results(1, {"c-q"}),
          said(1, "thanks"),
          user(2, "third"),
          calls(2, {{"c-x", "shell_exec"}})};
}

core::RewindRequest at_index(std::uint64_t i) {
  core::RewindRequest r;
  r.to_message_index = i;
  return r;
}
core::RewindRequest at_prompt(core::PromptId p) {
  core::RewindRequest r;
  r.to_prompt_id = p;
  return r;
}

TEST(RewindTarget, IndexAndPromptRules) {
  const std::vector<core::Message> log = fixture_log();
  const core::PromptId queued_only = *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a99");
  core::RewindRequest both = at_index(3);
  both.to_prompt_id = queued_only;   // ignored: the index decides
  struct Row {
    std::string name;
    core::RewindRequest request;
    std::optional<RewindTarget> target;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"first row", at_index(0), RewindTarget{0, std::nullopt}, ""},
      {"finished batch's assistant row", at_index(1), std::nullopt, "unsafe_boundary"},
      {"the row after its results", at_index(2), RewindTarget{2, std::nullopt}, ""},
      {"the question row", at_index(5), std::nullopt, "unsafe_boundary"},
      {"the user row before an unfinished batch", at_index(8), RewindTarget{8, std::nullopt}, ""},
      {"last row, an unfinished batch", at_index(9), std::nullopt, "unsafe_boundary"},
      {"one past the end", at_index(10), std::nullopt, "out_of_range"},
      {"index wins over prompt id", both, RewindTarget{3, std::nullopt}, ""},
      {"prompt id", at_prompt(pid(1)), RewindTarget{4, pid(1)}, ""},
      {"prompt id never logged", at_prompt(queued_only), std::nullopt, "prompt_id_not_found"},
      {"no target", core::RewindRequest{}, std::nullopt, "missing_target"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = resolve_rewind_target(row.request, log);
    if (row.target) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *row.target);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, row.code);
      EXPECT_EQ(got.error().status, 400);
    }
  }
  EXPECT_EQ(resolve_rewind_target(at_prompt(queued_only), log).error().message,
            "prompt id not found in session history: " + queued_only.to_string());
}

TEST(RewindTarget, RowKinds) {
  const std::vector<core::Message> log = fixture_log();
  core::Message both = calls(1, {{"a", "shell_exec"}, {"b", "ask_user_question"}});
  EXPECT_EQ(classify_rewind_target_row(&log[0]), "user");
  EXPECT_EQ(classify_rewind_target_row(&log[1]), "tool");
  EXPECT_EQ(classify_rewind_target_row(&both), "question");
  EXPECT_EQ(classify_rewind_target_row(&log[3]), "other");
  EXPECT_EQ(classify_rewind_target_row(&log[2]), "other");
  EXPECT_EQ(classify_rewind_target_row(nullptr), "other");
}

TEST(RewindReask, ChecksInOrderAndTheTextIsTheTemplate) {
  std::vector<core::Message> log = fixture_log();
  std::vector<core::Message> twice = log;
  twice.push_back(calls(2, {{"c-q", "ask_user_question"}}, kQuestion));
  std::vector<core::Message> broken = log;
  broken[5] = calls(1, {{"c-q", "ask_user_question"}}, R"({"questions":"not a list"})");
  std::vector<core::Message> empty = log;
  empty[5] = calls(1, {{"c-q", "ask_user_question"}}, R"({"questions":[]})");
  struct Row {
    std::string name;
    const std::vector<core::Message>* log;
    std::uint64_t index;
    std::string call;
    bool conversation;
    std::size_t queued;
    std::string code;   // empty: accepted
    std::string message_part;
  };
  const std::vector<Row> rows = {
      {"without the conversation", &log, 4, "c-q", false, 0, "reask_requires_conversation_domain", ""},
      {"queue full", &log, 4, "c-q", true, 128, "reask_directive_unsendable", ": the pending-input queue is full;"},
      {"127 queued passes", &log, 4, "c-q", true, 127, "", ""},
      {"question kept by the rewind", &log, 6, "c-q", true, 0, "reask_target_not_found", ""},
      {"not a question", &log, 0, "c-t", true, 0, "reask_target_not_found", ""},
      {"two matches", &twice, 4, "c-q", true, 0, "reask_target_not_found", ""},
      {"input off the schema", &broken, 4, "c-q", true, 0, "reask_payload_invalid",
       "no longer valid: input does not match the ask_user_question tool schema"},
      {"input that fails validation", &empty, 4, "c-q", true, 0, "reask_payload_invalid", "no longer valid: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = prepare_reask_text(*row.log, row.index, row.call, row.conversation, row.queued);
    if (row.code.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->call_id, "c-q");
      EXPECT_TRUE(got->prompt_text.starts_with(
          "The user rewound the session to your earlier ask_user_question call, which asked:\n\n{\"questions\":"))
          << got->prompt_text;
      EXPECT_NE(got->prompt_text.find("Which colour?"), std::string::npos);
      EXPECT_TRUE(got->prompt_text.ends_with(
          "\n\nRe-ask that exact question now: emit the ask_user_question tool call again as your very first action, "
          "with input exactly the JSON above. Do not answer it yourself, do not modify, add, or drop questions or "
          "options, and do not call any other tool first."));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, row.code);
      EXPECT_NE(got.error().message.find(row.message_part), std::string::npos) << got.error().message;
    }
  }
}

// Fails every rename onto the session's log, and every rename onto the todo directory after
// the first `todo_renames_allowed`.
class FailingCommits final : public base::FileSystem {
 public:
  int todo_renames_allowed = 1 << 20;
  int rename(const char* from, const char* to) override {
    const std::string_view target(to);
    if (target.ends_with("/log.jsonl")) return fail();
    if (target.ends_with("/todos") && todo_renames_-- <= 0) return fail();
    return base::FileSystem::rename(from, to);
  }
  int renameat(int from_directory, const char* from, int to_directory, const char* to) override {
    const std::string_view target(to);
    if (target == "log.jsonl" || target.ends_with("/log.jsonl")) return fail();
    return base::FileSystem::renameat(from_directory, from, to_directory, to);
  }
  void arm() { todo_renames_ = todo_renames_allowed; }

 private:
  static int fail() {
    errno = EIO;
    return -1;
  }
  int todo_renames_ = 1 << 20;
};

class RewindCommitFailure : public testing::PromptRouteFixture {
 protected:
  void SetUp() override {
    history::HistoryTx tx = history::HistoryTx::for_state(app_);
    auto appended = harness_.run(tx.append({user(0, "first"), said(0, "one"), user(1, "second"), said(1, "two")}));
    ASSERT_TRUE(appended) << appended.error().display();
    // A todo the kept history does not know: the todo rewind removes it.
    todo_store::TodoStorage store(session_dir() / "todos");
    todo_store::TodoRecord record;
    record.id = 1;
    record.title = "stray";
    record.description = "not in the history";
    ASSERT_TRUE(todo_store::create_todo(store, record));
  }
  std::expected<core::RewindAccepted, RewindRouteError> rewind_to_second() {
    core::RewindRequest request;
    request.to_message_index = 2;
    request.domains = {"conversation", "todos"};
    return harness_.run(execute_rewind(app_, request));
  }
  std::size_t todos_on_disk() const {
    auto listed = todo_store::list_todos(todo_store::TodoStorage(session_dir() / "todos"));
    return listed ? listed->size() : 0;
  }
};

TEST_F(RewindCommitFailure, TheFirstDomainIsRolledBackAndTheAnswerIs500) {
  const std::string before = log_text();
  FailingCommits seam;
  {
    base::ScopedFileSystem installed(seam);
    auto failed = rewind_to_second();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().code, "rewind_observer_error");
  }
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(todos_on_disk(), 1u) << "the todo commit was not rolled back";
  EXPECT_TRUE(app_->ensure_session_state_consistent());
  // Nothing stuck: the same rewind succeeds afterwards.
  auto done = rewind_to_second();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->domains_applied, (std::vector<std::string>{"todos", "conversation"}));
  EXPECT_EQ(todos_on_disk(), 0u);
}

TEST_F(RewindCommitFailure, AFailedRollbackLatchesTheSessionUntilRestart) {
  FailingCommits seam;
  seam.todo_renames_allowed = 1;   // the commit's own move succeeds, the rollback's do not
  seam.arm();
  {
    base::ScopedFileSystem installed(seam);
    auto failed = rewind_to_second();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "rewind_observer_error");
  }
  EXPECT_FALSE(app_->ensure_session_state_consistent());
  const testing::Answer next = [&] {
    const std::string out = testing::shell("curl -s -w '\\n%{http_code}' -X POST -H 'Authorization: Bearer " +
                                           harness_.token() + "' -H 'Content-Type: application/json' --data "
                                           "'{\"to_message_index\":0,\"domains\":[]}' http://127.0.0.1:" +
                                           std::to_string(harness_.port()) + "/rewind");
    const auto nl = out.rfind('\n');
    return testing::Answer{std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }();
  EXPECT_EQ(next.status, 503);
  EXPECT_EQ(next.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; quit and run `ostrawind continue 0k3a9z-amber`"})");
}

// A session that switched from `tiny` to `small` after its first prompt.
class RewindModelRestore : public testing::PromptRouteFixture {
 protected:
  void SetUp() override {
    auto config = std::make_shared<config::EffectiveConfig>(*app_->models.config.load());
    config::ModelConfig small = config->config.models["tiny"];
    small.name = "small";
    small.provider_name = "small-1";
    config->config.models["small"] = small;
    app_->models.config.store(std::shared_ptr<const config::EffectiveConfig>(config));
    core::ResolvedSelectionV1 switched = app_->models.active_model.get();
    tiny_ = switched.model;
    switched.model = "small";
    core::Message::ModelSwitchV2 record;
    record.selection.from_model = tiny_;
    record.selection.to_model = "small";
    record.emitted_at = kAt;
    history::HistoryTx tx = history::HistoryTx::for_state(app_);
    base_ = app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
    auto appended = harness_.run(
        tx.append({user(0, "first"), said(0, "one"), core::Message{record}, user(1, "second"), said(1, "two")}));
    ASSERT_TRUE(appended) << appended.error().display();
    app_->models.active_model.set(switched);
    (void)events();
  }
  // Counted from the first row this fixture appended.
  std::expected<core::RewindAccepted, RewindRouteError> rewind_to(std::uint64_t row) {
    core::RewindRequest request;
    request.to_message_index = base_ + row;
    request.domains = {"conversation"};
    return harness_.run(execute_rewind(app_, request));
  }
  std::string tiny_;
  std::uint64_t base_ = 0;
};

TEST_F(RewindModelRestore, ARewindToBeforeTheSwitchRestoresTheEarlierModelOnce) {
  ASSERT_EQ(tiny_, "tiny");
  auto kept_switch = rewind_to(3);
   // the second prompt goes, the switch stays
  ASSERT_TRUE(kept_switch) << kept_switch.error().message;
  EXPECT_EQ(app_->models.active_model.get().model, "small");
  std::vector<core::DaemonEvent> seen = events();
  EXPECT_TRUE(only<core::DaemonEvent::ModelSwitch>(seen).empty()) << "the model stayed";
  EXPECT_EQ(only<core::DaemonEvent::SessionRewound>(seen).size(), 1u);

  auto before_switch = rewind_to(1);
  ASSERT_TRUE(before_switch) << before_switch.error().message;
  EXPECT_EQ(app_->models.active_model.get().model, "tiny");
  seen = events();
  const auto switches = only<core::DaemonEvent::ModelSwitch>(seen);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].from_model, "small");
  EXPECT_EQ(switches[0].to_model, "tiny");
  EXPECT_TRUE(only<core::DaemonEvent::FacetSwitch>(seen).empty()) << "the facet stayed";
  const std::string state = testing::shell("curl -s -H 'Authorization: Bearer " + harness_.token() +
                                           "' http://127.0.0.1:" + std::to_string(harness_.port()) + "/state");
  EXPECT_NE(state.find("\"tiny\""), std::string::npos) << state;
}

// A session whose first facet's template has since lost its skill: it switched to `broken`
// (recorded before the skill went), prompted, then switched to `plan`.
class RewindFacetRestore : public testing::PromptRouteFixture {
 protected:
  void SetUp() override {
    services::FacetDefinition broken;
    broken.name = "broken";
    broken.prompt = "Read @skill:missing first.";
    services::FacetDefinition plan;
    plan.name = "plan";
    services::FacetDefinition execute;
    execute.name = "execute";
    app_->services.facet_registry.store(std::shared_ptr<const services::FacetRegistry>(
        std::make_shared<const services::InMemoryFacetRegistry>(std::vector{execute, broken, plan})));
    app_->session.startup_facet_seed.set(std::nullopt);
    history::HistoryTx tx = history::HistoryTx::for_state(app_);
    base_ = app_->session.session_history.messages->with([](const history::HistoryLog& log) { return log.size(); });
    auto appended = harness_.run(tx.append({core::Message{core::Message::FacetSwitch{"execute", "broken", pid(0), kAt}},
                                            user(0, "first"), said(0, "one"),
                                            core::Message{core::Message::FacetSwitch{"broken", "plan", pid(1), kAt}},
                                            user(1, "second"), said(1, "two")}));
    ASSERT_TRUE(appended) << appended.error().display();
    app_->session.active_facet.set("plan");
    (void)events();
  }
  std::expected<core::RewindAccepted, RewindRouteError> rewind_to(std::uint64_t row) {
    core::RewindRequest request;
    request.to_message_index = base_ + row;
    request.domains = {"conversation"};
    return harness_.run(execute_rewind(app_, request));
  }
  std::uint64_t base_ = 0;
};

TEST_F(RewindFacetRestore, AKeptFacetWhoseTemplateNoLongerResolvesGivesWayToTheNextCandidate) {
  auto kept_plan = rewind_to(4);   // the second prompt goes, the switch to plan stays
  ASSERT_TRUE(kept_plan) << kept_plan.error().message;
  EXPECT_EQ(app_->session.active_facet.get(), "plan");
  EXPECT_TRUE(only<core::DaemonEvent::FacetSwitch>(events()).empty()) << "the facet stayed";

  auto kept_broken = rewind_to(1);   // the first prompt goes, the switch to broken stays
  ASSERT_TRUE(kept_broken) << kept_broken.error().message;
  EXPECT_EQ(app_->session.active_facet.get(), "execute");
  const auto switches = only<core::DaemonEvent::FacetSwitch>(events());
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].from_facet, "plan");
  EXPECT_EQ(switches[0].to_facet, "execute");
}

}  // namespace
}  // namespace rewind_route_test
}  // namespace ow::daemon::routes
