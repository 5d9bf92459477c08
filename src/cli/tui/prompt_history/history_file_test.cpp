#include "cli/tui/prompt_history/history_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;
using K = PromptHistoryKind;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> texts(const PromptHistory& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.text);
  return out;
}

TEST(PromptHistoryKey, ProjectKeys) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home/dev/my project", "home_dev_my_project"},
      {"/", "root"},
      {"", "root"},
      {"/a//b__c", "a_b__c"},          // a kept "_" absorbs the replacement after it
      {"/x_/y", "x_y"},              // a replaced character after a kept "_" disappears
      {"/x/_y", "x__y"},             // but a kept "_" after a replacement stays
      {"/caf\u00e9/v1.2-rc", "caf_v1.2-rc"},
      {"/bad\xff/z", "bad_z"},        // invalid UTF-8 is one replaced character
  };
  for (const auto& [dir, key] : rows) EXPECT_EQ(prompt_history_project_key(dir), key) << dir;
}

TEST(PromptHistory, AppendKeepsTheNewestPerKind) {
  PromptHistory h = PromptHistory::empty(2);
  for (const char* t : {"p1", "p2", "p3"}) ASSERT_TRUE(h.append_with_kind(K::prompt, t, true));
  ASSERT_TRUE(h.append_with_kind(K::command, "c1", true));
  EXPECT_EQ(texts(h), (std::vector<std::string>{"p2", "p3", "c1"}));
  EXPECT_TRUE(h.entries().back().command_shared);
  EXPECT_FALSE(h.entries().front().command_shared);  // kept only for commands
  EXPECT_EQ(h.append_with_kind(K::prompt, " \t\n", false), std::nullopt);
  EXPECT_EQ(h.append_with_kind(K::slash, "  /x  ", false)->text, "  /x  ");
  PromptHistory none = PromptHistory::empty(0);
  EXPECT_EQ(none.append_with_kind(K::prompt, "x", false), std::nullopt);
}

TEST(PromptHistory, Navigate) {
  using Step = NavigationStep;
  PromptHistory h = PromptHistory::empty(10);
  EXPECT_EQ(h.navigate(false, "draft", kAllKinds, CommandMode::Local), Step{});
  h.reset_navigation();
  for (const char* t : {"A", "B", "C"}) h.append_with_kind(K::prompt, t, false);
  h.append_with_kind(K::command, "ls", true);
  struct Row {
    bool newer;
    std::uint8_t filter;
    Step expected;
  };
  const Row rows[] = {
      {false, 0, {Step::Entry{"C", K::prompt, false}}},
      {false, 0, {Step::Entry{"B", K::prompt, false}}},
      {true, 0, {Step::Entry{"C", K::prompt, false}}},
      {true, 0, {Step::RestoredDraft{"draft", CommandMode::Shared}}},
      {true, 0, {}},
      {false, 3, {Step::Entry{"ls", K::command, true}}},   // a new filter starts over
      {false, 1, {Step::Entry{"ls", K::command, true}}},
      {false, 1, {}},                                       // the oldest stays shown
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(h.navigate(rows[i].newer, "draft", rows[i].filter, CommandMode::Shared), rows[i].expected) << i;
  }
}

TEST(PromptHistoryFile, LoadWithoutPersistOrConfigDirectory) {
  base::TempDir dir;
  auto off = load_for_config(dir.path(), "/p", false, 5);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->prompt_file);
  EXPECT_FALSE(fs::exists(dir / "prompt_history"));
  auto none = load_for_config(std::nullopt, "/p", true, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no user config directory is available for prompt history");
  EXPECT_EQ(none.error().kind, PromptHistoryError::Kind::NotFound);
}

TEST(PromptHistoryFile, AppendWritesCompactRecordsAPythonReaderParses) {
  base::TempDir dir;
  auto loaded = load_for_config(dir.path(), "/home/dev/my project", true, 3);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const fs::path project = dir / "prompt_history" / "home_dev_my_project";
  EXPECT_EQ(loaded->prompt_file->path, project / "prompt_prompt.txt");
  for (const char* f : {"prompt_prompt.txt", "prompt_command.txt", "prompt_slash.txt"}) {
    EXPECT_EQ(slurp(project / f), "") << f;
    EXPECT_EQ(fs::status(project / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto& h = loaded->history;
  const auto e1 = h.append_with_kind(K::command, "ls \"a\"\nb", true);
  ASSERT_TRUE(append_history_record(*loaded->command_file, *e1));
  const auto e2 = h.append_with_kind(K::command, "pwd", false);
  ASSERT_TRUE(append_history_record(*loaded->command_file, *e2));
  EXPECT_EQ(slurp(project / "prompt_command.txt"),
            "{\"text\":\"ls \\\"a\\\"\\nb\",\"kind\":\"command\",\"command_shared\":true,\"seq\":0}\n"
            "{\"text\":\"pwd\",\"kind\":\"command\",\"seq\":1}\n");
  // Every line is one JSON object with the members in order.
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    print(','.join(json.loads(line).keys()))\n";
  const std::string cmd = "python3 -c \"$S\" " + (project / "prompt_command.txt").string();
  ::setenv("S", script.c_str(), 1);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, "text,kind,command_shared,seq\ntext,kind,seq\n");
}

TEST(PromptHistoryFile, MaxEntriesZeroRewritesEveryFileEmpty) {
  base::TempDir dir;
  const fs::path project = dir / "prompt_history" / "p";
  spit(project / "prompt_prompt.txt", "{\"text\":\"a\",\"kind\":\"prompt\",\"seq\":0}\n");
  auto loaded = load_for_config(dir.path(), "/p", true, 0);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->history.entries().empty());
  EXPECT_EQ(slurp(project / "prompt_prompt.txt"), "");
  EXPECT_TRUE(fs::exists(project / "prompt_slash.txt"));
  ASSERT_TRUE(append_history_record(*loaded->prompt_file, {"x", 0, false, K::prompt}));
  EXPECT_EQ(slurp(project / "prompt_prompt.txt"), "");
}

TEST(PromptHistoryFile, LegacyMigrationAndUnreadableLines) {
  base::TempDir dir;
  const fs::path project = dir / "prompt_history" / "p";
  spit(project / "prompt.txt",
       "{\"prompt\":\"old one\"}\n"
       "not json\n"
       "{\"prompt\":\"old two\",\"extra\":1}\n"   // unknown member: refused, skipped
       "{\"prompt\":\"   \"}\n"                  // blank: skipped
       "{\"prompt\":\"old three\"}\n");
  spit(project / "prompt_command.txt", "{\"text\":\"ls\",\"kind\":\"command\",\"seq\":7}\n");
  auto loaded = load_for_config(dir.path(), "/p", true, 10);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_FALSE(fs::exists(project / "prompt.txt"));
  EXPECT_EQ(texts(loaded->history), (std::vector<std::string>{"ls", "old one", "old three"}));
  EXPECT_EQ(loaded->history.next_seq(), 10u);
  EXPECT_EQ(slurp(project / "prompt_prompt.txt"),
            "{\"text\":\"old one\",\"kind\":\"prompt\",\"seq\":8}\n"
            "{\"text\":\"old three\",\"kind\":\"prompt\",\"seq\":9}\n");
}

TEST(PromptHistoryFile, DuplicateSeqIsRenumbered) {
  base::TempDir dir;
  const fs::path project = dir / "prompt_history" / "p";
  spit(project / "prompt_prompt.txt",
       "{\"text\":\"a\",\"kind\":\"prompt\",\"seq\":5}\n{\"text\":\"c\",\"kind\":\"prompt\",\"seq\":9}\n");
  spit(project / "prompt_slash.txt", "{\"text\":\"/b\",\"kind\":\"slash\",\"seq\":5}\n");
  auto loaded = load_for_config(dir.path(), "/p", true, 10);
  ASSERT_TRUE(loaded);
  std::vector<std::uint64_t> seqs;
  for (const auto& e : loaded->history.entries()) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(texts(loaded->history), (std::vector<std::string>{"a", "/b", "c"}));
  EXPECT_EQ(slurp(project / "prompt_slash.txt"), "{\"text\":\"/b\",\"kind\":\"slash\",\"seq\":1}\n");
}

TEST(PromptHistoryFile, SymlinksAreRefusedWithTheirLabel) {
  struct Row {
    std::string link;  // relative to the config directory
    std::string label;
  };
  const Row rows[] = {
      {"prompt_history", "prompt history directory"},
      {"prompt_history/p", "project prompt history directory"},
      {"prompt_history/p/prompt_command.txt", "history file"},
  };
  for (const auto& r : rows) {
    base::TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directories((dir / r.link).parent_path());
    fs::create_symlink(dir / "elsewhere", dir / r.link);
    auto loaded = load_for_config(dir.path(), "/p", true, 10);
    ASSERT_FALSE(loaded) << r.link;
    EXPECT_EQ(loaded.error().kind, PromptHistoryError::Kind::PermissionDenied);
    const std::string shown = r.link == "prompt_history" ? (dir / r.link).string() : (dir / r.link).string();
    EXPECT_EQ(loaded.error().display(), r.label + " is a symlink: " + shown) << r.link;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

}  // namespace
}  // namespace ow::cli::tui
