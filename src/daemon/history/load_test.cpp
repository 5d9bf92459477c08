#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"

namespace ow::daemon::history::load_test {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const core::CompactionId kCompaction = *core::CompactionId::parse("0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6c");

core::Message marker(std::string fingerprint) {
  return {core::Message::NativeMeasurementMarkerV1{core::NativeMeasurementMarkerV1{kCompaction, std::move(fingerprint)}}};
}

std::string line_of(std::uint64_t index, const core::Message& m) {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  return *session_history::to_line(
      session_history::capture(index, test_capture().lineage, {1700000000, 0}, test_capture().attribution(), inventory,
                               minter, m));
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_v1_session(tmp_ / "sessions"); }
  TempDir tmp_;
  fs::path dir_;
};

TEST_F(LoadTest, RefusedV1LogsNameTheirDiagnosis) {
  const core::Message a = user_message("a");
  const core::Message b = user_message("b");
  struct Case {
    std::string what;
    std::string content;
    std::string tail;   // what follows "v1 history is corrupt at <path>: "
  };
  const std::vector<Case> cases = {
      {"duplicate index", line_of(0, a) + "\n" + line_of(1, a) + "\n" + line_of(2, b) + "\n" + line_of(2, b) + "\n",
       "history corrupt at line 4; duplicate index at line 4"},
      {"duplicate index, mixed content", line_of(0, a) + "\n" + line_of(0, b) + "\n",
       "history corrupt at line 2; duplicate index with mixed content at line 2"},
      {"out of order after a blank line", line_of(0, a) + "\n\n" + line_of(3, a) + "\n" + line_of(1, b) + "\n",
       "history corrupt at line 4; adjacent out-of-order indexes at line 4"},
      {"unparseable middle line", line_of(0, a) + "\ngarbage\n" + line_of(1, b) + "\n", "history corrupt at line 2"},
  };
  for (const auto& c : cases) {
    spit(log_path(dir_), c.content);
    auto r = load_history(dir_);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), "blocking task failure: v1 history is corrupt at " + log_path(dir_).string() + ": " + c.tail)
        << c.what;
  }
}

TEST_F(LoadTest, TornTailIsCutOnlyWhenRepairsAreAllowed) {
  const std::string complete = line_of(0, user_message("a")) + "\n" + line_of(1, user_message("b")) + "\n";
  const std::string torn = complete + line_of(2, user_message("c")).substr(0, 40);
  spit(log_path(dir_), torn);

  auto snapshot = load_history_snapshot_from_path(log_path(dir_));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();
  EXPECT_EQ(snapshot->size(), 2u);
  EXPECT_EQ(slurp(log_path(dir_)), torn);

  base::log::Capture logs;
  auto loaded = load_history(dir_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, (std::vector{user_message("a"), user_message("b")}));
  EXPECT_EQ(slurp(log_path(dir_)), complete);
  const auto warned = logs.lines_with_message("truncated torn tail in v1 history; complete prefix retained");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"full_len\":" + std::to_string(torn.size())), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("\"kept_len\":" + std::to_string(complete.size())), std::string::npos) << warned[0];

  fs::remove(log_path(dir_));
  auto missing = load_history(dir_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST_F(LoadTest, InvalidNativeValuesAreCorruption) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string fingerprint;
    bool valid;
  };
  const std::vector<Case> cases = {{hex64, true}, {std::string(32, 'A') + std::string(32, '9'), true},
                                   {std::string(63, 'a'), false}, {std::string(63, 'a') + "g", false}};
  for (const auto& c : cases) {
    spit(log_path(dir_), line_of(0, user_message("a")) + "\n" + line_of(4, marker(c.fingerprint)) + "\n");
    auto r = load_history(dir_);
    if (c.valid) {
      EXPECT_TRUE(r.has_value()) << c.fingerprint;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.fingerprint;
    const auto* native = r.error().as<HistoryError::NativeCorruption>();
    ASSERT_NE(native, nullptr) << r.error().display();
    EXPECT_EQ(native->corruption.ordinal, 4u);
    EXPECT_EQ(native->corruption.line, 5u);
    EXPECT_EQ(r.error().display(),
              "native history corruption at ordinal 4 (line 5): recognized native durable value failed validation");
  }
}

TEST(SnapshotParse, ReadsBothFormatsLineByLine) {
  const std::string a = rl::to_json(user_message("a"));
  const std::string b = rl::to_json(user_message("b"));
  struct Case {
    std::string what;
    std::string bytes;
    std::vector<core::Message> messages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"last line without a line feed", a + "\n" + b, {user_message("a")}, ""},
      {"two messages on one line", a + b + "\n", {user_message("a"), user_message("b")}, ""},
      {"records and blank lines", line_of(0, user_message("a")) + "\n \t\f\r\n" + b + "\n",
       {user_message("a"), user_message("b")}, ""},
      {"neither a message nor a record", a + "\n{\"type\":\"nope\"}\n", {},
       "strict history parse error at /x/log.jsonl, line 2: unknown variant `nope`"},
      {"not JSON", a + "\n" + a + " junk\n", {}, "strict history parse error at /x/log.jsonl, line 2: expected value"},
  };
  for (const auto& c : cases) {
    auto r = parse_history_snapshot_strict("/x/log.jsonl", c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    EXPECT_EQ(*r, c.messages) << c.what;
  }
}

TEST(LegacyTails, RewrittenOnlyWhenNormalisationChangedSomething) {
  TempDir dir;
  const fs::path log = dir / "log.jsonl";
  core::Message::CompactionFencepost fence;
  fence.summary = "s";
  fence.reattachment.tail_messages = {user_message("tail")};
  const std::string content = rl::to_json(user_message("a")) + "\n" + rl::to_json(core::Message{fence}) + "\n";
  spit(log, content);
  auto snapshot = load_history_snapshot_from_path(log);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->size(), 3u);
  EXPECT_EQ(slurp(log), content) << "no writes without repairs";
  auto loaded = load_history_from_path(log);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *snapshot);
  EXPECT_EQ(lines_of(slurp(log)).size(), 3u) << "normalised tails written back";

  const std::string plain = rl::to_json(user_message("a")) + "\n";
  spit(log, plain);
  FaultyFileSystem seam;
  base::ScopedFileSystem installed(seam);
  ASSERT_TRUE(load_history_from_path(log));
  for (const auto& call : seam.calls())
    EXPECT_TRUE(call.starts_with("open ") || call.starts_with("close ")) << "nothing to normalise, nothing written: " << call;
}

}  // namespace
}  // namespace ow::daemon::history::load_test
