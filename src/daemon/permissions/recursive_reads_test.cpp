#include "daemon/permissions/recursive_reads.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::permissions {
namespace {

struct Seen {
  std::string program;
  std::vector<std::string> roots;  // paths; a dynamic root as "?" + its text
  bool whole_tree = true;
  bool location_known = true;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << "{" << s.program << " [";
  for (const auto& r : s.roots) out << r << " ";
  return out << "]" << (s.whole_tree ? "" : " own entries") << (s.location_known ? "" : " unknown place") << "}";
}

std::vector<Seen> seen(std::string_view line) {
  std::vector<Seen> out;
  for (const auto& read : shell_recursive_reads(line, ShellOperandContext{"/p", "/h"})) {
    Seen s{read.program, {}, read.whole_tree, read.location_known};
    for (const auto& r : read.roots) s.roots.push_back(r.dynamic ? "?" + r.text : r.path);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(RecursiveReads, WhichDirectoriesEachCommandReadsBelow) {
  struct Row {
    const char* line;
    std::vector<Seen> expected;
  };
  const std::vector<Row> rows = {
      // grep reads a tree only with its recursion flags; the pattern is not a file.
      {"grep -h foo ~/.ssh", {}},
      {"grep -r -h '' ~/.ssh", {{"grep", {"/h/.ssh"}}}},
      {"grep -rh x a b", {{"grep", {"/p/a", "/p/b"}}}},
      {"grep -R x", {{"grep", {"/p"}}}},
      {"grep --recursive x /etc", {{"grep", {"/etc"}}}},
      {"grep --recur x /etc", {{"grep", {"/etc"}}}},
      {"grep --dereference-recursive x d", {{"grep", {"/p/d"}}}},
      {"grep -d recurse x d", {{"grep", {"/p/d"}}}},
      {"grep -drecurse x d", {{"grep", {"/p/d"}}}},
      {"grep --directories=recurse x d", {{"grep", {"/p/d"}}}},
      {"grep --directories recurse x d", {{"grep", {"/p/d"}}}},
      {"grep -d skip x d", {}},
      {"grep -r -e x -e y d", {{"grep", {"/p/d"}}}},
      {"grep -r -e x", {{"grep", {"/p"}}}},
      {"grep -rf patterns.txt", {{"grep", {"/p"}}}},
      {"grep -r -A 3 x d", {{"grep", {"/p/d"}}}},
      {"grep -r -- -x d", {{"grep", {"/p/d"}}}},
      {"egrep -r x d; fgrep -r y", {{"egrep", {"/p/d"}}, {"fgrep", {"/p"}}}},
      {"rgrep x", {{"rgrep", {"/p"}}}},
      // A word bash has yet to expand may be -r, and any word may be the pattern.
      {"grep $FLAGS x d", {{"grep", {"/p/x", "/p/d", "?$FLAGS", "/p"}}}},
      // ripgrep always recurses; -r is its replacement text.
      {"rg foo", {{"rg", {"/p"}}}},
      {"rg -n foo src ~/.aws", {{"rg", {"/p/src", "/h/.aws"}}}},
      {"rg -r bar foo", {{"rg", {"/p"}}}},
      {"rg -e foo d", {{"rg", {"/p/d"}}}},
      {"rg -g '*.cpp' foo", {{"rg", {"/p"}}}},
      {"rg --files", {}},
      {"rg --some-new-option foo d", {{"rg", {"/p/d", "/p/foo", "/p"}}}},
      // find reads files only through a program it runs on them.
      {"find ~/.ssh -name id_rsa", {}},
      {"find ~/.ssh -exec cat {} +", {{"find", {"/h/.ssh"}}}},
      {"find -L a b -type f -execdir nl {} ;", {{"find", {"/p/a", "/p/b"}}}},
      {"find -exec cat {} +", {{"find", {"/p"}}}},
      // diff compares directories' own files, their trees with -r.
      {"diff a b", {{"diff", {"/p/a", "/p/b"}, false}}},
      {"diff -ru a b", {{"diff", {"/p/a", "/p/b"}}}},
      {"diff --recursive ~/.ssh /tmp/x", {{"diff", {"/h/.ssh", "/tmp/x"}}}},
      {"diff --from-file=d a", {{"diff", {"/p/a", "/p/d"}, false}}},
      // git: a tree compared outside the index, or the tracked tree searched.
      {"git diff --no-index ~/.ssh /tmp/x", {{"git", {"/h/.ssh", "/tmp/x"}}}},
      {"git diff HEAD", {}},
      {"git log -p", {}},
      {"git -C ~/src grep foo", {{"git", {"/h/src/foo", "/h/src"}}}},
      // The directory the command runs in.
      {"cd /etc && grep -r x .", {{"grep", {"/etc"}}}},
      {"cd && rg key", {{"rg", {"/h"}}}},
      {"cd \"$D\" && grep -r x .", {{"grep", {"/p"}, true, false}}},
      {"cd - && rg x", {{"rg", {"/p"}, true, false}}},
      {"cd \"$D\" && grep -r x /etc", {{"grep", {"/etc"}}}},
      {"for f in x; do grep -r y ~/.ssh; done", {{"grep", {"/h/.ssh"}}}},
      {"ls -R ~/.ssh; cat ~/.ssh/config; du -sh ~/.ssh", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(seen(row.line), row.expected) << row.line;
}

}  // namespace
}  // namespace ow::daemon::permissions
