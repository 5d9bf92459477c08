#include "daemon/shell_process/screening.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/test_temp_dir.hpp"

namespace ow::daemon::shell_process {
namespace {

TEST(BackgroundingScan, Examples) {
  struct Row {
    const char* command;
    bool backgrounds;
  };
  const Row rows[] = {
      {"", false},
      {"sleep 1 &", true},
      {"sleep 1&", true},
      {"&", true},
      {" &", true},
      {"&& true", false},
      {"true && false", false},
      {"cmd 2>&1", false},
      {"cmd &> out", false},
      {"cat <&3", false},
      {"cmd |& tee x", false},
      {"case a in a) echo;& esac", false},
      {"echo >&2 done &", true},
      {"echo \"a & b\"", false},
      {"echo 'a & b'", false},
      {"echo a \\& b", false},
      {"echo a # comment &", false},
      {"echo a#&", true},
      {"echo $(sleep 1 &)", true},
      {"echo `sleep 1 &`", true},
      {"echo $((1 & 2))", true},
      {"((x = 1 & 2))", true},
      {"echo \"$((1 & 2))\"", false},
      {"cat <<EOF\na & b\nEOF", false},
      {"cat <<EOF\n$(sleep 1 &)\nEOF", true},
      {"cat <<'EOF'\n$(sleep 1 &)\nEOF", false},
      {"cat <<EOF\nx\nEOF\nsleep 1 &", true},
      {"cat <<-EOF\n\ta & b\n\tEOF\nsleep 1 &", true},
      {"cat <<< \"a & b\"", false},
      {"cat <<A <<B\nA\nx & y\nA\nB\n", false},
      {"cat <<A <<B\nA\nB\nsleep 1 &", true},
      {"echo $(cat <<EOF) done\nbody & more\nEOF\ntrue", false},
      {"cat <<EOF\nEOF \nsleep 1 &\n", false},
      {"cat <<-EOF\n  EOF\nsleep 1 &\n", false},
      {"echo \"unterminated &", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(command_contains_backgrounding_ampersand(row.command), row.backgrounds) << row.command;
  }
}

TEST(BackgroundingScan, FuzzEndsWithoutCrashing) {
  const std::string alphabet = "&;|<>()$`'\"\\#\n\t -EOFa{}";
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 64, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    (void)command_contains_backgrounding_ampersand(s);
  }
}

TEST(StartupNames, StrippedAndEstimated) {
  EnvMap env{{"PATH", "/bin"}, {"ENV", "x"}, {"BASH_FUNC_f%%", "() { :; }"}, {"BASH_FUNC_g", "y"}};
  EXPECT_EQ(estimate_envp_bytes(env), (4 + 4 + 10) + (11 + 1 + 10));
  const std::vector<std::string> removed = strip_shell_startup_env_from_map(env);
  EXPECT_EQ(removed, (std::vector<std::string>{"BASH_FUNC_f%%", "ENV"}));
  EXPECT_EQ(env, (EnvMap{{"BASH_FUNC_g", "y"}, {"PATH", "/bin"}}));

  EnvMap child{{"A", "1"}};
  const std::vector<std::string> always = remove_shell_startup_env(child);
  ASSERT_GE(always.size(), 2u);
  EXPECT_EQ(always[0], "BASH_ENV");
  EXPECT_EQ(always[1], "ENV");
  EXPECT_EQ(child, (EnvMap{{"A", "1"}}));
}

TEST(BashLookup, PathRows) {
  base::TempDir tmp;
  const auto make = [&](const std::string& dir, int mode) {
    std::filesystem::create_directories(tmp / dir);
    const auto p = tmp / dir / "bash";
    FILE* f = std::fopen(p.c_str(), "w");
    std::fclose(f);
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
    return p;
  };
  const auto plain = make("plain", 0644);
  const auto exec = make("exec", 0755);
  std::filesystem::create_directories(tmp / "link");
  std::filesystem::create_symlink(exec, tmp / "link" / "bash");
  const auto is_exec = [](const std::filesystem::path& p) { return is_executable_file(p); };

  struct Row {
    std::optional<std::string> path;
    std::filesystem::path expected;
    bool skipped;
  };
  const std::string p = tmp.path().string();
  const Row rows[] = {
      {p + "/plain:" + p + "/exec", exec, false},
      {p + "/link", tmp / "link" / "bash", false},
      {":" + p + "/exec", exec, true},
      {"relative/dir:" + p + "/exec", exec, true},
      {p + "/exec::", exec, false},
  };
  for (const Row& row : rows) {
    const BashLookup found = lookup_bash(row.path, is_exec);
    EXPECT_EQ(found.path, row.expected) << *row.path;
    EXPECT_EQ(found.skipped_unusable_entries, row.skipped) << *row.path;
    EXPECT_FALSE(found.fell_back);
  }
  const BashLookup nothing = lookup_bash(std::nullopt, [](const std::filesystem::path&) { return false; });
  EXPECT_EQ(nothing.path, "/bin/bash");
  EXPECT_TRUE(nothing.fell_back);
  const BashLookup fixed = lookup_bash(std::optional<std::string_view>(""), [](const std::filesystem::path& c) {
    return c == "/usr/bin/bash";
  });
  EXPECT_EQ(fixed.path, "/usr/bin/bash");
  EXPECT_TRUE(fixed.skipped_unusable_entries);
}

}  // namespace
}  // namespace ow::daemon::shell_process
