// The typeahead's background results: a listing of another scope is dropped but its follow-up
// still starts, a parse of an older listing or the facet list of an earlier fetch is dropped,
// and the match latch keeps only the newest request.
#include <gtest/gtest.h>

#include "cli/tui/link/testing/link_testing.hpp"

namespace ow::cli::tui {
namespace {

using httpc::testing::FakeServer;
using testing::json_answer;
using testing::Link;

std::string listing(std::vector<std::string> files) {
  core::FileCatalogResponse body;
  body.files = std::move(files);
  return rl::to_json(body);
}

TEST(TypeaheadRefresh, ListingOfAnotherScopeIsDroppedAndItsFollowUpStarts) {
  FakeServer server([](const httpc::testing::Recorded&) { return json_answer(200, listing({"x.txt"})); });
  Link link(server.url(""));
  link.state.reference_catalog_scope = "./src/";
  maybe_spawn_file_catalog_refresh(link.tasks(), link.refresh, false, std::nullopt, std::nullopt);
  maybe_spawn_file_catalog_refresh(link.tasks(), link.refresh, true, std::string("./src/"), std::nullopt);
  EXPECT_EQ(link.refresh.file_catalog_generation, 1u) << "the second request waits";
  EXPECT_FALSE(link.handle_next("FileCatalogLoaded").redraw);
  EXPECT_TRUE(link.refresh.file_catalog_in_flight) << "the follow-up started";
  EXPECT_EQ(link.refresh.file_catalog_generation, 2u);
  link.handle_next("FileCatalogLoaded");
  link.handle_next("CatalogParsed");
  EXPECT_EQ(link.state.parsed_catalog, (std::vector<std::string>{"x.txt"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/files?include_ignored=false&query=&limit=2000");
  EXPECT_EQ(requests[1].target, "/files?include_ignored=true&path=.%2Fsrc%2F");
}

// Whatever the daemon lists, the picker offers no version-control internals and no path out
// of the project; hidden names only while ignored files are shown.
TEST(TypeaheadRefresh, ParsedCatalogHoldsOnlyTheFilesThePickerMayOffer) {
  const std::vector<std::string> files = {"src/a.rs", ".github/ci.yml", ".git/config", "../up", "/etc/passwd"};
  FakeServer server([&](const httpc::testing::Recorded&) { return json_answer(200, listing(files)); });
  for (const bool shown : {false, true}) {
    Link link(server.url(""));
    link.state.show_ignored_files_in_picker = shown;
    maybe_spawn_file_catalog_refresh(link.tasks(), link.refresh, shown, std::nullopt, std::nullopt);
    link.handle_next("FileCatalogLoaded");
    link.handle_next("CatalogParsed");
    const std::vector<std::string> want =
        shown ? std::vector<std::string>{"src/a.rs", ".github/ci.yml"} : std::vector<std::string>{"src/a.rs"};
    EXPECT_EQ(link.state.parsed_catalog, want) << (shown ? "shown" : "hidden");
  }
}

// The facet picker's list: fetches answer in any order, and only the latest one started (after
// every catalog change seen) replaces the list.
TEST(TypeaheadRefresh, AFacetListOfAnEarlierFetchIsDropped) {
  Link link(testing::dead_url());
  link.state.available_facets = {"execute"};
  link.state.facet_catalog_fetches = 2;
  EXPECT_FALSE(link.handle(TuiExternalEvent::FacetCatalogLoaded{{"execute", "old"}, 1}).redraw);
  EXPECT_EQ(link.state.available_facets, (std::vector<std::string>{"execute"}));
  EXPECT_TRUE(link.handle(TuiExternalEvent::FacetCatalogLoaded{{"execute", "notes:tidy"}, 2}).redraw);
  EXPECT_EQ(link.state.available_facets, (std::vector<std::string>{"execute", "notes:tidy"}));
}

TEST(TypeaheadRefresh, ParseOfAnOlderListingIsDropped) {
  Link link(testing::dead_url());
  link.refresh.file_catalog_generation = 5;
  EXPECT_FALSE(link.handle(TuiExternalEvent::CatalogParsed{{"old.txt"}, std::nullopt, false, 4}).redraw);
  EXPECT_TRUE(link.state.parsed_catalog.empty());
  EXPECT_TRUE(link.handle(TuiExternalEvent::CatalogParsed{{"new.txt"}, std::nullopt, true, 5}).redraw);
  EXPECT_EQ(link.state.parsed_catalog, (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(link.state.catalog_flag) << "the listing was truncated";
}

TEST(TypeaheadRefresh, FailedListingKeepsTheCatalog) {
  Link link(testing::dead_url());
  link.state.parsed_catalog = {"kept.txt"};
  maybe_spawn_file_catalog_refresh(link.tasks(), link.refresh, false, std::nullopt, std::string("k"));
  EXPECT_FALSE(link.handle_next("FileCatalogLoaded").redraw);
  EXPECT_FALSE(link.refresh.file_catalog_in_flight);
  EXPECT_EQ(link.state.parsed_catalog, (std::vector<std::string>{"kept.txt"}));
}

TEST(TypeaheadRefresh, MatchDuringAMatchServesOnlyTheNewestQuery) {
  Link link(testing::dead_url());
  for (int i = 0; i < 300; ++i) link.state.parsed_catalog.push_back("item" + std::to_string(i));
  link.state.prompt_input.replace_with("@item1");
  link.state.recompute_prompt_typeahead();
  ASSERT_TRUE(link.state.deferred_typeahead_filter);
  const std::uint64_t generation = link.state.typeahead_picker_state->generation;
  const auto candidates = typeahead_match_candidates(link.state);
  maybe_spawn_typeahead_match(link.runtime(), link.sender(), link.refresh, generation - 2, "it", candidates);
  maybe_spawn_typeahead_match(link.runtime(), link.sender(), link.refresh, generation - 1, "ite", candidates);
  maybe_spawn_typeahead_match(link.runtime(), link.sender(), link.refresh, generation, "item1", candidates);
  ASSERT_TRUE(link.refresh.typeahead_match_pending);
  EXPECT_EQ(link.refresh.typeahead_match_pending->second, "item1");
  EXPECT_FALSE(link.handle_next("TypeaheadMatched").redraw) << "an older generation";
  EXPECT_TRUE(link.refresh.typeahead_match_in_flight) << "the newest request started";
  EXPECT_TRUE(link.handle_next("TypeaheadMatched").redraw);
  EXPECT_FALSE(link.refresh.typeahead_match_in_flight);
  const auto& open = *link.state.typeahead_picker_state;
  ASSERT_FALSE(open.palette.matches().empty());
  // "item1" itself ranks first; every row holds the query as a subsequence.
  EXPECT_EQ(open.candidates()[open.palette.matches()[0].item_index].primary_text(), "item1");
  EXPECT_TRUE(link.channel_empty());
}

}  // namespace
}  // namespace ow::cli::tui
