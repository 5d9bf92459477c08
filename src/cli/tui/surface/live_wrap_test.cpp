#include "cli/tui/surface/live_wrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/surface_testing.hpp"

namespace ow::cli::tui {
namespace {

using namespace surface_testing;

const tui_theme::Theme& theme() {
  static const tui_theme::Theme t{};
  return t;
}

// A streaming answer of one text block, wrapped at width 60 frame by frame.
struct Stream {
  Conversation c;
  Stream() {
    c.state.current_turn = InFlightTurn{prompt(1), {}, 0};
    c.state.current_turn->open_blocks[0] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Text{}}};
  }
  void set(std::string text) {
    c.state.current_turn->open_blocks[0].text = std::move(text);
    ++c.state.current_turn->revision;
  }
  std::shared_ptr<const tui_text::CachedBody> frame() {
    const ConversationView view = c.view();
    const std::vector<CardSlot> slots = derive_in_flight_slots(view);
    EXPECT_EQ(slots.size(), 1u);
    const LiveWrapRequest request{&slots[0], 60, 0, &theme(), &view, false, 0};
    auto body = wrap_live_response(request, c.state);
    EXPECT_TRUE(body.has_value());
    return body ? *body : nullptr;
  }
  std::string row_text(const tui_text::CachedBody& body, std::size_t i) {
    std::string out;
    for (const auto& span : body.rows.at(i).spans) out += span.content;
    return out;
  }
};

TEST(LiveWrap, StreamingTwoThousandLinesRendersOnlyTheTail) {
  Stream s;
  std::string text;
  std::uint64_t full_rewraps = 0;
  for (int i = 0; i < 1000; ++i) {  // 2,000 lines: each paragraph and its blank line
    const std::string delta = fmt::format("line {}\n\n", i);
    text += delta;
    s.set(text);
    const std::uint64_t bytes = live_rendered_bytes(), wraps = wraps_computed();
    const auto body = s.frame();
    const std::uint64_t cost = live_rendered_bytes() - bytes;
    if (wraps_computed() != wraps) {
      ++full_rewraps;
      continue;
    }
    // The delta, plus the last line of the previous text that is now stable.
    EXPECT_LE(cost, delta.size() + 16) << i;
  }
  EXPECT_LE(full_rewraps, 1u);  // the first frame only
  const auto body = s.frame();  // the same text: no rendering at all
  ASSERT_TRUE(body);
  EXPECT_EQ(s.row_text(*body, 0), "line 0");
  EXPECT_EQ(s.row_text(*body, body->rows.size() - 1), "line 999");
  EXPECT_EQ(body->rows.size(), 1999u);  // paragraphs one blank row apart, as the whole text renders
}

TEST(LiveWrap, SameTextTwiceReturnsTheSameBodyWithoutRendering) {
  Stream s;
  s.set("one\n\ntwo\n");
  const auto first = s.frame();
  const std::uint64_t bytes = live_rendered_bytes(), wraps = wraps_computed();
  const auto second = s.frame();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(live_rendered_bytes(), bytes);
  EXPECT_EQ(wraps_computed(), wraps);
}

TEST(LiveWrap, AnUnfinishedUnderlineIsWrappedAgainInFull) {
  Stream s;
  s.set("intro\n\nTitle\n");
  s.frame();
  s.set("intro\n\nTitle\nmore\n");
  s.frame();
  std::uint64_t wraps = wraps_computed();
  s.set("intro\n\nTitle\nmore\n---");
  s.frame();
  EXPECT_EQ(wraps_computed(), wraps + 1);  // a full re-wrap

  // The line feed makes "---" a setext underline past the entry's setext end: again in full.
  wraps = wraps_computed();
  s.set("intro\n\nTitle\nmore\n---\n");
  s.frame();
  EXPECT_EQ(wraps_computed(), wraps + 1);
  // After it, plain lines append again.
  s.set("intro\n\nTitle\nmore\n---\n\nnext\n");
  s.frame();
  wraps = wraps_computed();
  s.set("intro\n\nTitle\nmore\n---\n\nnext\n\nlast\n");
  s.frame();
  EXPECT_EQ(wraps_computed(), wraps);
}

TEST(LiveWrap, PastFourThousandLinesStaysPlainAfterItShrinks) {
  Stream s;
  std::string big;
  for (int i = 0; i < 4001; ++i) big += "x\n";
  s.set(big);
  s.frame();
  EXPECT_EQ(s.c.state.live_wrap_cache.markdown_threshold_generation(prompt(1)), 1u);
  s.set("**bold**\n");
  const auto body = s.frame();
  ASSERT_TRUE(body);
  EXPECT_EQ(s.row_text(*body, 0), "**bold**");  // not parsed as markdown

  // Another message that never crossed renders markdown.
  Stream fresh;
  fresh.set("**bold**\n");
  EXPECT_EQ(fresh.row_text(*fresh.frame(), 0), "bold");
}

// The wrapper extends its own body in place when nothing else holds it; a body someone still
// holds must not change, and both ways must give the same rows. Each delta ends in a link on
// the last line, which is cut and rendered again with the next delta.
TEST(LiveWrap, ABodyStillHeldIsNotChangedAndInPlaceMatchesACopy) {
  Stream held, alone;
  std::vector<std::shared_ptr<const tui_text::CachedBody>> kept;
  std::vector<tui_text::CachedBody> snapshots;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += fmt::format("step {} see [doc](https://example.com/{})\n\n", i, i);
    held.set(text);
    alone.set(text);
    kept.push_back(held.frame());
    snapshots.push_back(*kept.back());
    alone.frame();
  }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*kept[i], snapshots[i]) << i;
  alone.set(text);
  const auto last = alone.frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, *kept.back());
  EXPECT_EQ(last->links.size(), 40u);  // one per link in the text, none left over from cut tails
  EXPECT_EQ(alone.row_text(*last, last->rows.size() - 1), "step 39 see doc");
}

// One line of 16 MiB: past the limits it is drawn plain, and with no line before it the tail
// is that line, so each later delta renders the line and nothing else, never a full re-wrap.
TEST(LiveWrap, ASixteenMebibyteLineGoesPlainAndEachDeltaCostsItsTail) {
  Stream s;
  std::string text = "**bold** start";
  s.set(text);
  EXPECT_EQ(s.row_text(*s.frame(), 0), "bold start");
  std::string words;
  while (words.size() < (16u << 20)) words += "word ";
  text += words;
  s.set(text);
  auto body = s.frame();
  ASSERT_TRUE(body);
  EXPECT_EQ(s.c.state.live_wrap_cache.markdown_threshold_generation(prompt(1)), 1u);
  EXPECT_TRUE(s.row_text(*body, 0).starts_with("**bold** start"));
  for (int i = 0; i < 2; ++i) {
    const std::string delta = fmt::format("delta{} ", i);
    text += delta;
    s.set(text);
    const std::uint64_t bytes = live_rendered_bytes(), wraps = wraps_computed();
    body = s.frame();
    ASSERT_TRUE(body);
    EXPECT_EQ(wraps_computed(), wraps);
    EXPECT_EQ(live_rendered_bytes() - bytes, text.size() + 1);  // the line and its line feed
    EXPECT_TRUE(s.row_text(*body, 0).starts_with("**bold** start"));
    EXPECT_NE(s.row_text(*body, body->rows.size() - 1).find(fmt::format("delta{}", i)), std::string::npos);
  }
}

TEST(LiveWrap, MarkdownLimits) {
  struct Case {
    std::string text;
    bool over;
  };
  const std::vector<Case> cases{
      {[] { std::string t; for (int i = 0; i < 4; ++i) t += std::string(65'535, 'a') + "\n"; return t; }(), false},
      {[] { std::string t; for (int i = 0; i < 4; ++i) t += std::string(65'535, 'a') + "\n"; return t + "a"; }(), true},
      {[] { std::string t; for (int i = 0; i < 4000; ++i) t += "a\n"; return t; }(), false},
      {[] { std::string t; for (int i = 0; i < 4001; ++i) t += "a\n"; return t; }(), true},
      {std::string(65'535, 'a') + "\n", false},
      {std::string(65'536, 'a') + "\n", true},  // 65,537 bytes with its line feed
      {std::string(65'536, 'a'), false},         // a last line without one counts its bytes only
      {std::string(65'537, 'a'), true},
      {"short\nlines\n" + std::string(65'536, 'a') + "\nafter\n", true},
      {"short\n" + std::string(65'535, 'a') + "\n" + std::string(65'535, 'b') + "\nend", false},
  };
  for (const Case& k : cases) EXPECT_EQ(exceeds_markdown_limits(k.text), k.over) << k.text.size();
}

TEST(LiveWrap, CountNewlines) {
  const std::vector<std::string> cases{
      "", "\n", "a\nb", "abcdefg\n", "abcdefgh\n\n\nxyz\n",
      std::string(4'096, '\n'),                         // every lane full for many rounds
      std::string(2'047, '\n') + std::string(13, 'q'),  // and a tail shorter than a word
      [] { std::string t; for (int i = 0; i < 3'000; ++i) t += std::string(static_cast<std::size_t>(i % 11), 'x') + "\n"; return t; }(),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(count_newlines(text), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))) << text.size();
  }
}

TEST(LiveWrap, ReasoningSignatureLabels) {
  InFlightTurn turn{prompt(1), {}, 0};
  turn.finished_blocks.push_back({0, {core::ContentBlock::RedactedThinking{"x"}}});
  turn.finished_blocks.push_back({1, {core::ContentBlock::OpenAiReasoningOpaque{"rs", "enc", "sum"}}});
  turn.open_blocks[2] = StreamingBlock{core::ContentBlockKind{core::ContentBlockKind::Thinking{}}, "hmm"};
  CardSlot slot;
  slot.kind = CardKind::InFlightResponse;
  slot.thinking_flag = 1;
  slot.range_start = 0;
  slot.range_end = 2;
  EXPECT_EQ(reasoning_signature(turn, slot),
            "opaque-placeholder:22:opaque reasoning block;opaque-summary:3:sum;thinking:3:hmm;");
}

}  // namespace
}  // namespace ow::cli::tui
