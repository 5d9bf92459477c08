#include "daemon/permissions/shell_operands.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::permissions::shell_operands_test {
namespace {

struct Seen {
  std::string program;
  std::string path;
  bool dynamic = false;
  bool glob = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{" << s.program << " " << s.path << (s.dynamic ? " dynamic" : "") << (s.glob ? " glob" : "") << "}";
}

std::vector<Seen> seen(std::string_view line) {
  std::vector<Seen> out;
  for (const auto& o : shell_command_operands(line, ShellOperandContext{"/p", "/h"}))
    out.push_back({o.program, o.path, o.dynamic, o.glob});
  return out;
}

TEST(ShellOperands, WhatEachWordNames) {
  struct Row {
    const char* line;
    std::vector<Seen> expected;
  };
  const std::vector<Row> rows = {
      {"cat a 'b c'", {{"cat", "/p/a"}, {"cat", "/p/b c"}}},
      {"/bin/cat ../x ./y/../z", {{"cat", "/x"}, {"cat", "/p/z"}}},
      {"cat ~/k \"$HOME\"/k ${HOME}/k $PWD/k", {{"cat", "/h/k"}, {"cat", "/h/k"}, {"cat", "/h/k"}, {"cat", "/p/k"}}},
      {"du --files0-from=list", {{"du", "/p/--files0-from=list"}, {"du", "/p/list"}}},
      {"wc < in > out", {{"<", "/p/in"}, {"<", "/p/out"}}},
      {"cd sub && cat a; cd /etc && cat b", {{"cd", "/p/sub"}, {"cat", "/p/sub/a"}, {"cd", "/etc"}, {"cat", "/etc/b"}}},
      {"cd $X && cat a", {{"cd", "/p/$X", true}, {"cat", "/p/a"}}},
      {"cat *.md", {{"cat", "/p/*.md", false, true}}},
      {"cat '*.md'", {{"cat", "/p/*.md"}}},
      {"cat $X", {{"cat", "/p/$X", true}}},
      {"cat <<< .env", {}},
      {"X=a/b cat c", {{"cat", "/p/a/b"}, {"cat", "/p/c"}}},
      {"echo $(nl s)", {{"nl", "/p/s"}, {"echo", "/p/$(nl s)", true}}},
      {"for f in x; do cat y; done", {{"f", "/p/x"}, {"cat", "/p/y"}}},
      // A wrapper's program gets the words after its own, in the directory the wrapper gives it;
      // the redirection stays the shell's.
      {"timeout 5 cat a", {{"timeout", "/p/5"}, {"timeout", "/p/cat"}, {"cat", "/p/a"}}},
      {"env -C /etc cat passwd > out",
       {{"env", "/p/-C"}, {"env", "/etc"}, {"env", "/p/cat"}, {"cat", "/etc/passwd"}, {"<", "/p/out"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(seen(row.line), row.expected) << row.line;
}

TEST(ShellOperands, ExpansionsLeaveTheirStaticSpellings) {
  const auto operands = shell_command_operands("cat ${X:-fenced/a} pre$Y.txt", ShellOperandContext{"/p", std::nullopt});
  ASSERT_EQ(operands.size(), 2u);
  EXPECT_EQ(operands[0].candidates, (std::vector<std::string>{"/p", "/p/fenced/a"}));
  EXPECT_EQ(operands[1].candidates, (std::vector<std::string>{"/p/pre.txt", "/p/pre.txt"}));
}

}  // namespace
}  // namespace ow::daemon::permissions::shell_operands_test
