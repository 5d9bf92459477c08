// The prompt typeahead through the key path: bytes decoded by the real decoder, decided by
// `handle_event`, applied by `handle_terminal_event`, and the file listings asked of a
// FakeServer on 127.0.0.1 whose answers come back through the external channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/render_loop/testing/session_testing.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using testing::json_answer;

// One listing answer per request, chosen by the request's target.
FakeServer::Handler files(std::function<std::vector<std::string>(const std::string& target)> listing) {
  return [listing = std::move(listing)](const Recorded& r) {
    if (!r.target.starts_with("/files")) return json_answer(404, testing::error_body("not_found", r.target));
    core::FileCatalogResponse body;
    body.files = listing(r.target);
    return json_answer(200, rl::to_json(body));
  };
}

struct Typeahead {
  testing::KeySession s;
  explicit Typeahead(FakeServer::Handler handler) : s(std::move(handler)) {}
  void with_models() {
    s.link.state.available_models = {core::AvailableModelEntry{.name = "big"}, core::AvailableModelEntry{.name = "tiny"}};
    s.link.state.active_model = "tiny";
  }
  AppState& state() { return s.link.state; }
  void type(std::string_view bytes) {
    ::ow::tui::InputDecoder decoder;
    decoder.feed(bytes, false);
    while (auto event = decoder.next()) {
      TerminalAction action = handle_event(state(), s.config, *event, s.clock.now());
      TerminalContext c{state(), s.config, s.link.tasks(), s.link.refresh, s.clock.now()};
      handle_terminal_event(c, std::move(action));
    }
  }
  // Every result of the background work, applied as the render loop would, until nothing is
  // running and nothing more comes.
  void settle_listing() {
    for (int i = 0; i < 50; ++i) {
      const bool busy = s.link.refresh.file_catalog_in_flight || s.link.refresh.typeahead_match_in_flight;
      auto event = s.link.next_event(busy ? std::chrono::seconds(20) : std::chrono::milliseconds(300));
      if (!event) return;
      s.link.handle(std::move(*event));
    }
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    if (!state().typeahead_picker_state) return out;
    const auto& open = *state().typeahead_picker_state;
    for (const auto& m : open.palette.matches()) out.emplace_back(open.candidates()[m.item_index].primary_text());
    return out;
  }
  std::string selected() {
    const auto* c = state().selected_typeahead_candidate();
    return c ? std::string(c->primary_text()) : std::string("(none)");
  }
};

TEST(TypeaheadKeys, TabCompletesASlashCommandAndOpensItsPicker) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  t.with_models();
  t.type("/mo");
  ASSERT_EQ(t.state().prompt_typeahead, TypeaheadKind::SlashCommand);
  EXPECT_EQ(t.selected(), "/model");
  t.type("\t");
  EXPECT_EQ(t.state().prompt_input.text(), "/model ");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::Model);
  EXPECT_EQ(t.rows(), (std::vector<std::string>{"big", "tiny"}));
  EXPECT_EQ(t.selected(), "tiny");
  t.type("\x1b[B");  // Down wraps to the first
  EXPECT_EQ(t.selected(), "big");
  t.type("\x1b[A");
  t.type("\r");  // accepts the model and runs the line
  ASSERT_TRUE(t.state().status_flash);
  EXPECT_EQ(t.state().status_flash->text, "Switching model to tiny");
  EXPECT_TRUE(t.state().prompt_input.is_empty());
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::None);
}

TEST(TypeaheadKeys, ModelReferenceTakesTheEffortChosenWithTheReasoningKeys) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  core::AvailableModelEntry deep{.name = "deep"};
  deep.reasoning.v = core::WireModelReasoningCapability::Effort{"levels", false, {"low", "medium", "high"}, std::nullopt};
  t.state().available_models = {deep, core::AvailableModelEntry{.name = "tiny"}};
  t.type("@m:dee");
  t.settle_listing();
  ASSERT_EQ(t.state().prompt_typeahead, TypeaheadKind::Reference);
  ASSERT_EQ(t.selected(), "model:deep");
  t.type("]");  // from the default "medium"
  EXPECT_EQ(t.state().prompt_input.text(), "@m:dee") << "the reasoning key is no character of the prompt";
  t.type("\t");
  EXPECT_EQ(t.state().prompt_input.text(), "@model:deep(high) ");
}

TEST(TypeaheadKeys, EnterOnAnArgumentCommandCompletesInPlace) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  t.with_models();
  t.type("/mod");
  const TerminalAction action = [&] {
    ::ow::tui::InputDecoder decoder;
    decoder.feed("\r", false);
    return handle_event(t.state(), t.s.config, *decoder.next(), t.s.clock.now());
  }();
  EXPECT_TRUE(action.is<TerminalAction::TypeaheadKey>()) << action.name();
  t.type("\r");
  EXPECT_EQ(t.state().prompt_input.text(), "/model ");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::Model) << "the model picker is open, nothing was submitted";
}

TEST(TypeaheadKeys, ReferenceListComesFromTheDaemonAndTabInsertsThePath) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{"docs/notes.md", "src/main.cpp"}; }));
  t.type("@");
  t.settle_listing();
  t.type("no");
  t.settle_listing();  // the listing for the query "no" as well
  const auto requests = t.s.server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/files?include_ignored=false&query=&limit=2000");
  EXPECT_EQ(requests.back().target, "/files?include_ignored=false&query=no&limit=2000");
  ASSERT_FALSE(t.rows().empty());
  EXPECT_EQ(t.rows()[0], "docs/notes.md");
  t.type("\t");
  EXPECT_EQ(t.state().prompt_input.text(), "@docs/notes.md ");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::None);
}

TEST(TypeaheadKeys, BrowsingListsADirectoryAndADirectoryKeepsTheListOpen) {
  Typeahead t(files([](const std::string& target) {
    if (target.find("path=.%2Fsrc%2F") != std::string::npos) return std::vector<std::string>{"main.cpp"};
    return std::vector<std::string>{"src/", "README.md"};
  }));
  t.type("@./");
  t.settle_listing();
  EXPECT_EQ(t.s.server.requests().back().target, "/files?include_ignored=false&path=.%2F");
  EXPECT_EQ(t.rows(), (std::vector<std::string>{"src/", "README.md"})) << "named inside the browse directory";
  t.type("\t");
  EXPECT_EQ(t.state().prompt_input.text(), "@./src/");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::Reference) << "a directory goes on browsing";
  t.settle_listing();
  EXPECT_EQ(t.rows(), (std::vector<std::string>{"main.cpp"}));
  t.type("\t");
  EXPECT_EQ(t.state().prompt_input.text(), "@./src/main.cpp ");
}

TEST(TypeaheadKeys, ASecondReferenceBrowsesAfterTheFirstWasAccepted) {
  Typeahead t(files([](const std::string& target) {
    if (target.find("path=") != std::string::npos) return std::vector<std::string>{"docs/", "notes.txt"};
    return std::vector<std::string>{"notes.txt"};
  }));
  t.type("@no");
  t.settle_listing();
  t.type("\t");
  ASSERT_EQ(t.state().prompt_input.text(), "@notes.txt ");
  t.settle_listing();
  t.type("@./do");
  t.settle_listing();
  ASSERT_FALSE(t.rows().empty()) << t.state().debug_dump();
  EXPECT_EQ(t.rows()[0], "docs/");
}

TEST(TypeaheadKeys, ListingForAnOlderScopeIsDropped) {
  Typeahead t(files([](const std::string& target) {
    return std::vector<std::string>{target.find("path") != std::string::npos ? "in-dir.txt" : "top.txt"};
  }));
  t.type("@");  // a project-wide listing starts
  t.state().prompt_input.replace_with("@./");
  t.state().recompute_prompt_typeahead();  // the typeahead moved on to ./ before the answer came
  auto first = t.s.link.next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "FileCatalogLoaded");
  EXPECT_FALSE(t.s.link.handle(std::move(*first)).redraw);
  EXPECT_TRUE(t.state().parsed_catalog.empty()) << "no parse for a listing of another scope";
}

TEST(TypeaheadKeys, EscClosesTheListUntilACharacterIsTyped) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  t.type("/he");
  ASSERT_EQ(t.state().prompt_typeahead, TypeaheadKind::SlashCommand);
  t.type("\x1b");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::None);
  EXPECT_EQ(t.state().prompt_input.text(), "/he") << "Esc in the slash-name list keeps the text";
  t.type("\x1b[D\x1b[C");  // moving the cursor is no edit
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::None);
  t.type("l");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::SlashCommand);
  EXPECT_EQ(t.selected(), "/help");
}

TEST(TypeaheadKeys, ShiftTabParksTheDraftAndEscBringsItBack) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  t.state().available_facets = {"build", "plan"};
  t.type("half a thought\x1b[D\x1b[D");
  const auto cursor = t.state().prompt_input.cursor();
  t.type("\x1b[Z");  // Shift+Tab
  EXPECT_EQ(t.state().prompt_input.text(), "/facet ");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::Facet);
  t.type("\x1b");
  EXPECT_EQ(t.state().prompt_typeahead, TypeaheadKind::None);
  EXPECT_EQ(t.state().prompt_input.text(), "half a thought");
  EXPECT_EQ(t.state().prompt_input.cursor(), cursor);
  EXPECT_FALSE(t.state().parked_prompt_draft);
}

TEST(TypeaheadKeys, LongListsAreMatchedInTheBackgroundAndLateResultsAreDropped) {
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back("src/file" + std::to_string(i) + ".txt");
  Typeahead t(files([many](const std::string&) { return many; }));
  t.type("@");
  t.settle_listing();
  EXPECT_EQ(t.rows().size(), 600u) << "an empty query lists everything";

  t.type("f");  // a listing for "f" and a match, both in the background
  t.type("i");
  EXPECT_EQ(t.state().prompt_input.text(), "@fi") << "keys echo while matches are pending";
  // Whatever order the results come in, the list settles on the newest query's matches.
  t.settle_listing();
  ASSERT_EQ(t.state().typeahead_picker_state->query, "fi");
  ASSERT_FALSE(t.rows().empty());
  for (const auto& row : t.rows()) EXPECT_NE(row.find("fi"), std::string::npos) << row;
}

TEST(TypeaheadKeys, MatchFollowUpStartsOnlyWhileATypeaheadIsOpen) {
  Typeahead t(files([](const std::string&) { return std::vector<std::string>{}; }));
  for (int i = 0; i < 300; ++i) t.state().parsed_catalog.push_back("p" + std::to_string(i));
  t.type("@p");
  ASSERT_TRUE(t.s.link.refresh.typeahead_match_in_flight || t.state().deferred_typeahead_filter);
  t.s.link.refresh.typeahead_match_pending = std::pair<std::uint64_t, std::string>{99, "x"};
  // The typeahead closes before the running match answers: the follow-up is dropped.
  t.state().dismiss_prompt_typeahead();
  t.settle_listing();
  EXPECT_FALSE(t.s.link.refresh.typeahead_match_in_flight);
  EXPECT_FALSE(t.s.link.refresh.typeahead_match_pending);
}

}  // namespace
}  // namespace ow::cli::tui
