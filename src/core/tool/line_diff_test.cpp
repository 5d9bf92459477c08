#include "core/tool/line_diff.hpp"

#include "base/test_peers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace ow::core {
namespace {

std::vector<std::string_view> lines_of(const std::vector<std::string>& v) {
  return std::vector<std::string_view>(v.begin(), v.end());
}

std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(LineDiff, ScriptIsValidAndShortestOnRandomInputs) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    std::uniform_int_distribution<int> len(0, 25), letter(0, round % 3 == 0 ? 1 : 4);
    std::vector<std::string> a(len(rng)), b(len(rng));
    for (auto& s : a) s = std::string(1, static_cast<char>('a' + letter(rng)));
    for (auto& s : b) s = std::string(1, static_cast<char>('a' + letter(rng)));
    auto ops = diff_lines(lines_of(a), lines_of(b));
    std::size_t oi = 0, ni = 0, changed = 0;
    std::vector<std::string> rebuilt;
    for (const DiffOp& op : ops) {
      ASSERT_EQ(op.old_index, oi);
      ASSERT_EQ(op.new_index, ni);
      if (op.tag == DiffTag::Equal) {
        ASSERT_EQ(op.old_len, op.new_len);
        for (std::size_t i = 0; i < op.old_len; ++i) ASSERT_EQ(a[oi + i], b[ni + i]);
      } else {
        changed += op.old_len + op.new_len;
      }
      for (std::size_t i = 0; i < op.new_len; ++i) rebuilt.push_back(b[ni + i]);
      oi += op.old_len;
      ni += op.new_len;
    }
    ASSERT_EQ(oi, a.size());
    ASSERT_EQ(ni, b.size());
    EXPECT_EQ(changed, a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
  }
}

// Past the cost bound the script is no longer shortest but still valid, and changes far
// apart stay separate operations instead of one replacement of everything.
TEST(LineDiff, BoundedCostKeepsTheScriptValidAndLocal) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 20000; ++i) {
    a.push_back("line " + std::to_string(i));
    b.push_back(i % 20 == 0 ? "changed " + std::to_string(i) : a.back());
  }
  std::vector<std::string> all_changed;
  for (const auto& line : a) all_changed.push_back(line + "!");
  for (const auto* target : {&b, &all_changed}) {
    const auto ops = diff_lines(lines_of(a), lines_of(*target));
    std::size_t oi = 0, ni = 0, changes = 0;
    for (const DiffOp& op : ops) {
      ASSERT_EQ(op.old_index, oi);
      ASSERT_EQ(op.new_index, ni);
      if (op.tag == DiffTag::Equal) {
        for (std::size_t i = 0; i < op.old_len; ++i) ASSERT_EQ(a[oi + i], (*target)[ni + i]);
      } else {
        ++changes;
      }
      oi += op.old_len;
      ni += op.new_len;
    }
    EXPECT_EQ(oi, a.size());
    EXPECT_EQ(ni, target->size());
    if (target == &b) {
      EXPECT_EQ(changes, 1000u);
    }
  }
}

TEST(LineDiff, OperationsAreCoalesced) {
  std::vector<std::string> a = {"a", "b", "c", "d"}, b = {"a", "x", "y", "d", "e"};
  EXPECT_EQ(diff_lines(lines_of(a), lines_of(b)),
            (std::vector<DiffOp>{{DiffTag::Equal, 0, 1, 0, 1},
                                 {DiffTag::Replace, 1, 2, 1, 2},
                                 {DiffTag::Equal, 3, 1, 3, 1},
                                 {DiffTag::Insert, 4, 0, 4, 1}}));
  EXPECT_EQ(diff_lines({}, {}), std::vector<DiffOp>{});
  EXPECT_EQ(diff_lines(lines_of({"a"}), {}), (std::vector<DiffOp>{{DiffTag::Delete, 0, 1, 0, 0}}));
}

std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

TEST(LineDiff, PreviewHunksWithThreeContextLines) {
  auto a = numbered(20);
  auto b = a;
  b[1] = "changed 2";              // near the top
  b.erase(b.begin() + 14);         // line 15 removed
  b.push_back("line 21");          // appended
  auto lines = diff_preview_lines(lines_of(a), lines_of(b));
  DiffPreviewContent preview{"Edited f.txt", "f.txt", "f.txt", lines, 0};
  EXPECT_EQ(render_diff_preview_text(preview),
            "Edited f.txt\n"
            "--- f.txt\n"
            "+++ f.txt\n"
            "@@ -1,5 +1,5 @@\n"
            " line 1\n"
            "-line 2\n"
            "+changed 2\n"
            " line 3\n"
            " line 4\n"
            " line 5\n"
            "@@ -12,9 +12,9 @@\n"
            " line 12\n"
            " line 13\n"
            " line 14\n"
            "-line 15\n"
            " line 16\n"
            " line 17\n"
            " line 18\n"
            " line 19\n"
            " line 20\n"
            "+line 21");
}

TEST(LineDiff, PureInsertionAndDeletionHunks) {
  auto ins = diff_preview_lines({}, lines_of({"a", "b"}));
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.front(), DiffPreviewLine::hunk({1, 0, 1, 2}));
  auto del = diff_preview_lines(lines_of({"a", "b"}), {});
  EXPECT_EQ(del.front(), DiffPreviewLine::hunk({1, 2, 1, 0}));
  EXPECT_TRUE(diff_preview_lines(lines_of({"same"}), lines_of({"same"})).empty());
}

TEST(DiffPreviewText, RenderingRules) {
  DiffPreviewContent empty{"", std::nullopt, "new.txt", {}, 0};
  EXPECT_EQ(render_diff_preview_text(empty), "+++ new.txt");
  DiffPreviewContent cut{"Wrote new.txt", std::nullopt, "new.txt",
                         {DiffPreviewLine::added("x"), DiffPreviewLine::context(""), DiffPreviewLine::removed("")},
                         7};
  EXPECT_EQ(render_diff_preview_text(cut), "Wrote new.txt\n+++ new.txt\n+x\n \n-\n...(+ 7 additional lines)");
}

TEST(LineDiff, SplitLines) {
  EXPECT_EQ(split_lines("a\nb\r\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(split_lines("\n\n"), (std::vector<std::string_view>{"", ""}));
  EXPECT_TRUE(split_lines("").empty());
}

// GNU diff is a real peer for the unified format on changes with a single shortest script.
TEST(LineDiff, UnifiedDiffMatchesGnuDiff) {
  OW_SKIP_WITHOUT_PEER(std::system("diff --version >/dev/null 2>&1") == 0, "diff");
  namespace fs = std::filesystem;
  struct Case {
    std::vector<std::string> a, b;
  };
  auto a20 = numbered(20);
  auto b20 = a20;
  b20[1] = "changed 2";
  b20.erase(b20.begin() + 14);
  b20.push_back("line 21");
  auto only_insert = a20;
  only_insert.insert(only_insert.begin() + 10, {"new x", "new y"});
  auto front_delete = a20;
  front_delete.erase(front_delete.begin(), front_delete.begin() + 2);
  std::vector<Case> cases = {{a20, b20}, {a20, only_insert}, {a20, front_delete}, {{}, {"a", "b"}}, {{"a", "b"}, {}},
                             {{"x"}, {"y"}}};
  std::string dir = (fs::temp_directory_path() / "ow-diff-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto write = [&](const fs::path& p, const std::vector<std::string>& lines) {
      std::ofstream out(p, std::ios::binary);
      for (const auto& l : lines) out << l << '\n';
    };
    write(fs::path(dir) / "a", cases[i].a);
    write(fs::path(dir) / "b", cases[i].b);
    std::string cmd = "cd '" + dir + "' && diff -u --label old --label new a b > out; true";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(fs::path(dir) / "out", std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(unified_diff("old", "new", lines_of(cases[i].a), lines_of(cases[i].b)), expected) << "case " << i;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ow::core
