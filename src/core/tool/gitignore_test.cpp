#include "core/tool/gitignore.hpp"

#include "base/test_peers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace ow::core {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  bool is_dir;
};

struct Group {
  std::string name;
  std::vector<std::string> lines;  // .gitignore lines as written, without line feeds
  std::vector<Entry> entries;
};

// What git reports for a path: its own last matching pattern, unless an ancestor directory
// is ignored first (git does not descend into ignored directories).
IgnoreMatch git_like(const Gitignore& ig, const std::string& path, bool is_dir) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (ig.matched(path.substr(0, slash), true) == IgnoreMatch::Ignore) return IgnoreMatch::Ignore;
  }
  return ig.matched(path, is_dir);
}

std::string show(IgnoreMatch m) {
  switch (m) {
    case IgnoreMatch::None: return "none";
    case IgnoreMatch::Ignore: return "ignore";
    case IgnoreMatch::Whitelist: return "whitelist";
  }
  return "?";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ow-gitignore-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool git_available() { return std::system("git --version >/dev/null 2>&1") == 0; }

// Runs `git check-ignore -v -n` over real files and reads one verdict per path.
std::map<std::string, IgnoreMatch> ask_git(const Group& g) {
  TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root);
  for (const Entry& e : g.entries) {
    if (e.is_dir) fs::create_directories(root / e.path);
  }
  for (const Entry& e : g.entries) {
    if (e.is_dir) continue;
    fs::create_directories((root / e.path).parent_path());
    std::ofstream(root / e.path) << "x";
  }
  {
    std::ofstream out(root / ".gitignore", std::ios::binary);
    for (const std::string& line : g.lines) out << line << '\n';
  }
  {
    std::ofstream out(dir.path() / "paths", std::ios::binary);
    for (const Entry& e : g.entries) out << e.path << '\0';
  }
  std::string env = "HOME='" + dir.path().string() + "' XDG_CONFIG_HOME='" + dir.path().string() +
                    "' GIT_CONFIG_NOSYSTEM=1 ";
  std::string cmd = env + "git init -q '" + root.string() + "' && cd '" + root.string() + "' && " + env +
                    "git check-ignore -v -n -z --no-index --stdin < '" + (dir.path() / "paths").string() +
                    "' > '" + (dir.path() / "out").string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << cmd;
  std::ifstream in(dir.path() / "out", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      fields.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  std::map<std::string, IgnoreMatch> verdicts;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    const std::string& pattern = fields[i + 2];
    IgnoreMatch m = pattern.empty()            ? IgnoreMatch::None
                    : pattern.starts_with('!') ? IgnoreMatch::Whitelist
                                               : IgnoreMatch::Ignore;
    verdicts[fields[i + 3]] = m;
  }
  return verdicts;
}

const std::vector<Group>& groups() {
  static const std::vector<Group> kGroups = {
      {"negation",
       {"*.log", "!keep.log", "build/", "!build/keep.txt", "temp", "!/src/build/"},
       {{"a.log", false}, {"keep.log", false}, {"sub/keep.log", false}, {"sub/x.log", false},
        {"build", true}, {"build/keep.txt", false}, {"build/other", false}, {"src/build", true},
        {"src/build/x", false}, {"lib/build", true}, {"lib/build/y", false}, {"temp", false},
        {"temp2", false}, {"doc/temp", true}, {"doc/temp/y", false}, {"notes.txt", false},
        {"logs.log", true}, {"logs.log/inner", false}}},
      {"anchored and directory-only",
       {"/root.txt", "sub/file.txt", "/only-top/", "deep/er/", "dironly/", "/"},
       {{"root.txt", false}, {"a/root.txt", false}, {"sub/file.txt", false}, {"x/sub/file.txt", false},
        {"only-top", true}, {"only-top/f", false}, {"a/only-top", true}, {"a/only-top/f", false},
        {"deep/er", true}, {"deep/er/z", false}, {"x/deep/er", true}, {"x/deep/er/z", false},
        {"dironly", false}, {"nest/dironly", true}, {"nest/dironly/q", false}}},
      {"double star",
       {"**/cache", "logs/**", "a/**/b", "**/deep/**/leaf.txt", "x**y", "m/**z", "n/**/", "k**/t", "q/x**y", "r/a**"},
       {{"cache", true}, {"p/q/cache", true}, {"p/q/cache/f", false}, {"logs", true}, {"logs/1.txt", false},
        {"logs/d/2.txt", false}, {"a/b", false}, {"a/x/b", false}, {"a/x/y/b", false}, {"ab", false},
        {"r/deep/s/leaf.txt", false}, {"deep/leaf.txt", false}, {"xy", false}, {"xzzy", false},
        {"m/abz", false}, {"m/a/bz", false}, {"n/o", true}, {"n/o/f", false}, {"n/file", false},
        {"kk/t", false}, {"k/u/t", false}, {"q/x/a/y", false}, {"q/xa/y", false}, {"r/ab/c", false}, {"r/ax", false}}},
      {"classes, escapes and spaces",
       {"# a comment", "[abc].txt", "file[0-9]", "[!x]y.md", "[^q]r.md", "*.[[:digit:]]", "[]]br", "\\#hash",
        "\\!bang", "star\\*", "q\\?", "sp\\ ", "trail   ", " lead", "crlf.txt\r", "ux[ab", "[[:upper:]]U",
        "w[a-]z", "tab\t", "[[:bogus:]]b"},
       {{"a.txt", false}, {"d.txt", false}, {"file5", false}, {"filex", false}, {"ay.md", false},
        {"xy.md", false}, {"zr.md", false}, {"qr.md", false}, {"v.1", false}, {"v.a", false},
        {"]br", false}, {"#hash", false}, {"!bang", false}, {"star*", false}, {"starx", false},
        {"q?", false}, {"qx", false}, {"sp ", false}, {"sp", false}, {"trail", false}, {"trail ", false},
        {"# a comment", false}, {" lead", false}, {"lead", false}, {"crlf.txt", false}, {"ux[ab", false},
        {"BU", false}, {"bU", false}, {"w-z", false}, {"waz", false}, {"wbz", false}, {"tab\t", false},
        {"tab", false}, {"xb", false}}},
      {"everything but",
       {"**", "!*.keep", "!/top/"},
       {{"c.keep", false}, {"d/e.keep", false}, {"top", true}, {"top/f.keep", false}, {"top/g", false},
        {"other", false}}},
  };
  return kGroups;
}

TEST(Gitignore, AgreesWithGitCheckIgnore) {
  OW_SKIP_WITHOUT_PEER(git_available(), "git");
  for (const Group& g : groups()) {
    GitignoreBuilder builder;
    for (const std::string& line : g.lines) builder.add_line(line);
    Gitignore ig = builder.build();
    auto verdicts = ask_git(g);
    ASSERT_EQ(verdicts.size(), g.entries.size()) << g.name;
    for (const Entry& e : g.entries) {
      EXPECT_EQ(show(git_like(ig, e.path, e.is_dir)), show(verdicts[e.path]))
          << g.name << ": " << e.path << (e.is_dir ? " (dir)" : "");
    }
  }
}

TEST(Gitignore, CommentsAndBlankLinesAreNotPatterns) {
  GitignoreBuilder b;
  EXPECT_FALSE(b.add_line(""));
  EXPECT_FALSE(b.add_line("# x"));
  EXPECT_TRUE(b.add_line("\\# x"));
  EXPECT_TRUE(b.add_line("*.o"));
  EXPECT_EQ(b.build().size(), 2u);
}

TEST(Wildmatch, PathnameRules) {
  struct Row {
    std::string pattern, text;
    bool pathname, matches;
  };
  for (const Row& r : {Row{"a/*", "a/b/c", true, false}, Row{"a/*", "a/b/c", false, true},
                       Row{"a/**", "a/b/c", true, true}, Row{"**/c", "c", true, true},
                       Row{"a/**/c", "a/c", true, true}, Row{"a?c", "a/c", true, false},
                       Row{"a[/]c", "a/c", true, false}, Row{"a\\", "a", false, false}}) {
    EXPECT_EQ(wildmatch(r.pattern, r.text, r.pathname), r.matches) << r.pattern << " " << r.text;
  }
}

}  // namespace
}  // namespace ow::core
