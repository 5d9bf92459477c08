#include "cli/tui/surface/user_prompt_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/surface_testing.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& prompt_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::prompt_reference_resolved, NamedColor::Green},
          {ThemeToken::prompt_reference_unresolved, NamedColor::Red},
      });
  return theme;
}

std::string ref(std::string_view type, std::string_view name) {
  return "<ostrawind-ref type=\"" + std::string(type) + "\" name=\"" + std::string(name) + "\"/>";
}

struct Prompted {
  Conversation c;
  std::size_t index = 0;
  Prompted(std::string text, std::vector<PromptAttachment> attachments, std::vector<entry::PromptReference> references = {}) {
    index = c.add(entry::UserPrompt{std::move(text), std::move(references)}, prompt(3));
    c.known_turn(prompt(3));
    c.state.prompt_attachments[prompt(3)] = std::move(attachments);
  }
  tui_text::CachedBody body(std::uint16_t width = 40) const {
    const ConversationView view = c.view();
    CardRenderContext context;
    context.view = &view;
    context.theme = &prompt_theme();
    return UserPromptCard(CardKey::entry(index, 0), index).wrap(width, prompt_theme(), 0, context);
  }
};

std::string text_of(const tui_text::WrappedRow& row) {
  std::string out;
  for (const auto& s : row.spans) out += s.content;
  return out;
}

// The references a reload found are one muted line under the prompt, in their order; a prompt
// without any has no such line, whichever way its text is drawn.
TEST(UserPromptCard, TheReferenceLineUnderThePrompt) {
  const std::vector<entry::PromptReference> refs{
      {"skill", "review", std::nullopt}, {"file", "notes.txt", std::string("file")}, {"subagent", "scout", std::nullopt}};
  struct Row {
    std::string name;
    std::string text;
    std::vector<entry::PromptReference> references;
    std::vector<std::string> rows;
  };
  const std::vector<Row> rows{
      {"markdown", "check **this**", refs, {"check this", "skill review · file notes.txt · subagent scout"}},
      {"with tags", "use " + ref("skill", "review"), refs, {"use @skill:review", "skill review · file notes.txt · subagent scout"}},
      {"empty text", "", {refs[1]}, {"file notes.txt"}},
      {"no references", "check", {}, {"check"}},
  };
  for (const Row& row : rows) {
    const Prompted p(row.text, {}, row.references);
    const tui_text::CachedBody body = p.body(60);
    std::vector<std::string> got;
    for (const auto& r : body.rows) got.push_back(text_of(r));
    EXPECT_EQ(got, row.rows) << row.name;
    if (!row.references.empty()) {
      ASSERT_FALSE(body.rows.empty());
      EXPECT_EQ(body.rows.back().spans.back().style, prompt_theme().to_style(ThemeToken::muted)) << row.name;
    }
  }
}

TEST(UserPromptCard, APastedImageAloneIsOneEmptyRow) {
  const Prompted p("", {{"[Image #1]", "image", "d1"}});
  const tui_text::CachedBody body = p.body();
  ASSERT_EQ(body.rows.size(), 1u);
  EXPECT_EQ(text_of(body.rows[0]), "");
  EXPECT_TRUE(p.body(0).rows.empty());  // width 0 never takes that rule
}

TEST(UserPromptCard, ImageChipsNotNamedInTheText) {
  const Prompted named("look at [Image #1]", {{"[Image #1]", "image", "d1"}});
  EXPECT_EQ(named.body().rows.size(), 1u);
  const Prompted unnamed("look *here*", {{"[Image #1]", "image", "d1"}, {"[Image #2]", "image", "d2"}});
  const tui_text::CachedBody body = unnamed.body();
  ASSERT_EQ(body.rows.size(), 2u);
  EXPECT_EQ(text_of(body.rows[0]), "look here");  // markdown rendered
  EXPECT_EQ(text_of(body.rows[1]), "[Image #1]  [Image #2]");
  EXPECT_EQ(body.rows[1].spans[0].style.fg, tk::Color(NamedColor::Green));
}

TEST(UserPromptCard, ReferencesColouredByWhetherTheyResolved) {
  const Prompted p("ask " + ref("model", "fast") + " about " + ref("file", "a.cpp") + " and " + ref("file", "b.cpp"),
                   {{"a.cpp", "file", ""}});
  const tui_text::CachedBody body = p.body(80);
  ASSERT_EQ(body.rows.size(), 1u);
  std::vector<std::pair<std::string, std::optional<tk::Color>>> tokens;
  for (const auto& span : body.rows[0].spans) {
    if (span.content.starts_with("@")) tokens.emplace_back(span.content, span.style.fg);
  }
  const std::vector<std::pair<std::string, std::optional<tk::Color>>> want{
      {"@model:fast", tk::Color(NamedColor::Green)},
      {"@a.cpp", tk::Color(NamedColor::Green)},
      {"@b.cpp", tk::Color(NamedColor::Red)}};
  EXPECT_EQ(tokens, want);
}

}  // namespace
}  // namespace ow::cli::tui
