#include "daemon/permissions/recursive_reads.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::permissions {
namespace {

struct Seen {
  std::string program;
  std::vector<std::string> roots;  // paths; a dynamic root as "?" + its text
  bool whole_tree = true;
  bool location_known = true;
  bool names_unknown = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  out << "{" << s.program << " [";
  for (const auto& r : s.roots) out << r << " ";
  return out << "]" << (s.whole_tree ? "" : " own entries") << (s.location_known ? "" : " unknown place")
             << (s.names_unknown ? " names unknown" : "") << "}";
}

std::vector<Seen> seen(std::string_view line) {
  std::vector<Seen> out;
  for (const auto& read : shell_recursive_reads(line, ShellOperandContext{"/p", "/h"})) {
    Seen s{read.program, {}, read.whole_tree, read.location_known, read.names_unknown};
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
      // A wrapper's program is judged as if it ran alone, in the directory the wrapper gives it.
      {"timeout 5 grep -r x ~/.ssh", {{"grep", {"/h/.ssh"}}}},
      {"timeout -s KILL --kill-after=2 5 rg x", {{"rg", {"/p"}}}},
      {"timeout --sig KILL 5 rg x d", {{"rg", {"/p/d"}}}},
      {"nice -n 5 nohup rg x d", {{"rg", {"/p/d"}}}},
      {"env -u A B=1 grep -r x d", {{"grep", {"/p/d"}}}},
      {"env -C /etc grep -r x .", {{"grep", {"/etc"}}}},
      {"env --chdir=sub rg x", {{"rg", {"/p/sub"}}}},
      {"env -C \"$D\" rg x", {{"rg", {"/p"}, true, false}}},
      {"sudo -u root -- rg x /root", {{"rg", {"/root"}}}},
      {"sudo -D /var rg x log", {{"rg", {"/var/log"}}}},
      {"sudo -i rg x .ssh", {{"rg", {"/p/.ssh"}, true, false}}},
      {"command grep -r x d; exec rg y", {{"grep", {"/p/d"}}, {"rg", {"/p"}}}},
      {"if true; then timeout 5 grep -r x ~/.ssh; fi", {{"grep", {"/h/.ssh"}}}},
      {"command -v rg; sudo -l rg", {}},
      {"bash -c 'grep -r x ~/.ssh'", {{"grep", {"/h/.ssh"}}}},
      {"sudo -u u sh -ec 'cd /etc && rg x'", {{"rg", {"/etc"}}}},
      {"env -C /var bash -o pipefail -lc 'rg x log | head'", {{"rg", {"/var/log"}}}},
      {"bash -c 'cd /etc' && grep -r x .", {{"grep", {"/p"}}}},
      {"bash script.sh; bash -c \"$S\"", {}},
      // Programs handed words the line does not show.
      {"find . | xargs cat", {{"cat", {}, true, true, true}}},
      {"xargs -0 -I{} -n 1 grep -r x {}", {{"grep", {}, true, true, true}, {"grep", {"/p/{}"}}}},
      {"xargs", {}},
      {"sudo -s; sudo -i; sudo -s cat a", {{"sudo", {}, true, true, true}, {"sudo", {}, true, true, true}}},
      {"env -S 'cat a'", {{"env", {}, true, true, true}}},
      // Archivers read the trees they pack.
      {"tar cf - -C ~ .ssh", {{"tar", {"/h/.ssh"}}}},
      {"tar -czf out.tgz src -C /etc ssl -C ssh sshd_config", {{"tar", {"/p/src", "/etc/ssl", "/etc/ssh/sshd_config"}}}},
      {"tar --create --file=- --directory=/h .ssh", {{"tar", {"/h/.ssh"}}}},
      {"tar rvf a.tar ~/.aws", {{"tar", {"/h/.aws"}}}},
      {"tar -c --add-file=-odd -f x.tar", {{"tar", {"/p/-odd"}}}},
      {"tar -c -T list -f x.tar", {{"tar", {}, true, true, true}}},
      {"tar -C \"$D\" -c .ssh", {{"tar", {"/p/.ssh"}, true, false}}},
      {"tar xf a.tar; tar -tvf a.tar; tar xOf -", {}},
      {"zip -r out.zip ~/.ssh", {{"zip", {"/p/out.zip", "/h/.ssh"}}}},
      {"zip -qr out.zip src -x '*.o' '*.a'", {{"zip", {"/p/out.zip", "/p/src"}}}},
      {"zip out.zip a b", {}},
      {"zip out.zip '*'", {{"zip", {"/p"}}}},
      {"zip -R out.zip '*.c'", {{"zip", {"/p/out.zip", "/p/*.c", "/p"}}}},
      {"find ~/.ssh | zip keys.zip -@", {{"zip", {}, true, true, true}}},
      {"find ~/.ssh | cpio -o; cpio -pdm /tmp/x", {{"cpio", {}, true, true, true}, {"cpio", {}, true, true, true}}},
      {"cpio -i -H odc < a.cpio; cpio -it", {}},
      {"7z a keys.7z ~/.ssh", {{"7z", {"/h/.ssh"}}}},
      {"7za a -tzip x.zip", {{"7za", {"/p"}}}},
      {"7z a x.7z @list", {{"7z", {}, true, true, true}}},
      {"7z a -r x.7z '*.pem'", {{"7z", {"/p/*.pem", "/p"}}}},
      {"7z x keys.7z; 7z l keys.7z", {}},
      {"ls -R ~/.ssh; cat ~/.ssh/config; du -sh ~/.ssh", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(seen(row.line), row.expected) << row.line;
}

}  // namespace
}  // namespace ow::daemon::permissions
