#include "file_outline/format.hpp"
#include "file_outline/outline.hpp"
#include "file_outline/truncate.hpp"
#include "hashline/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ow::file_outline {

void PrintTo(const OutlineEntry& e, std::ostream* os) {
  *os << e.kind << " " << e.name << " L:" << e.start_line << "-" << e.end_line << " depth " << e.depth;
}

namespace {

struct Golden {
  std::string path;
  std::string source;
  std::optional<std::string> text;  // format_outline of the outline; none when there is none
};

// Small sources with their whole rendered outline: one table for the shapes that matter.
const std::vector<Golden>& golden_outlines() {
  static const std::vector<Golden> cases = {
      // A decorated function is one "def" entry from its first decorator; the inner match of
      // the same function is dropped.
      {"deco.py",
       "@cache\n@trace(level=2)\ndef load(path):\n    return path\n",
       "File: deco.py (4 lines)\n\n"
       "def load                                          L:1-4\n"},
      // The last method ends where its class ends, so the class does not strictly enclose it.
      {"klass.py",
       "class Point:\n    def __init__(self):\n        self.x = 0\n\n    def norm(self):\n        return self.x\n",
       "File: klass.py (6 lines)\n\n"
       "class Point                                       L:1-6\n"
       "  def __init__                                    L:2-3\n"
       "def norm                                          L:5-6\n"},
      {"dec_class.py",
       "@dataclass\nclass Data:\n    value: int\n",
       "File: dec_class.py (3 lines)\n\n"
       "class Data                                        L:1-3\n"},
      // A method sits under its impl, named by the impl's type text; a one-line entry is "L:n".
      {"m.rs",
       "struct Point(i32);\n\nimpl<T> Point {\n    fn new() -> Self {\n        Point(0)\n    }\n}\n",
       "File: m.rs (7 lines)\n\n"
       "struct Point                                      L:1\n"
       "impl Point                                        L:3-7\n"
       "  fn new                                          L:4-6\n"},
      {"one.go", "func main() {}", "File: one.go (1 line)\n\nfunc main                                         L:1\n"},
      {"m.go",
       "package m\n\ntype T struct{}\n\nfunc (t T) Len() int {\n\treturn 0\n}\n",
       "File: m.go (7 lines)\n\n"
       "type T                                            L:3\n"
       "func Len                                          L:5-7\n"},
      {"m.erl", "-module(m).\nf() -> ok.\n", std::nullopt},
      {"M.RS", "fn main() {}\n", std::nullopt},
      {"Makefile", "all:\n\ttrue\n", std::nullopt},
      // Only def and defp calls count, whatever their arguments; look-alike calls do not.
      {"cart.ex",
       "defmodule Shop.Cart do\n"
       "  defp total(items) do\n    Enum.sum(items)\n  end\n"
       "  def empty, do: []\n"
       "  def positive(x) when x > 0, do: x\n"
       "  defx(total)\n  helper(total)\n  undef(total)\nend\n",
       "File: cart.ex (10 lines)\n\n"
       "defmodule Shop.Cart                               L:1-10\n"
       "  def total                                       L:2-4\n"
       "  def empty                                       L:5\n"
       "  def positive                                    L:6\n"},
      // Structs and enums are class declarations in this grammar: each is listed once. The "!"
      // runs the scanner's operator check, which shifted past an int before it was patched.
      {"m.swift",
       "class Engine {}\nstruct Point {}\nenum Color { case red }\nprotocol Drawable {}\nfunc main() { if !done {} }\n"
       "extension Point {}\n",
       "File: m.swift (6 lines)\n\n"
       "class Engine                                      L:1\n"
       "struct Point                                      L:2\n"
       "enum Color                                        L:3\n"
       "protocol Drawable                                 L:4\n"
       "func main                                         L:5\n"},
      {"geo.cpp",
       "namespace geo {\nstruct Circle { double r; };\ndouble area(const Circle& c) { return c.r; }\n"
       "double Circle2::area() const { return 0; }\n}\n",
       "File: geo.cpp (5 lines)\n\n"
       "namespace geo                                     L:1-5\n"
       "  struct Circle                                   L:2\n"
       "  fn area                                         L:3\n"
       "  fn Circle2::area                                L:4\n"},
      {"m.rb",
       "module M\n  class K\n    def self.build\n    end\n  end\nend\n",
       "File: m.rb (6 lines)\n\n"
       "module M                                          L:1-6\n"
       "  class K                                         L:2-5\n"
       "    def self. build                               L:3-4\n"},
      {"m.lua",
       "function t.g() end\nlocal function l() end\n",
       "File: m.lua (2 lines)\n\n"
       "function t.g                                      L:1\n"
       "function l                                        L:2\n"},
      // Padding counts display columns: wide characters take two, combining marks none; a label
      // of 50 columns or more gets exactly two spaces.
      {"wide.py",
       "def \xe5\x87\xbd\xe6\x95\xb0():\n    pass\n"
       "def cafe\xcc\x81():\n    pass\n"
       "def " + std::string(45, 'm') + "():\n    pass\n"
       "def " + std::string(46, 'n') + "():\n    pass\n",
       "File: wide.py (8 lines)\n\n"
       "def \xe5\x87\xbd\xe6\x95\xb0                                          L:1-2\n"
       "def cafe\xcc\x81                                          L:3-4\n"
       "def " + std::string(45, 'm') + " L:5-6\n"
       "def " + std::string(46, 'n') + "  L:7-8\n"},
      {"bad.sh", "function f\xffg { :; }\n",
       "File: bad.sh (1 line)\n\n"
       "fn ?                                              L:1\n"},
      {"empty.ts", "", "File: empty.ts (0 lines)\n\n"},
  };
  return cases;
}

TEST(Outline, GoldenText) {
  for (const auto& c : golden_outlines()) {
    const auto entries = outline(c.path, c.source);
    ASSERT_EQ(entries.has_value(), c.text.has_value()) << c.path;
    if (entries) {
      EXPECT_EQ(format_outline(*entries, c.path, count_lines(c.source)), *c.text) << c.path;
    }
  }
}

TEST(Outline, FreshQueryGivesTheCachedAnswer) {
  for (const auto& c : golden_outlines()) {
    EXPECT_EQ(outline(c.path, c.source, QueryCompilation::fresh), outline(c.path, c.source, QueryCompilation::cached))
        << c.path;
  }
}

// The cached queries are shared: calls on several threads, each with its own parser and
// cursor, give the answers of a single thread.
TEST(Outline, CachedQueriesServeConcurrentCalls) {
  std::vector<std::optional<std::vector<OutlineEntry>>> expected;
  for (const auto& c : golden_outlines()) expected.push_back(outline(c.path, c.source, QueryCompilation::fresh));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < golden_outlines().size(); ++i) {
          const auto& c = golden_outlines()[i];
          if (outline(c.path, c.source) != expected[i]) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(Outline, AnchorsFromTheHashlineSplit) {
  const std::string source = "class A:\n    def f(self):\n        pass\n\ndef g():\n    pass\n";
  const auto entries = outline("a.py", source);
  ASSERT_TRUE(entries.has_value());
  const auto lines = hashline::compute_line_hashes(source);
  std::unordered_map<std::size_t, std::string> anchors;
  for (const auto& e : *entries) anchors[e.start_line] = std::string(lines[e.start_line - 1].hash_text());
  anchors.erase(2);  // a map without an entry's start line: that entry has no anchor
  const auto text = format_outline_with_anchors(*entries, "a.py", count_lines(source), anchors);
  EXPECT_EQ(text,
            "File: a.py (6 lines)\n\n"
            "Outline entries include editable line#hash anchors for file_edit_hashline.\n\n"
            "class A                                           L:1-3 1#" + anchors[1] + "\n"
            "def f                                             L:2-3\n"
            "def g                                             L:5-6 5#" + anchors[5] + "\n");
  EXPECT_EQ(format_outline_with_anchors({}, "b.py", 1, {}),
            "File: b.py (1 line)\n\nOutline entries include editable line#hash anchors for file_edit_hashline.\n\n");
}

TEST(EnclosingCounts, StrictOnBothEnds) {
  // A shared start or end does not enclose, nor does an equal range; an empty range inside
  // another is enclosed by it.
  const std::vector<ByteRange> ranges = {{0, 10}, {0, 5}, {5, 10}, {3, 4}, {3, 4}, {6, 6}, {10, 12}, {7, 10}};
  EXPECT_EQ(enclosing_counts(ranges), (std::vector<std::size_t>{0, 0, 0, 2, 2, 2, 0, 0}));
}

// Random nested-or-disjoint ranges, like syntax-tree nodes, against the pairwise count.
TEST(EnclosingCounts, MatchesPairwiseCountOnNestedRanges) {
  std::mt19937 rng(26);
  for (int round = 0; round < 200; ++round) {
    std::vector<ByteRange> ranges;
    const auto split = [&](auto&& self, std::uint32_t start, std::uint32_t end, int depth) -> void {
      ranges.push_back({start, end});
      if (depth == 0 || end - start < 2) return;
      for (std::uint32_t at = start; at < end;) {
        const auto len = std::uniform_int_distribution<std::uint32_t>(0, end - at)(rng);
        if (rng() % 3 == 0) self(self, at, at + len, depth - 1);
        at += std::max<std::uint32_t>(len, 1);
      }
    };
    split(split, 0, 64, 4);
    std::shuffle(ranges.begin(), ranges.end(), rng);
    std::vector<std::size_t> pairwise(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      for (const auto& other : ranges) {
        if (other.start < ranges[i].start && other.end > ranges[i].end) ++pairwise[i];
      }
    }
    ASSERT_EQ(enclosing_counts(ranges), pairwise) << "round " << round;
  }
}

}  // namespace
}  // namespace ow::file_outline
