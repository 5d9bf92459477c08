#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/message/tool_batches.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/log_index.hpp"
#include "daemon/history/testing.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using core::Message;

const core::PromptId kPrompt = *core::PromptId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b");
const core::CompactionId kCompaction = *core::CompactionId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6c");

std::string line_of(std::uint64_t index, const Message& m) {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  return *session_history::to_line(session_history::capture(index, test_capture().lineage, {1700000000, 0},
                                                            test_capture().attribution(), inventory, minter, m));
}

std::string log_of(const std::vector<Message>& messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) text += line_of(i, messages[i]) + "\n";
  return text;
}

Message tool_use(std::vector<std::string> ids) {
  Message::Assistant a{{}, kPrompt, {1700000000, 0}, std::nullopt, false};
  for (auto& id : ids) a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), "shell_exec", {}, {}}});
  return {std::move(a)};
}

Message tool_result(std::vector<std::string> ids) {
  Message::ToolResult r{{}, kPrompt, {1700000000, 0}};
  for (auto& id : ids) r.results.push_back(core::ToolResult{std::move(id), core::ToolResultContent::text("ok"), std::nullopt, {}, {}});
  return {std::move(r)};
}

Message reminder(std::string slug) {
  return {Message::SystemReminder{core::SystemReminder{std::move(slug), "R", "body", {}, {1700000000, 0}}}};
}

Message fencepost() { return {Message::CompactionFencepost{kCompaction, "summary", {}, {1700000000, 0}, {}, {}, {}}}; }

Message mcp_switch(std::string server) { return {Message::McpServerSwitchV1{std::move(server), true, {1700000000, 0}, 1}}; }

Message marker(std::string fingerprint) {
  return {Message::NativeMeasurementMarkerV1{core::NativeMeasurementMarkerV1{kCompaction, std::move(fingerprint)}}};
}

class HistoryLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_v1_session(tmp_ / "sessions"); }
  fs::path log() const { return log_path(dir_); }

  // The lazy load and the strict load of the same bytes agree on the verdict and the messages.
  void expect_same_judgement(const std::string& what, const std::string& content) {
    spit(log(), content);
    auto strict = load_v1_messages_file(log(), false);
    auto lazy = load_v1_history_log(log(), false);
    ASSERT_EQ(strict.has_value(), lazy.has_value()) << what << ": " << (strict ? lazy.error() : strict.error()).display();
    if (!strict) {
      EXPECT_EQ(lazy.error().display(), strict.error().display()) << what;
      return;
    }
    EXPECT_EQ(lazy->size(), strict->size()) << what;
    EXPECT_EQ(lazy->messages(), *strict) << what;
  }

  TempDir tmp_;
  fs::path dir_;
};

TEST_F(HistoryLogTest, JudgesLikeTheStrictLoad) {
  const Message a = user_message("a");
  const Message b = user_message("b");
  const std::string two = line_of(0, a) + "\n" + line_of(1, b) + "\n";
  struct Case {
    std::string what;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"sound", two},
      {"last record without its line feed", line_of(0, a) + "\n" + line_of(1, b)},
      {"blank lines, spaces and CRLF", line_of(0, a) + "\r\n\n   \n" + line_of(1, b) + "\r\n"},
      {"torn tail", two + line_of(2, a).substr(0, 40)},
      {"duplicate index", two + line_of(1, b) + "\n"},
      {"out of order after a blank line", line_of(0, a) + "\n\n" + line_of(3, a) + "\n" + line_of(1, b) + "\n"},
      {"unparseable middle line", line_of(0, a) + "\ngarbage\n" + line_of(1, b) + "\n"},
      {"damaged line with its line feed", two + line_of(2, a).substr(0, 40) + "\n"},
      {"invalid UTF-8 inside a string", line_of(0, a) + "\n" + line_of(1, user_message("x\xff" "y")) + "\n"},
      {"native marker with 63 hex digits", line_of(0, a) + "\n" + line_of(1, marker(std::string(63, 'a'))) + "\n"},
      {"corrupt before an invalid native value", line_of(0, marker("g")) + "\ngarbage\n" + line_of(1, a) + "\n"},
  };
  for (const auto& c : cases) expect_same_judgement(c.what, c.content);
}

// Past a few MiB the file is read in parallel parts; every line keeps its verdict and number.
// One test for each damage, so that they run side by side: each reads a 6 MB log twice, which
// under the thread sanitizer took 40 s for all of them in one test.
struct LargeLogCase {
  std::string name;
  std::optional<std::size_t> garbage_at;
  std::optional<std::size_t> repeated_at;
  bool torn_tail = false;
};
// Names the case in the test's listing, which ctest's test names carry.
void PrintTo(const LargeLogCase& c, std::ostream* os) { *os << c.name; }

std::vector<LargeLogCase> large_log_cases() {
  std::vector<LargeLogCase> cases = {{"sound", {}, {}, false}};
  for (std::size_t at : {1u, 249u, 250u, 251u, 1999u, 2000u, 3750u, 3999u}) {
    cases.push_back({"garbage_at_" + std::to_string(at), at, {}, false});
    cases.push_back({"repeated_index_at_" + std::to_string(at), {}, at, false});
  }
  cases.push_back({"torn_tail", {}, {}, true});
  return cases;
}

class LargeLogTest : public HistoryLogTest, public ::testing::WithParamInterface<LargeLogCase> {};

TEST_P(LargeLogTest, IsJudgedAcrossParts) {
  const LargeLogCase& c = GetParam();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 4000; ++i) lines.push_back(line_of(i, user_message(std::string(1500, 'a' + i % 26))));
  const std::string torn = lines[5].substr(0, 100);
  if (c.garbage_at) lines[*c.garbage_at] = "garbage";
  if (c.repeated_at) lines[*c.repeated_at] = lines[*c.repeated_at - 1];
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  if (c.torn_tail) text += torn;
  expect_same_judgement(c.name, text);
}

INSTANTIATE_TEST_SUITE_P(Damages, LargeLogTest, ::testing::ValuesIn(large_log_cases()),
                         [](const ::testing::TestParamInfo<LargeLogCase>& info) { return info.param.name; });

TEST_F(HistoryLogTest, ATornTailIsCutAsTheStrictLoadCutsIt) {
  const std::string sound = log_of({user_message("a"), user_message("b")});
  spit(log(), sound + line_of(2, user_message("c")).substr(0, 30));
  auto lazy = load_v1_history_log(log(), true);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().display();
  EXPECT_EQ(lazy->size(), 2u);
  EXPECT_EQ(slurp(log()), sound);
}

TEST_F(HistoryLogTest, KeepsDecodedOnlyWhatAResumeReads) {
  const std::vector<Message> all = {
      user_message("hello"),  tool_use({"c1"}),  tool_result({"c1"}), reminder("before-boundary"),
      mcp_switch("server"),   fencepost(),       user_message("again"), reminder("after-boundary"),
      tool_use({"c2"}),       tool_result({"c2"}), user_message("last"),
  };
  spit(log(), log_of(all));
  auto loaded = load_history_log(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  HistoryLog& h = *loaded;
  EXPECT_TRUE(h.lazy());
  EXPECT_EQ(h.size(), all.size());
  EXPECT_EQ(h.decoded_messages(), (std::vector<Message>{mcp_switch("server"), fencepost(), reminder("after-boundary"),
                                                        user_message("last")}));
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(h.kind_at(i), all[i].value.index()) << i;
  EXPECT_FALSE(h.has_dangling_tool_uses());

  h.push_back(reminder("added"));
  EXPECT_TRUE(h.lazy()) << "an append decodes nothing";
  EXPECT_EQ(h.size(), all.size() + 1);
  EXPECT_EQ(h.decoded_messages().back(), reminder("added"));
  h.truncate(all.size());
  EXPECT_TRUE(h.lazy()) << "dropping an added message decodes nothing";

  const HistoryLog copy = h;   // a copy decodes everything
  EXPECT_FALSE(h.lazy());
  EXPECT_EQ(copy.messages(), all);
  EXPECT_EQ(h, all);
  h.truncate(2);
  EXPECT_EQ(h.messages(), (std::vector<Message>{all[0], all[1]}));
}

// The descriptor of the load reads the file as it is now: a line changed in place no longer
// decodes. The failure is an answer, the log keeps its kept messages, and once the line reads
// again the list comes whole.
TEST_F(HistoryLogTest, ALineChangedUnderneathIsAnErrorAndTheLogStaysAsItWas) {
  const std::vector<Message> all = {user_message("hello"), mcp_switch("server"), user_message("last")};
  const std::string text = log_of(all);
  spit(log(), text);
  auto loaded = load_history_log(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  HistoryLog& h = *loaded;
  ASSERT_TRUE(h.lazy());
  auto overwrite_first_line = [&](const std::string& bytes) {
    std::fstream f(log(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const std::size_t first_line = text.find('\n');
  overwrite_first_line(std::string(first_line, '#'));

  auto failed = h.try_messages();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().display().find(std::string(kCorruptV1HistoryText) + log().string() + ": "), std::string::npos)
      << failed.error().display();
  EXPECT_TRUE(h.lazy());
  EXPECT_EQ(h.decoded_messages(), (std::vector<Message>{mcp_switch("server"), user_message("last")}));
  EXPECT_THROW((void)std::as_const(h).messages(), std::runtime_error);

  overwrite_first_line(text.substr(0, first_line));
  auto decoded = h.try_messages();
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->get(), all);
  EXPECT_FALSE(h.lazy());
}

TEST_F(HistoryLogTest, DanglingToolUsesAgreeWithTheRepair) {
  struct Case {
    std::string what;
    std::vector<Message> history;
  };
  const std::vector<Case> cases = {
      {"answered", {user_message("u"), tool_use({"a", "b"}), tool_result({"b", "a"}), user_message("v")}},
      {"unanswered, then a prompt", {tool_use({"a", "b"}), tool_result({"a"}), user_message("v")}},
      {"unanswered at the end", {user_message("u"), tool_use({"a"})}},
      {"a reminder does not close the exchange", {tool_use({"a"}), reminder("r"), tool_result({"a"})}},
      {"the next assistant closes it", {tool_use({"a"}), tool_use({"b"}), tool_result({"b"})}},
      {"a result without a pending use", {tool_result({"x"}), user_message("u")}},
  };
  for (const auto& c : cases) {
    std::vector<Message> repaired = c.history;
    const bool expected = core::repair_all_dangling_tool_uses(repaired, {1700000000, 0}) > 0;
    EXPECT_EQ(HistoryLog(c.history).has_dangling_tool_uses(), expected) << c.what << " (decoded)";
    spit(log(), log_of(c.history));
    auto lazy = load_history_log(dir_);
    ASSERT_TRUE(lazy.has_value()) << c.what;
    EXPECT_EQ(lazy->has_dangling_tool_uses(), expected) << c.what << " (loaded)";
  }
}

TEST_F(HistoryLogTest, JsonSizesOfLoadedRecordsMatchTheirMessages) {
  // Runs of backslashes before a quote, odd and even, and quotes and brackets inside strings.
  const std::vector<Message> all = {user_message("a \"quoted\" {text} [x], \\"), fencepost(), tool_use({"c"}),
                                    tool_result({"c"}), user_message("\\\""), user_message("\\\\\"}]"),
                                    user_message("\\\\"), user_message("\"")};
  spit(log(), log_of(all));
  auto lazy = load_history_log(dir_);
  ASSERT_TRUE(lazy.has_value());
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(lazy->json_bytes_from(i), HistoryLog(std::vector<Message>(all)).json_bytes_from(i)) << i;
}

// The message's span is found by skipping strings: a quote after an odd run of backslashes is
// inside the string, after an even run it closes it.
TEST(MessageSpan, SkipsStringsWhateverTheyHold) {
  const std::size_t npos = std::string_view::npos;
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {R"({"message":"x\"y"})", 6},
      {R"({"message":"x\\"})", 5},
      {R"({"message":"\\\"}"})", 7},
      {R"({"a":"\\","message":[1,"]"]})", 7},
      {R"({"a":{"b":"}\""},"message":{"c":"{"}})", 9},
      {R"({"index":7, "message" : 12 })", 2},
      {R"({"message":"unclosed\"})", npos},
      {R"({"a":"x","b":1})", npos},
  };
  for (const auto& [line, span] : cases) EXPECT_EQ(message_span(line), span) << line;
  // Lines as the log writes them: the span is the message's compact JSON.
  const std::vector<Message> all = {user_message("\\\""), user_message("\\\\\"}]"), user_message("a\\"),
                                    tool_use({"c"})};
  const std::string text = log_of(all);
  std::size_t start = 0;
  for (const Message& m : all) {
    const std::size_t nl = text.find('\n', start);
    EXPECT_EQ(message_span(std::string_view(text).substr(start, nl - start)), rl::to_json(m).size());
    start = nl + 1;
  }
}

std::vector<Message> taken(const HistoryLogSnapshot& snapshot) {
  return std::vector<Message>(snapshot.messages().begin(), snapshot.messages().end());
}

// Whatever the log does after a snapshot, the snapshot reads what it took, and the log what
// the change made of it.
TEST(HistoryLogSnapshotTest, KeepsWhatItTookWhateverTheLogDoes) {
  const std::vector<Message> three = {user_message("a"), user_message("b"), user_message("c")};
  struct Case {
    std::string what;
    std::size_t spare;   // free capacity of the storage when the snapshot is taken
    std::function<void(HistoryLog&)> change;
    std::vector<Message> after;
  };
  const Message d = user_message("d");
  const std::vector<Case> cases = {
      {"an append within the capacity", 4, [&](HistoryLog& h) { h.push_back(d); }, {three[0], three[1], three[2], d}},
      {"an append past the capacity", 0, [&](HistoryLog& h) { h.push_back(d); }, {three[0], three[1], three[2], d}},
      {"several appended past the capacity", 1, [&](HistoryLog& h) { h.append({d, d, d}); },
       {three[0], three[1], three[2], d, d, d}},
      {"a truncation", 4, [](HistoryLog& h) { h.truncate(1); }, {three[0]}},
      {"an append rolled back, then another", 4,
       [&](HistoryLog& h) {
         h.push_back(d);
         h.truncate(3);
         h.push_back(user_message("e"));
       },
       {three[0], three[1], three[2], user_message("e")}},
      {"a replacement", 4, [&](HistoryLog& h) { h = std::vector<Message>{d}; }, {d}},
      {"an edit in place", 4, [&](HistoryLog& h) { h.messages()[1] = d; }, {three[0], d, three[2]}},
      {"an erase in place", 4, [](HistoryLog& h) { h.messages().erase(h.messages().begin()); }, {three[1], three[2]}},
      {"another log moved in", 4, [&](HistoryLog& h) { h = HistoryLog{d, d}; }, {d, d}},
  };
  for (const auto& c : cases) {
    std::vector<Message> storage;
    storage.reserve(three.size() + c.spare);
    storage.insert(storage.end(), three.begin(), three.end());
    HistoryLog h(std::move(storage));
    const HistoryLogSnapshot snapshot = h.snapshot();
    c.change(h);
    EXPECT_EQ(taken(snapshot), three) << c.what;
    EXPECT_EQ(h, c.after) << c.what;
    HistoryLogSnapshot later = h.snapshot();
    EXPECT_EQ(taken(later), c.after) << c.what;
  }
}

TEST(HistoryLogSnapshotTest, OutlivesTheLogAndMovesWithoutCopying) {
  HistoryLogSnapshot kept;
  {
    HistoryLog h{user_message("a"), user_message("b")};
    HistoryLogSnapshot first = h.snapshot();
    const Message* data = first.messages().data();
    kept = std::move(first);
    EXPECT_EQ(kept.messages().data(), data);
    EXPECT_EQ(first.size(), 0u);
  }
  EXPECT_EQ(taken(kept), (std::vector<Message>{user_message("a"), user_message("b")}));
  EXPECT_EQ(HistoryLog().snapshot().size(), 0u);
}

TEST_F(HistoryLogTest, ASnapshotOfALoadedLogHoldsEveryMessage) {
  const std::vector<Message> all = {user_message("a"), fencepost(), tool_use({"c"}), tool_result({"c"}), user_message("b")};
  spit(log(), log_of(all));
  auto loaded = load_history_log(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  loaded->push_back(user_message("added"));
  ASSERT_TRUE(loaded->lazy());
  const HistoryLogSnapshot snapshot = loaded->snapshot();
  std::vector<Message> expected = all;
  expected.push_back(user_message("added"));
  EXPECT_EQ(taken(snapshot), expected);
  EXPECT_FALSE(loaded->lazy());
}

// Appends, rollbacks and replacements under the list's lock while readers walk snapshots after
// releasing it: every snapshot is a prefix of what was written, message i reading "i".
TEST(HistoryLogSnapshotTest, ReadersWalkSnapshotsWhileTheLogChanges) {
  rt::Locked<HistoryLog> list;
  std::atomic<bool> done = false;
  std::atomic<std::size_t> walked = 0;
  auto reader = [&] {
    while (!done.load()) {
      HistoryLogSnapshot snapshot = list.with([](const HistoryLog& h) { return h.snapshot(); });
      const auto messages = snapshot.messages();
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& user = std::get<Message::User>(messages[i].value);
        if (user.content != std::to_string(i)) {
          ADD_FAILURE() << "message " << i << " reads " << user.content;
          return;
        }
      }
      walked.fetch_add(1);
    }
  };
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) readers.emplace_back(reader);
  std::size_t expected = 0;
  for (std::size_t i = 0; i < 3000; ++i) {
    list.with([&](HistoryLog& h) {
      h.push_back(user_message(std::to_string(h.size())));
      ++expected;
      if (i % 7 == 0) {   // an append rolled back
        h.truncate(h.size() - 1);
        --expected;
      }
      if (i % 500 == 499) h = std::vector<Message>(h.messages());   // the whole list replaced
    });
  }
  while (walked.load() < 30) std::this_thread::yield();
  done = true;
  readers.clear();
  EXPECT_EQ(list.with([](const HistoryLog& h) { return h.size(); }), expected);
}

}  // namespace
}  // namespace ow::daemon::history
