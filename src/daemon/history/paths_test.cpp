#include <gtest/gtest.h>

#include "daemon/history/history_error.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string v1_line() {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  return *session_history::to_line(session_history::capture(0, *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA"),
                                                            {1700000000, 0}, {}, inventory, minter, user_message("hi")));
}

TEST(LogFormat, DirectoryTestLooksForARegularManifest) {
  TempDir dir;
  EXPECT_FALSE(SessionLogFormat::detect(dir.path()).is_v1());
  fs::create_directory(dir / "format.json");
  EXPECT_FALSE(SessionLogFormat::detect(dir.path()).is_v1()) << "a directory named format.json";
  fs::remove(dir / "format.json");
  spit(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "format.json");
  EXPECT_TRUE(SessionLogFormat::detect(dir.path()).is_v1()) << "links are followed";
}

TEST(LogFormat, FileTestJudgesTheFirstNonBlankLine) {
  const std::string record = v1_line();
  struct Case {
    std::string what;
    std::optional<std::string> content;   // none: no file
    FirstLine expected;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, FirstLine::Nothing},
      {"empty", "", FirstLine::Nothing},
      {"record", record + "\n", FirstLine::V1Record},
      {"blank line first", "\n  \t\r\n" + record + "\n", FirstLine::V1Record},
      {"record without line feed", record, FirstLine::V1Record},
      {"bare message", rl::to_json(user_message("x")) + "\n", FirstLine::OtherValue},
      {"no public_payload", R"({"lineage":"x","message":{}})" "\n", FirstLine::OtherValue},
      {"array", "[1,2]\n", FirstLine::OtherValue},
      {"not json", "{oops\n" + record + "\n", FirstLine::Nothing},
      {"invalid UTF-8", "{\"a\":\"\xff\"}\n", FirstLine::Nothing},
      {"longer than the budget", std::string(16 * 1024 * 1024 + 2, ' ') + record, FirstLine::Nothing},
      {"only blank lines", "\n\n   \n", FirstLine::Nothing},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) spit(dir / "log.jsonl", *c.content);
    EXPECT_EQ(inspect_first_line(dir / "log.jsonl"), c.expected) << c.what;
    EXPECT_EQ(detect_path_format(dir / "log.jsonl"), c.expected == FirstLine::V1Record) << c.what;
  }
}

TEST(LogFormat, LineCountCountsLineFeeds) {
  TempDir dir;
  EXPECT_EQ(durable_log_line_count(dir.path()), 0u);
  spit(dir / "log.jsonl", "one\ntwo unterminated");
  EXPECT_EQ(durable_log_line_count(dir.path()), 1u);
  spit(dir / "log.jsonl", "a\n\nb\n");
  EXPECT_EQ(count_log_lines(dir / "log.jsonl"), 3u);
}

TEST(SessionDir, CreatedPrivateAndExistingLeftAlone) {
  TempDir dir;
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  ASSERT_TRUE(ensure_session_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  ASSERT_TRUE(ensure_session_dir(dir / "a" / "new"));
  EXPECT_EQ(mode_of(dir / "a" / "new"), 0700u);
  spit(dir / "file", "");
  auto under_file = ensure_session_dir(dir / "file" / "x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(under_file.error().display().starts_with("history I/O error at " + (dir / "file" / "x").string() + ": "))
      << under_file.error().display();
}

TEST(HistoryErrorText, Displays) {
  const base::FileError enospc{"write", "/s/log.jsonl", ENOSPC};
  struct Case {
    HistoryError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {HistoryError::AttachmentCapture{"/s/attachments/x.bin", enospc},
       "history attachment capture failed at /s/attachments/x.bin: No space left on device (os error 28)"},
      {HistoryError::io("/s/log.jsonl", enospc), "history I/O error at /s/log.jsonl: No space left on device (os error 28)"},
      {HistoryError::Rename{"/a", "/b", enospc}, "history rename /a -> /b: No space left on device (os error 28)"},
      {HistoryError::Serialize{"bad"}, "failed to serialize history: bad"},
      {HistoryError::Deserialize{"bad"}, "failed to deserialize history: bad"},
      {HistoryError::StrictParse{"/s/log.jsonl", 3, rl::ReadError{rl::ReadError::Class::syntax, "expected value", rl::SourcePos{1, 1}}},
       "strict history parse error at /s/log.jsonl, line 3: expected value at line 1 column 1"},
      {HistoryError::NativeCorruption{NativeHistoryCorruption{"/s/log.jsonl", "why", 4, 5}},
       "native history corruption at ordinal 4 (line 5): why"},
      {HistoryError::blocking("text"), "blocking task failure: text"},
      {HistoryError::DebugGate{"text"}, "debug history transaction gate failed: text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace ow::daemon::history
