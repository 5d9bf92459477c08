#include "cli/tui/state/paste_sidecar.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

const std::string kPre(kPasteMarkerPrefix);
const std::string kSuf(kPasteMarkerSuffix);

// A store holding sidecar 1 (two lines) and sidecar 2 (one line ending in a line feed).
PasteSidecarStore fixture() {
  PasteSidecarStore store;
  EXPECT_EQ(store.prepare_paste("one\ntwo", 0).insert_text, paste_marker(1));
  EXPECT_EQ(store.prepare_paste("x\n", 0).insert_text, paste_marker(2));
  return store;
}

TEST(PasteSidecar, MarkerAndPlaceholderForms) {
  EXPECT_EQ(kPre.size(), 12u);
  EXPECT_EQ(paste_marker(7), "\u2756\u2756PASTE#7\u2756\u2756");
  EXPECT_EQ(paste_placeholder(3, 1), "[Pasted #3 \u00b7 1 lines]");
}

TEST(PasteSidecar, PrepareAtTheThreshold) {
  struct Row {
    std::string text;
    std::uint64_t threshold;
    bool marker;
    std::size_t lines;
  };
  const Row rows[] = {
      {"0123456789", 10, true, 1},   // exactly the threshold: a marker
      {"012345678", 10, false, 0},   // one byte less: verbatim
      {"a", 0, true, 1},             // 0 makes every paste a sidecar
      {"a\nb\n", 0, true, 3},        // two lines each ended: an empty last line counts
      {"", 0, false, 0},             // nothing pasted, nothing stored
  };
  for (const auto& r : rows) {
    PasteSidecarStore store;
    const auto p = store.prepare_paste(r.text, r.threshold);
    EXPECT_EQ(p.sidecar_id.has_value(), r.marker) << r.text;
    if (r.marker) {
      EXPECT_EQ(p.insert_text, paste_marker(1));
      EXPECT_EQ(store.sidecars().at(1).line_count, r.lines);
      EXPECT_EQ(store.expand(p.insert_text, false), r.text);
    } else {
      EXPECT_EQ(p.insert_text, r.text);
      EXPECT_TRUE(store.sidecars().empty());
    }
  }
}

TEST(PasteSidecar, IdsOnlyGrow) {
  PasteSidecarStore store = fixture();
  store.remove_all();
  EXPECT_EQ(store.prepare_paste("again", 0).sidecar_id, 3u);
  store.remove(3);
  EXPECT_EQ(store.prepare_paste("more", 0).sidecar_id, 4u);
}

TEST(PasteSidecar, ExpandKeepsBrokenMarkersLiteral) {
  const PasteSidecarStore store = fixture();
  struct Row {
    std::string text, display, pasted;
  };
  const std::string unknown = paste_marker(9);
  const Row rows[] = {
      {"a" + paste_marker(1) + "b", "a[Pasted #1 \u00b7 2 lines]b", "aone\ntwob"},
      {paste_marker(2) + paste_marker(1), "[Pasted #2 \u00b7 2 lines][Pasted #1 \u00b7 2 lines]", "x\none\ntwo"},
      {unknown, unknown, unknown},                                              // sidecar gone
      {"end " + kPre + "12", "end " + kPre + "12", "end " + kPre + "12"},       // unfinished
      {kPre + "1a" + kSuf, kPre + "1a" + kSuf, kPre + "1a" + kSuf},             // non-digit id
      {kPre + kSuf, kPre + kSuf, kPre + kSuf},                                  // empty id
      {kPre + "99999999999999999999999" + kSuf, kPre + "99999999999999999999999" + kSuf,
       kPre + "99999999999999999999999" + kSuf},                                // past u64
  };
  for (const auto& r : rows) {
    EXPECT_EQ(store.expand(r.text, true), r.display) << r.text;
    EXPECT_EQ(store.expand(r.text, false), r.pasted) << r.text;
  }
}

TEST(PasteSidecar, FindAndParseMarkers) {
  const std::string line = "\u00e9" + paste_marker(1) + " " + kPre + "x" + kSuf + paste_marker(22);
  const auto ranges = find_markers(line);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (CharRange{1, 12}));   // 8 + 1 + 2 characters after the "é"
  EXPECT_EQ(ranges[1], (CharRange{24, 36}));  // the non-digit marker in between is skipped
  EXPECT_FALSE(has_markers(kPre + "12"));
  const auto m = parse_marker_at(paste_marker(22) + "tail");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (ParsedMarker{12 + 2 + 6, 22, 12}));
  EXPECT_FALSE(parse_marker_at(" " + paste_marker(1)));
}

TEST(PasteSidecar, ReconcileKeepsOnlyMarkersStillPresent) {
  PasteSidecarStore store = fixture();
  store.reconcile("text\nwith " + paste_marker(2));
  ASSERT_EQ(store.sidecars().size(), 1u);
  EXPECT_TRUE(store.sidecars().contains(2));
}

TEST(PasteSidecar, DisplayLineColumnMap) {
  const PasteSidecarStore store = fixture();
  // "a", the placeholder of sidecar 1 (21 cells), a double-width "界", a combining accent.
  const auto [shown, map] = store.display_line_with_columns("a" + paste_marker(1) + "\u754c" + "e\u0301");
  EXPECT_EQ(shown, "a[Pasted #1 \u00b7 2 lines]\u754ce\u0301");
  // Raw characters: a(0) marker(1..11) 界(12) e(13) accent(14).
  std::vector<std::size_t> expected{0, 1};
  expected.insert(expected.end(), 21, 12);  // every placeholder cell maps past the marker
  expected.push_back(12);                   // inner boundary of 界: before it
  expected.push_back(13);
  expected.push_back(15);                   // the zero-width accent moved the last entry on
  EXPECT_EQ(map, expected);
  // A marker without its sidecar maps character by character.
  const auto literal = store.display_line_with_columns(paste_marker(5));
  EXPECT_EQ(literal.first, paste_marker(5));
  EXPECT_EQ(literal.second.back(), 11u);
}

TEST(PasteSidecar, DisplayPositions) {
  const PasteSidecarStore store = fixture();
  const std::vector<std::string> lines{"ab" + paste_marker(1) + "cd", "z"};
  struct Row {
    std::size_t row, col, drow, dcol;
  };
  const Row rows[] = {
      {0, 2, 0, 2},    // before the marker
      {0, 5, 0, 5},    // inside it: the prefix cut is no marker, shown as it is
      {0, 13, 0, 23},  // after it: 2 + 21
      {0, 14, 0, 24},
      {1, 1, 1, 1},
      {7, 0, 1, 1},    // past the last line: every line whole
  };
  for (const auto& r : rows) {
    EXPECT_EQ(store.display_position_in_lines(lines, r.row, r.col), std::make_pair(r.drow, r.dcol))
        << r.row << "," << r.col;
  }
  EXPECT_EQ(store.display_span(lines, 0, 13, 15), std::make_tuple(0u, 23u, 25u));
}

}  // namespace
}  // namespace ow::cli::tui
