#include "cli/tui/surface/model_options_card.hpp"

#include <gtest/gtest.h>

#include "cli/tui/surface/card_drawing_testing.hpp"

namespace ow::cli::tui::model_options_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using Rows = std::vector<std::string>;

core::RequestOptionKey option_key(std::string k) { return *core::RequestOptionKey::make(std::move(k)); }
core::BoundedRequestOptionString text(std::string v) { return *core::BoundedRequestOptionString::make(std::move(v)); }
core::RequestOptionValue enum_value(std::string v) { return core::RequestOptionValue::enum_value(text(std::move(v))); }

core::RequestOptionDeclaration enum_option(std::string key, std::vector<std::string> values) {
  core::RequestOptionDeclaration d = core::RequestOptionDeclaration::make(option_key(std::move(key)), core::RequestOptionValueKind::Enum);
  for (std::string& v : values) d.add_accepted_value(text(std::move(v)));
  return d;
}

core::RequestOptionDeclaration bool_option(std::string key) {
  return core::RequestOptionDeclaration::make(option_key(std::move(key)), core::RequestOptionValueKind::Boolean);
}

Rows draw(std::optional<std::string> model, core::ModelOptionsStateSnapshotV1 snapshot, std::uint16_t width = 100) {
  Conversation c;
  c.state.card_anchored_items.push_back(
      CardAnchoredItem::model_options_record(0, 7, std::move(model), std::move(snapshot)));
  return draw_only_card(c, width).rows;
}

TEST(ModelOptionsCard, NothingDeclared) {
  EXPECT_EQ(draw("gpt-x", {}), (Rows{"Model options", "  Current: gpt-x", "", "  No request options for this model."}));
  EXPECT_EQ(draw(std::nullopt, {}).at(1), "  Current: unknown");
}

TEST(ModelOptionsCard, DeclarationLines) {
  core::ModelOptionsStateSnapshotV1 s;
  s.declarations = {enum_option("effort", {"low", "high"}), bool_option("verbose"), enum_option("tier", {"flex"})};
  s.declarations[2].quarantined = true;
  s.defaults.insert(option_key("effort"), enum_value("low"));
  s.assignments.insert(option_key("effort"), enum_value("high"));
  s.defaults.insert(option_key("tier"), enum_value("flex"));
  s.effective.map.insert(option_key("effort"), enum_value("high"));
  s.effective.map.insert(option_key("tier"), enum_value("flex"));
  s.diagnostics = {"tier is not offered"};
  s.quarantined = {"tier", "other"};
  EXPECT_EQ(draw("m", s), (Rows{
                              "Model options",
                              "  Current: m[effort=high,tier=flex]",
                              "",
                              "  effort: high [session override] (values: unset, low, high)",
                              "  verbose: unset (values: unset, true, false)",
                              "  tier: flex [model default] (values: unset, flex) (quarantined)",
                              "  Diagnostics: tier is not offered",
                              "  Quarantined: tier, other",
                          }));
}

TEST(ModelOptionsCard, ObservedServiceTier) {
  core::ModelOptionsStateSnapshotV1 s;
  s.declarations = {enum_option("service_tier", {"flex", "priority"})};
  core::InferenceOutcomeV1 observed;
  observed.selection.effective_options.map.insert(option_key("service_tier"), enum_value("priority"));
  observed.normalized_interpretation = core::normalized_interpretation(text("downgraded"));
  s.last_observed = observed;
  // The provider reported nothing for the tier: no line.
  EXPECT_EQ(draw("m", s).size(), 4u);
  ASSERT_TRUE(s.last_observed->raw_provider_values.insert(text("service_tier"), text("default")));
  EXPECT_EQ(draw("m", s).back(), "  Observed: requested priority, provider reports default (downgraded)");
  s.last_observed->normalized_interpretation = core::normalized_interpretation(text("sideways"));
  EXPECT_EQ(draw("m", s).back(), "  Observed: requested priority, provider reports default (unclassified)");
}

TEST(ModelOptionsCard, OlderCardKeepsItsSnapshot) {
  core::ModelOptionsStateSnapshotV1 before;
  before.declarations = {bool_option("verbose")};
  core::ModelOptionsStateSnapshotV1 after = before;
  after.assignments.insert(option_key("verbose"), core::RequestOptionValue::boolean(true));
  after.effective.map.insert(option_key("verbose"), core::RequestOptionValue::boolean(true));
  Conversation c;
  c.add(entry::UserPrompt{"hi"});
  c.state.card_anchored_items.push_back(CardAnchoredItem::model_options_record(1, 0, "m", before));
  c.state.card_anchored_items.push_back(CardAnchoredItem::model_options_record(1, 1, "m", after));
  const ConversationView view = c.view();
  const std::vector<CardSlot> slots = card_keys(view, {});
  ASSERT_EQ(slots.size(), 3u);
  CardRenderContext context;
  context.theme = &card_theme();
  context.view = &view;
  const auto line = [&](const CardSlot& slot) {
    const tui_text::CachedBody body = make_card(slot, &view)->wrap(80, card_theme(), 0, context);
    std::string out;
    for (const tk::Span& span : body.rows.at(2).spans) out += span.content;
    return out;
  };
  EXPECT_EQ(line(slots[1]), "  verbose: unset (values: unset, true, false)");
  EXPECT_EQ(line(slots[2]), "  verbose: true [session override] (values: unset, true, false)");
  // The records differ, so their cards' revisions do too.
  EXPECT_NE(c.state.card_anchored_items[0].content_hash, c.state.card_anchored_items[1].content_hash);
}

TEST(ModelOptionsCard, HeadFocusAndGolden) {
  core::ModelOptionsStateSnapshotV1 s;
  s.declarations = {enum_option("effort", {"low", "high"})};
  s.declarations[0].quarantined = true;
  s.assignments.insert(option_key("effort"), enum_value("low"));
  s.effective.map.insert(option_key("effort"), enum_value("low"));
  Conversation c;
  c.state.card_anchored_items.push_back(CardAnchoredItem::model_options_record(0, 3, "m", s));
  const DrawnCard plain = draw_only_card(c, 40);
  EXPECT_EQ(plain.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::Cyan));
  const DrawnCard focused = draw_only_card(c, 40, {.focused = true});
  EXPECT_EQ(focused.buffer.cell({0, 0})->fg, tk::Color(tk::NamedColor::LightMagenta));
  EXPECT_TRUE(tk::testing::matches_snapshot(plain.buffer, snapshot("model_options_wrapped_40")));
}

TEST(ModelOptionsCard, MissingRecordHasAnEmptyBody) {
  Conversation c;
  const ConversationView view = c.view();
  const ModelOptionsCard card(CardKey{CardKeyTag::ModelOptionsRecord, 0, 0, 9, 0});
  CardRenderContext context;
  context.view = &view;
  EXPECT_EQ(card.body_height(40, 0, context), 0);
}

}  // namespace
}  // namespace ow::cli::tui::model_options_card_test
