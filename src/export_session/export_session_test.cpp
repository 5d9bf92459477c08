#include "export_session/export_session.hpp"

#include <gtest/gtest.h>

namespace ow::export_session {
namespace {

using core::Message;

TEST(ExportPage, Skeleton) {
  const core::SessionId id = *core::SessionId::parse("0kysb2-large");
  const std::string page = build_page("A <b> & c", id, {}, {});
  EXPECT_TRUE(page.starts_with(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action "
      "'none'\"><title>A &lt;b&gt; &amp; c \u2014 Ostrawind session 0kysb2-large</title><style>"));
  EXPECT_TRUE(page.ends_with(
      "</style></head><body><main><header><p class=\"eyebrow\">Ostrawind session</p><h1>A &lt;b&gt; &amp; c</h1><p "
      "class=\"session-id\">0kysb2-large</p></header><section class=\"transcript\" aria-label=\"Session "
      "transcript\"><p class=\"empty\">This session contains no recorded messages.</p></section></main></body></html>"));
  EXPECT_NE(page.find("@media (prefers-color-scheme: dark)"), std::string::npos);

  // Messages that make no card leave the section empty, without the paragraph.
  const std::vector<Message> state_only = {Message{Message::StateUpdate{
      core::StateDelta{core::StateDelta::ActivePlanSet{"plan.md"}}, base::Timestamp{}}}};
  EXPECT_TRUE(build_page("t", id, state_only, {}).ends_with(
      "<section class=\"transcript\" aria-label=\"Session transcript\"></section></main></body></html>"));
}

TEST(ExportPage, Titles) {
  const auto user = [](std::string text) {
    return Message{Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human, {}}};
  };
  const std::vector<Message> prompts = {user(" \n\t"), user("\n  <ostrawind-ref type=\"skill\" name=\"x\"/> go  \r\nnext")};
  struct Row {
    const char* name;
    std::optional<std::string> overridden;
    std::optional<std::string> inferred;
    std::vector<Message> messages;
    std::string title;
  };
  const std::vector<Row> rows = {
      {"overridden kept untrimmed", " Mine ", "Inferred", prompts, " Mine "},
      {"inferred", std::nullopt, "Inferred", prompts, "Inferred"},
      {"blank overridden skips the inferred one", "  ", "Inferred", prompts, "@skill:x go"},
      {"blank inferred", std::nullopt, "", prompts, "@skill:x go"},
      {"no prompt", std::nullopt, std::nullopt, {user("  ")}, "Ostrawind session"},
      {"nothing", std::nullopt, std::nullopt, {}, "Ostrawind session"},
  };
  for (const Row& r : rows) EXPECT_EQ(choose_title(r.overridden, r.inferred, r.messages), r.title) << r.name;
}

}  // namespace
}  // namespace ow::export_session
