#include "daemon/system_prompt_archive/system_prompt_archive.hpp"

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::system_prompt_archive {
namespace {

namespace fs = std::filesystem;
using base::TempDir;
using session_history::testing::mode_of;
using session_history::testing::slurp;

// Writes the file, its missing parent directories first.
void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  session_history::testing::spit(path, text);
}

constexpr std::string_view kFirst = "You are a careful engineer.\n";
constexpr std::string_view kSecond = "You are a careful engineer. Plan first.\n";

// The names in the archive directory, sorted.
std::set<std::string> archived(const fs::path& session_dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(session_dir / kArchiveDirName, ec))
    out.insert(entry.path().filename().string());
  return out;
}

std::string name_of(std::uint64_t sequence, std::string_view prompt) {
  return std::to_string(sequence) + "-" + prompt_hash(prompt) + ".txt";
}

void archive(SystemPromptArchive& to, const std::optional<std::string>& agent, std::string_view prompt) {
  to.write(agent, prompt_xxh64(prompt), prompt);
}

std::string xxhsum_of(const fs::path& file) {
  std::string out;
  FILE* pipe = ::popen(("xxhsum -H1 '" + file.string() + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out.substr(0, out.find(' '));
}

TEST(SystemPromptArchive, TheHashIsXxh64OfTheBytesAsSixteenLowerCaseDigits) {
  OW_SKIP_WITHOUT_PEER(std::system("xxhsum --version >/dev/null 2>&1") == 0, "xxhsum");
  TempDir dir;
  const std::vector<std::string> prompts = {"", "a", std::string(kFirst), std::string("\0\xff\xfe", 3),
                                            std::string(100000, 'x')};
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const fs::path file = dir / std::to_string(i);
    spit(file, prompts[i]);
    EXPECT_EQ(prompt_hash(prompts[i]), xxhsum_of(file)) << i;
  }
  EXPECT_EQ(format_prompt_hash(0xab), "00000000000000ab");
}

TEST(SystemPromptArchive, EachAgentsPromptIsWrittenAgainOnlyWhenItChanged) {
  TempDir dir;
  const std::optional<std::string> main;
  const std::optional<std::string> reviewer = "reviewer_n1";
  auto shared = SystemPromptArchive::for_session(dir.path(), true);
  EXPECT_EQ(SystemPromptArchive::for_session(dir.path(), true), shared) << "one archive per directory";
  archive(*shared, main, kFirst);
  archive(*shared, main, kFirst);
  EXPECT_EQ(archived(dir.path()), (std::set<std::string>{name_of(1, kFirst)})) << "an unchanged prompt is kept once";
  archive(*shared, main, kSecond);
  archive(*shared, main, kFirst);
  archive(*shared, reviewer, kFirst);
  archive(*shared, reviewer, kFirst);
  archive(*shared, main, kFirst);
  const std::string sub = "subagent-reviewer_n1-4-" + prompt_hash(kFirst) + ".txt";
  EXPECT_EQ(archived(dir.path()), (std::set<std::string>{name_of(1, kFirst), name_of(2, kSecond), name_of(3, kFirst), sub}))
      << "a prompt that returns is written again; agents share one numbering but not their last prompt";
  EXPECT_EQ(slurp(dir / "system-prompts" / name_of(2, kSecond)), kSecond);
  EXPECT_EQ(slurp(dir / "system-prompts" / sub), kFirst);
  EXPECT_EQ(mode_of(dir / "system-prompts"), 0700u);
  EXPECT_EQ(mode_of(dir / "system-prompts" / sub), 0600u);
}

TEST(SystemPromptArchive, NumberingContinuesAfterTheLargestArchivedNumber) {
  const std::string hex(16, 'a');
  struct Row {
    std::string name;
    std::vector<std::string> present;
    std::string first_written;
  };
  const std::vector<Row> rows = {
      {"an empty directory", {}, "1"},
      {"main and sub-agent files alike",
       {"3-" + hex + ".txt", "subagent-reviewer-x-7-" + hex + ".txt", "5-" + hex + ".txt"}, "8"},
      {"a hash part that is not hexadecimal", {"2-" + hex + ".txt", "9-nothex.txt", "9-" + std::string(16, 'g') + ".txt"},
       "3"},
      {"a hash part of another length", {"9-" + std::string(15, 'a') + ".txt", "9-" + std::string(17, 'a') + ".txt"}, "1"},
      {"upper-case hexadecimal counts", {"4-" + std::string(16, 'F') + ".txt"}, "5"},
      {"other suffixes and numbers that are not", {"9-" + hex + ".md", "x9-" + hex + ".txt", "-" + hex + ".txt"}, "1"},
      {"a sub-agent label with no number", {"subagent-x-" + hex + ".txt"}, "1"},
      {"the largest number stays the largest", {"18446744073709551615-" + hex + ".txt"}, "18446744073709551615"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    for (const std::string& name : row.present) spit(dir / "system-prompts" / name, "old");
    auto shared = SystemPromptArchive::for_session(dir.path(), true);
    archive(*shared, std::nullopt, kFirst);
    EXPECT_TRUE(fs::exists(dir / "system-prompts" / (row.first_written + "-" + prompt_hash(kFirst) + ".txt")))
        << ::testing::PrintToString(archived(dir.path()));
  }
}

TEST(SystemPromptArchive, SwitchedOffItWritesNothingUntilSwitchedOn) {
  TempDir dir;
  auto shared = SystemPromptArchive::for_session(dir.path(), false);
  archive(*shared, std::nullopt, kFirst);
  EXPECT_FALSE(fs::exists(dir / "system-prompts"));
  EXPECT_EQ(SystemPromptArchive::for_session(dir.path(), true), shared);
  archive(*shared, std::nullopt, kFirst);
  EXPECT_EQ(archived(dir.path()), (std::set<std::string>{name_of(1, kFirst)}));
}

TEST(SystemPromptArchive, ADirectoryThatCannotBeMadeWarnsAtEveryAttempt) {
  TempDir dir;
  spit(dir / "system-prompts", "a file in the way");
  base::log::Capture log;
  auto shared = SystemPromptArchive::for_session(dir.path(), true);
  archive(*shared, std::nullopt, kFirst);
  archive(*shared, std::nullopt, kFirst);
  const auto warnings = log.lines_with_message("failed to create system prompt archive directory");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("\"path\":\"" + (dir / "system-prompts").string() + "\""), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("\"error\":\"create_dir "), std::string::npos) << warnings[0];
  EXPECT_EQ(slurp(dir / "system-prompts"), "a file in the way");
}

TEST(SystemPromptArchive, AFailedWriteIsTriedAgainUnderTheNextNumber) {
  TempDir dir;
  auto shared = SystemPromptArchive::for_session(dir.path(), true);
  archive(*shared, std::nullopt, kFirst);
  // A directory where the second prompt's file would go.
  fs::create_directories(dir / "system-prompts" / name_of(2, kSecond));
  base::log::Capture log;
  archive(*shared, std::nullopt, kSecond);
  const auto warnings = log.lines_with_message("failed to persist composed system prompt");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find((dir / "system-prompts" / name_of(2, kSecond)).string()), std::string::npos) << warnings[0];
  archive(*shared, std::nullopt, kSecond);
  EXPECT_EQ(slurp(dir / "system-prompts" / name_of(3, kSecond)), kSecond);
  EXPECT_EQ(log.lines_with_message("failed to persist composed system prompt").size(), 1u);
}

// As an attempt records: a session's directory resolved under the sessions root, an unchanged
// prompt answered without a write, and each session and agent remembered apart.
TEST(SystemPromptArchive, RecordArchivesEachSessionsAgentsPromptsApart) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const core::SessionId one = *core::SessionId::parse("0k3a9z-one");
  const core::SessionId two = *core::SessionId::parse("0k3a9z-two");
  fs::create_directories(sessions / one.as_str());
  fs::create_directories(sessions / two.as_str());
  rt::Runtime runtime({.worker_threads = 2});
  const auto record = [&](const core::SessionId& id, std::optional<std::string> agent, std::string_view prompt) {
    runtime.block_on(SystemPromptArchive::record(sessions, id, std::move(agent), prompt_xxh64(prompt), prompt));
  };
  record(one, std::nullopt, kFirst);
  record(one, std::nullopt, kFirst);
  record(two, std::nullopt, kFirst);
  record(one, "reviewer", kFirst);
  record(one, "reviewer", kFirst);
  record(one, std::nullopt, kSecond);
  record(one, std::nullopt, kFirst);
  const std::string hash = prompt_hash(kFirst);
  EXPECT_EQ(archived(sessions / one.as_str()), (std::set<std::string>{name_of(1, kFirst), "subagent-reviewer-2-" + hash + ".txt",
                                                                      name_of(3, kSecond), name_of(4, kFirst)}));
  EXPECT_EQ(archived(sessions / two.as_str()), (std::set<std::string>{name_of(1, kFirst)}));
}

TEST(SystemPromptArchive, AgentsWritingAtOnceGetNumbersOfTheirOwn) {
  TempDir dir;
  constexpr int kAgents = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&dir, i] {
      auto shared = SystemPromptArchive::for_session(dir.path(), true);
      archive(*shared, "agent" + std::to_string(i), kFirst);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> numbers;
  for (const std::string& name : archived(dir.path())) {
    const std::string stem = name.substr(0, name.rfind('-'));
    numbers.insert(stem.substr(stem.rfind('-') + 1));
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

}  // namespace
}  // namespace ow::daemon::system_prompt_archive
