// The conversation table's continue-or-start decisions and the pure continuation checks.
#include "providers/copilot/conversations.hpp"

#include "base/log/log.hpp"
#include "copilot/stand_in_testing.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace ow::providers::copilot {
namespace {
namespace conversation_tests {

namespace cp = ow::copilot;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

ConversationKey key_for(std::string thread, std::string model = "gpt-5") {
  ConversationKey key;
  key.account_login = "octo";
  key.model = std::move(model);
  key.session_id = "s-1";
  key.thread_id = std::move(thread);
  key.conversation_id = "c-1";
  key.prompt_cache_context = "ctx";
  key.config_digest = 7;
  return key;
}

TEST(CopilotConversationKey, OnlyModelConfigurationAndTierMayDifferWithinOneConversation) {
  struct Row {
    const char* name;
    std::function<void(ConversationKey&)> change;
    bool same_conversation;
  };
  const Row rows[] = {
      {"model", [](ConversationKey& k) { k.model = "o4-mini"; }, true},
      {"configuration digest", [](ConversationKey& k) { k.config_digest = 8; }, true},
      {"context tier", [](ConversationKey& k) { k.context_tier = core::CopilotContextTier::LongContext; }, true},
      {"account", [](ConversationKey& k) { k.account_login = "other"; }, false},
      {"session", [](ConversationKey& k) { k.session_id = "s-2"; }, false},
      {"thread", [](ConversationKey& k) { k.thread_id = "t-2"; }, false},
      {"conversation", [](ConversationKey& k) { k.conversation_id = "c-2"; }, false},
      {"sub-agent chain", [](ConversationKey& k) { k.subagent_chain = {"helper"}; }, false},
      {"prompt cache context", [](ConversationKey& k) { k.prompt_cache_context = "other"; }, false},
  };
  const ConversationKey base = key_for("t-1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConversationKey changed = base;
    row.change(changed);
    EXPECT_NE(changed, base);
    EXPECT_EQ(changed.same_conversation(base), row.same_conversation);
  }
}

TEST(CopilotConversationTable, TheLeastRecentlyUsedEntryHasTheSmallestStampAndTheFirstAmongEqualOnes) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> stamps;
    std::optional<std::size_t> oldest;
  };
  const Row rows[] = {
      {"empty table", {}, std::nullopt},
      {"smallest in the middle", {5, 2, 9}, 1},
      {"equal stamps take the earlier entry", {4, 3, 3, 3}, 1},
      {"all equal", {1, 1}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConversationTable::Entries entries;
    for (std::uint64_t stamp : row.stamps) entries.push_back(LiveConversation{.key = key_for("t"), .stamp = stamp});
    EXPECT_EQ(least_recently_used(entries), row.oldest);
  }
}

// A table driven through take_turn with hooks that record what the provider would do.
struct TableFixture {
  rt::TestRuntime runtime;
  ConversationTable table;
  std::vector<std::string> retired;  // thread ids, in retirement order
  std::vector<std::string> seeded;
  std::function<std::expected<void, std::string>(LiveConversation&)> on_continue = [](LiveConversation&) {
    return std::expected<void, std::string>();
  };
  std::shared_ptr<cp::CopilotClient> seeding_client;
  std::shared_ptr<cp::CopilotClient> replaced_client;
  std::optional<ProviderError> seed_failure, begin_failure;

  static rt::Task<std::expected<void, std::string>> continued(TableFixture* f, LiveConversation* entry) {
    co_return f->on_continue(*entry);
  }
  static rt::Task<std::expected<SeededConversation, ProviderError>> seed(TableFixture* f, std::string thread) {
    if (f->seed_failure) co_return std::unexpected(*f->seed_failure);
    f->seeded.push_back(thread);
    LiveConversation fresh;
    fresh.client = f->seeding_client;
    co_return SeededConversation{std::move(fresh), f->replaced_client};
  }
  static rt::Task<std::expected<void, ProviderError>> begin(TableFixture* f, LiveConversation*) {
    if (f->begin_failure) co_return std::unexpected(*f->begin_failure);
    co_return std::expected<void, ProviderError>();
  }
  static rt::Task<void> retire(TableFixture* f, LiveConversation conversation) {
    f->retired.push_back(conversation.key.thread_id + "/" + conversation.key.model);
    co_return;
  }

  std::expected<TakenConversation, ProviderError> turn(ConversationKey key) {
    ConversationTurn turn{.key = key};
    turn.continue_live = [this](LiveConversation* entry) { return continued(this, entry); };
    turn.seed = [this, thread = key.thread_id + "/" + key.model] { return seed(this, thread); };
    turn.begin = [this](LiveConversation* entry) { return begin(this, entry); };
    turn.retire = [this](LiveConversation conversation) { return retire(this, std::move(conversation)); };
    return runtime.block_on(table.take_turn(std::move(turn)));
  }
  std::vector<std::string> threads() {
    std::vector<std::string> out;
    for (const auto& [key, stamp] : runtime.block_on(table.keys())) out.push_back(key.thread_id + "/" + key.model);
    return out;
  }
  std::vector<std::uint64_t> stamps() {
    std::vector<std::uint64_t> out;
    for (const auto& [key, stamp] : runtime.block_on(table.keys())) out.push_back(stamp);
    return out;
  }
};

TEST(CopilotConversationTable, AnExactKeyContinuesItsEntryAndRenewsTheStamp) {
  TableFixture f;
  ASSERT_TRUE(f.turn(key_for("t-1")).has_value());
  ASSERT_TRUE(f.turn(key_for("t-2")).has_value());
  EXPECT_THAT(f.stamps(), ElementsAre(1, 2));
  auto again = f.turn(key_for("t-1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->continued);
  EXPECT_THAT(f.seeded, ElementsAre("t-1/gpt-5", "t-2/gpt-5"));
  EXPECT_THAT(f.retired, IsEmpty());
  EXPECT_THAT(f.stamps(), ElementsAre(3, 2));
}

TEST(CopilotConversationTable, ANinthConversationRetiresTheOldestStampFirst) {
  TableFixture f;
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(f.turn(key_for("t-" + std::to_string(i))).has_value());
  ASSERT_TRUE(f.turn(key_for("t-1")).has_value());  // t-1 is now the most recent; t-2 the oldest
  auto ninth = f.turn(key_for("t-9"));
  ASSERT_TRUE(ninth.has_value());
  EXPECT_FALSE(ninth->continued);
  EXPECT_THAT(f.retired, ElementsAre("t-2/gpt-5"));
  EXPECT_THAT(f.threads(), SizeIs(ConversationTable::kCapacity));
  EXPECT_EQ(f.threads().back(), "t-9/gpt-5");
}

TEST(CopilotConversationTable, AnotherModelRetiresEverySameConversationEntryLastFirstWithOneInfoEach) {
  TableFixture f;
  ConversationKey tier = key_for("t-1");
  tier.context_tier = core::CopilotContextTier::LongContext;
  ConversationKey digest = key_for("t-1", "o4-mini");
  digest.config_digest = 99;
  // Turns leave at most one entry per conversation (each retires the others on its way in), so the
  // several entries the retirement must walk are put in directly.
  {
    auto table = f.runtime.block_on(f.table.entries().lock());
    for (const ConversationKey& key : {key_for("t-1", "gpt-5"), key_for("t-2", "gpt-5"), digest, tier})
      table->push_back(LiveConversation{.key = key, .stamp = f.table.next_stamp()});
  }
  base::log::Capture capture;
  auto moved = f.turn(key_for("t-1", "claude-sonnet-4"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->continued);
  EXPECT_THAT(f.retired, ElementsAre("t-1/gpt-5", "t-1/o4-mini", "t-1/gpt-5"));
  EXPECT_THAT(f.threads(), ElementsAre("t-2/gpt-5", "t-1/claude-sonnet-4"));
  auto lines = capture.lines_with_message("the conversation moved to another model or configuration; retiring its Copilot session");
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[0], HasSubstr(R"("from_model":"gpt-5","to_model":"claude-sonnet-4")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("from_model":"o4-mini","to_model":"claude-sonnet-4")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"INFO")"));
}

TEST(CopilotConversationTable, ARefusedContinuationIsLoggedRetiredAndStartedAnewWithoutReachingTheCaller) {
  TableFixture f;
  ASSERT_TRUE(f.turn(key_for("t-1")).has_value());
  f.on_continue = [](LiveConversation&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("the history does not lead with the reply this conversation produced"));
  };
  base::log::Capture capture;
  auto taken = f.turn(key_for("t-1"));
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->continued);
  EXPECT_THAT(f.retired, ElementsAre("t-1/gpt-5"));
  EXPECT_THAT(f.seeded, ElementsAre("t-1/gpt-5", "t-1/gpt-5"));
  auto lines = capture.lines_with_message("the live Copilot conversation cannot take this turn; starting a new one from the session history");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("account":"octo","model":"gpt-5","reason":"the history does not lead with the reply this conversation produced")"));
}

TEST(CopilotConversationTable, AFailedStartAddsNothingAndReturnsItsError) {
  struct Row {
    const char* name;
    bool seed_fails;
  };
  for (const Row& row : {Row{"seeding", true}, Row{"first inference", false}}) {
    SCOPED_TRACE(row.name);
    TableFixture f;
    ASSERT_TRUE(f.turn(key_for("t-1")).has_value());
    (row.seed_fails ? f.seed_failure : f.begin_failure) = other_error("copilot_history_import_failed", "boom");
    auto taken = f.turn(key_for("t-2"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), other_error("copilot_history_import_failed", "boom"));
    EXPECT_THAT(f.threads(), ElementsAre("t-1/gpt-5"));
  }
}

TEST(CopilotConversationTable, ASeedingThatReplacedTheClientRetiresTheEntriesBoundToIt) {
  TableFixture f;
  auto runtime = std::make_shared<cp::RuntimeManager>("/nonexistent", std::vector<cp::Pin>{}, "", cp::ProbeFn{});
  auto old_client = std::make_shared<cp::CopilotClient>(runtime);
  auto new_client = std::make_shared<cp::CopilotClient>(runtime);
  f.seeding_client = old_client;
  ASSERT_TRUE(f.turn(key_for("t-1")).has_value());
  f.seeding_client = new_client;
  ASSERT_TRUE(f.turn(key_for("t-2")).has_value());
  f.seeding_client = old_client;
  ASSERT_TRUE(f.turn(key_for("t-3")).has_value());
  f.seeding_client = new_client;
  f.replaced_client = old_client;
  ASSERT_TRUE(f.turn(key_for("t-4")).has_value());
  EXPECT_THAT(f.retired, ElementsAre("t-1/gpt-5", "t-3/gpt-5"));
  EXPECT_THAT(f.threads(), ElementsAre("t-2/gpt-5", "t-4/gpt-5"));
}

TEST(CopilotConversationTable, RetiringTearsTheSessionDownOnTheCliAndLogsAFailedDelete) {
  struct Row {
    const char* name;
    const char* scenario;
    bool warned;
  };
  for (const Row& row : {Row{"clean", "", false}, Row{"delete refused", R"(, "session_delete": "fail_opened")", true}}) {
    SCOPED_TRACE(row.name);
    cp::testing::StandIn stand_in(row.scenario);
    rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
    auto client = std::make_shared<cp::CopilotClient>(stand_in.runtime, stand_in.config());
    auto opened = runtime.block_on(client->open_session(cp::probe_session_options(), std::make_shared<cp::ToolBridge>(), false));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    LiveConversation conversation{.key = key_for("t-1"), .session = std::make_unique<cp::CopilotSession>(std::move(*opened)), .client = client};
    base::log::Capture capture;
    cp::TeardownWatch watch = runtime.block_on(tear_down_retired(std::move(conversation)));
    ASSERT_TRUE(watch.borrow().has_value());
    EXPECT_EQ(watch.borrow()->delete_session.has_value(), row.warned);
    const auto warnings = capture.lines_with_message("Copilot session delete failed while retiring a conversation");
    EXPECT_THAT(warnings, SizeIs(row.warned ? 1u : 0u));
    if (row.warned) {
      EXPECT_THAT(warnings[0], HasSubstr("session.delete refused by the scenario"));
    }
    const auto methods = cp::testing::received(stand_in.log);
    EXPECT_THAT(std::vector<std::string>(methods.end() - 3, methods.end()), ElementsAre("session.abort", "session.detach", "session.delete"));
    (void)runtime.block_on(client->shutdown());
  }
}

// ---- continuation checks

HistoryItem user(std::string text) { return {HistoryItem::HumanText{std::move(text)}}; }
HistoryItem assistant(std::string text, std::vector<std::string> calls = {}) { return {HistoryItem::Assistant{std::move(text), std::move(calls)}}; }
HistoryItem results(std::vector<ToolResultEntry> entries) { return {HistoryItem::ToolResults{std::move(entries)}}; }
HistoryItem image(std::string name) { return {HistoryItem::HumanImage{ImageAttachment{"aGk=", std::move(name), "image/png"}}}; }
HistoryItem other() { return {HistoryItem::Other{}}; }

// A stand-in digest: equal items digest equally, any change in text changes it.
std::uint64_t digest(const HistoryItem& item) {
  struct Visit {
    std::string operator()(const HistoryItem::Assistant& a) const {
      std::string out = "a:" + a.text;
      for (const auto& id : a.call_ids) out += "|" + id;
      return out;
    }
    std::string operator()(const HistoryItem::ToolResults& r) const {
      std::string out = "r:";
      for (const auto& e : r.results) out += e.tool_use_id + (e.is_error ? "!" : "=") + e.text + "|";
      return out;
    }
    std::string operator()(const HistoryItem::HumanText& t) const { return "u:" + t.text; }
    std::string operator()(const HistoryItem::HumanImage& i) const { return "i:" + i.image.display_name; }
    std::string operator()(const HistoryItem::Other&) const { return "o"; }
  };
  return std::hash<std::string>{}(std::visit(Visit{}, item.v));
}

std::vector<std::uint64_t> digests(const std::vector<HistoryItem>& history) {
  std::vector<std::uint64_t> out;
  for (const HistoryItem& item : history) out.push_back(digest(item));
  return out;
}

struct Live {
  std::vector<HistoryItem> consumed;  // the history the session has covered
  std::vector<std::string> produced;
  cp::CopilotSessionState state{cp::CopilotSessionState::Ready{}};
  std::vector<std::string> parked;
  std::vector<RecordedCheckpoint> checkpoints;
};

std::expected<ContinuationPlan, std::string> plan(const Live& live, const std::vector<HistoryItem>& history) {
  const std::vector<std::uint64_t> covered = digests(live.consumed);
  const std::vector<std::uint64_t> turn = digests(history);
  LiveConversationView view{covered, live.produced, live.state, live.parked, live.checkpoints};
  return plan_continuation(view, turn, [&](std::size_t i) { return history.at(i); });
}

ContinuationStart infer(std::string prompt) { return {ContinuationStart::Infer{ContinuationInput{std::move(prompt), {}, false}}}; }
const ContinuationStart kResume{ContinuationStart::Resume{}};

TEST(CopilotContinuation, NewInputFollowsTheProducedRepliesByteForByte) {
  const std::vector<HistoryItem> first = {user("list the files")};
  const Live live{first, {"a.txt b.txt"}};
  struct Row {
    const char* name;
    std::vector<HistoryItem> tail;
    std::variant<ContinuationStart, std::string> expected;
    std::size_t checkpoint = 2;
  };
  const std::vector<ImageAttachment> two_images = {{"aGk=", "a.png", "image/png"}, {"aGk=", "b.png", "image/png"}};
  const Row rows[] = {
      {"reply then a prompt", {assistant("a.txt b.txt"), user("and the hidden ones?")}, infer("and the hidden ones?")},
      {"texts joined by a blank line, empty ones skipped",
       {assistant("a.txt b.txt"), user("one"), user(""), user("two")},
       infer("one\n\ntwo")},
      {"one character changed in the reply",
       {assistant("a.txt b.txT"), user("more")},
       std::string("the history does not lead with the reply this conversation produced")},
      {"the reply is missing", {}, std::string("the history does not lead with the reply this conversation produced")},
      {"the reply carries tool calls",
       {assistant("a.txt b.txt", {"call-1"}), user("more")},
       std::string("the history does not lead with the reply this conversation produced")},
      {"an assistant message the session did not produce",
       {assistant("a.txt b.txt"), assistant("injected"), user("more")},
       std::string("the history carries an assistant message this conversation did not produce")},
      {"a tool result among the new items",
       {assistant("a.txt b.txt"), user("more"), results({{"x", false, "r"}})},
       std::string("history item 1 is not a host-authored input")},
      {"a message that renders to nothing", {assistant("a.txt b.txt"), other()}, std::string("history item 0 is not a host-authored input")},
      {"images only",
       {assistant("a.txt b.txt"), image("a.png"), user("  \n"), image("b.png")},
       ContinuationStart{ContinuationStart::Infer{ContinuationInput{std::string(kImagesWithoutText), two_images, true}}}},
      {"a prompt with an image keeps both",
       {assistant("a.txt b.txt"), image("a.png"), user("what is this?")},
       ContinuationStart{ContinuationStart::Infer{ContinuationInput{"what is this?", {two_images[0]}, false}}}},
      {"neither text nor images resumes", {assistant("a.txt b.txt"), user("")}, kResume},
      // A state update recorded between the reply and the prompt: the input, and its
      // checkpoint, begin at the prompt.
      {"an empty message before the prompt", {user(""), assistant("a.txt b.txt"), user(""), user("more")}, infer("more"), 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<HistoryItem> history = first;
    history.insert(history.end(), row.tail.begin(), row.tail.end());
    auto planned = plan(live, history);
    if (const auto* refusal = std::get_if<std::string>(&row.expected)) {
      ASSERT_FALSE(planned.has_value());
      EXPECT_EQ(planned.error(), *refusal);
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << planned.error();
    EXPECT_FALSE(planned->cut.has_value());
    const auto* input = std::get_if<ContinuationPlan::NewInput>(&planned->action);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->checkpoint_length, row.checkpoint);
    EXPECT_EQ(input->start, std::get<ContinuationStart>(row.expected));
  }
}

TEST(CopilotContinuation, TheSessionStateDecidesBeforeTheInput) {
  const std::vector<HistoryItem> consumed = {user("hi")};
  struct Row {
    const char* name;
    cp::CopilotSessionState state;
    std::vector<HistoryItem> history;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {"awaiting a retry on the same history", {cp::CopilotSessionState::AwaitingRetry{}}, consumed, std::nullopt},
      {"awaiting a retry while the history moved on",
       {cp::CopilotSessionState::AwaitingRetry{}},
       {user("hi"), user("again")},
       "the history moved on while the last inference awaited a retry"},
      {"needs a reset", {cp::CopilotSessionState::NeedsReset{"inference failed: x"}}, {user("hi"), user("again")},
       R"(the live session is NeedsReset("inference failed: x"))"},
      {"deleted", {cp::CopilotSessionState::Deleted{}}, {user("hi"), user("again")}, "the live session is Deleted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Live live{consumed};
    live.state = row.state;
    auto planned = plan(live, row.history);
    if (row.refusal) {
      ASSERT_FALSE(planned.has_value());
      EXPECT_EQ(planned.error(), *row.refusal);
    } else {
      ASSERT_TRUE(planned.has_value()) << planned.error();
      EXPECT_TRUE(std::holds_alternative<ContinuationPlan::Retry>(planned->action));
    }
  }
}

TEST(CopilotContinuation, ARewindCutsBackOnlyToARecordedCheckpoint) {
  // Consumed: prompt, reply, prompt (checkpoints at 0 and 2); produced: the second reply.
  const std::vector<HistoryItem> consumed = {user("one"), assistant("r1"), user("two")};
  const std::vector<RecordedCheckpoint> checkpoints = {{0, "e0"}, {2, "e-old"}, {2, "e2"}};
  struct Row {
    const char* name;
    std::vector<HistoryItem> history;
    std::vector<RecordedCheckpoint> checkpoints;
    std::vector<std::string> parked;
    std::variant<ContinuationPlan::Cut, std::string> expected;
  };
  const Row rows[] = {
      {"to the second prompt's boundary: the last checkpoint of that length",
       {user("one"), assistant("r1"), user("two, again")},
       checkpoints,
       {},
       ContinuationPlan::Cut{"e2", 2}},
      {"to the start", {user("from scratch")}, checkpoints, {}, ContinuationPlan::Cut{"e0", 0}},
      {"to a length with no checkpoint",
       {user("one"), user("changed")},
       checkpoints,
       {},
       std::string("the rewind cannot be applied to the live session: no checkpoint maps the cut to 1 history items")},
      {"to a checkpoint whose event is not known yet",
       {user("one"), assistant("r1"), user("two, again")},
       {{0, "e0"}, {2, std::nullopt}},
       {},
       std::string("the rewind cannot be applied to the live session: no checkpoint maps the cut to 2 history items")},
      {"while calls are parked",
       {user("from scratch")},
       checkpoints,
       {"call-1"},
       std::string("the rewind cannot be applied to the live session: it is not settled")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Live live{consumed, {"r2"}};
    live.checkpoints = row.checkpoints;
    live.parked = row.parked;
    auto planned = plan(live, row.history);
    if (const auto* refusal = std::get_if<std::string>(&row.expected)) {
      ASSERT_FALSE(planned.has_value());
      EXPECT_EQ(planned.error(), *refusal);
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << planned.error();
    ASSERT_TRUE(planned->cut.has_value());
    const auto& cut = std::get<ContinuationPlan::Cut>(row.expected);
    EXPECT_EQ(planned->cut->event_id, cut.event_id);
    EXPECT_EQ(planned->cut->length, cut.length);
    // After the cut the produced reply no longer leads: the new items are the input.
    const auto* input = std::get_if<ContinuationPlan::NewInput>(&planned->action);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->checkpoint_length, cut.length);
  }
  Live settled{consumed, {"r2"}};
  settled.state = {cp::CopilotSessionState::AwaitingRetry{}};
  settled.checkpoints = checkpoints;
  auto unsettled = plan(settled, {user("from scratch")});
  ASSERT_FALSE(unsettled.has_value());
  EXPECT_EQ(unsettled.error(), "the rewind cannot be applied to the live session: it is not settled");
}

TEST(CopilotContinuation, ToolResultsAnswerTheParkedCalls) {
  const std::vector<HistoryItem> consumed = {user("list the files")};
  const HistoryItem call = assistant("", {"A", "B"});
  struct Row {
    const char* name;
    std::vector<HistoryItem> tail;
    std::variant<std::pair<std::vector<ToolDelivery>, ContinuationStart>, std::string> expected;
    std::size_t consumed = 1;
  };
  const Row rows[] = {
      {"each parked call answered, in parked order",
       {call, results({{"A", false, "a.txt"}, {"B", true, "exit 2"}})},
       std::make_pair(std::vector<ToolDelivery>{{"B", true, "exit 2"}, {"A", false, "a.txt"}}, kResume)},
      {"the later of two results for one id wins",
       {call, results({{"A", false, "first"}, {"B", false, "b"}}), results({{"A", false, "second"}})},
       std::make_pair(std::vector<ToolDelivery>{{"B", false, "b"}, {"A", false, "second"}}, kResume),
       2},
      {"a result for an unknown id is ignored",
       {call, results({{"Z", false, "stray"}, {"A", false, "a"}, {"B", false, "b"}})},
       std::make_pair(std::vector<ToolDelivery>{{"B", false, "b"}, {"A", false, "a"}}, kResume)},
      {"a prompt after the results follows them",
       {call, results({{"A", false, "a"}, {"B", false, "b"}}), user("now sort them")},
       std::make_pair(std::vector<ToolDelivery>{{"B", false, "b"}, {"A", false, "a"}}, infer("now sort them"))},
      {"a parked call without a result", {call, results({{"A", false, "a"}})}, std::string("no tool result answers the parked call B")},
      {"nothing after the covered history", {}, std::string("no tool results arrived for the parked calls")},
      {"no tool-call message first", {user("hello?")}, std::string("the history does not lead with the model's tool-call message")},
      {"a call the host did not park",
       {assistant("", {"A", "C"}), results({{"A", false, "a"}, {"C", false, "c"}})},
       std::string("the model's tool-call message does not match the calls parked on the host")},
      {"fewer calls than parked",
       {assistant("", {"A"}), results({{"A", false, "a"}})},
       std::string("the model's tool-call message does not match the calls parked on the host")},
      {"something other than host input after the results",
       {call, results({{"A", false, "a"}, {"B", false, "b"}}), assistant("stray")},
       std::string("history item 0 is not a host-authored input")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Live live{consumed};
    live.parked = {"B", "A"};
    std::vector<HistoryItem> history = consumed;
    history.insert(history.end(), row.tail.begin(), row.tail.end());
    auto planned = plan(live, history);
    if (const auto* refusal = std::get_if<std::string>(&row.expected)) {
      ASSERT_FALSE(planned.has_value());
      EXPECT_EQ(planned.error(), *refusal);
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << planned.error();
    const auto* delivered = std::get_if<ContinuationPlan::ToolResults>(&planned->action);
    ASSERT_NE(delivered, nullptr);
    const auto& [deliveries, follow_up] = std::get<0>(row.expected);
    EXPECT_THAT(delivered->results.deliveries, ElementsAreArray(deliveries));
    EXPECT_EQ(delivered->results.consumed, row.consumed);
    EXPECT_EQ(delivered->follow_up, follow_up);
  }
}

}  // namespace conversation_tests
}  // namespace
}  // namespace ow::providers::copilot
