#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"

#include <gtest/gtest.h>

#include <set>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tool_registry/registry.hpp"
#include "daemon/tools/file_write.hpp"
#include "daemon/tools/glob.hpp"
#include "daemon/tools/scratch/scratch_tools.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tool_registry {
namespace {

using core::StateDelta;

core::Message assistant_calling(std::string_view tool) {
  core::Message::Assistant assistant;
  assistant.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{"call-1", std::string(tool), {}, {}}});
  return core::Message{assistant};
}

std::vector<std::string> names(const core::ToolMap& registry) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : registry) out.push_back(name);
  return out;
}

StateDelta locked(std::string_view format) {
  return StateDelta{StateDelta::SessionEditFormatLocked{std::string(format), core::LockSource::model_switch}};
}
StateDelta retained(std::vector<std::string> formats) {
  return StateDelta{StateDelta::SessionEditFormatRetained{std::move(formats)}};
}

TEST(EditFormatPlan, ComputeAndDeltas) {
  const std::vector<core::Message> used_sr{assistant_calling("glob"), assistant_calling("file_edit_search_replace")};
  const std::vector<core::Message> read_only{assistant_calling("file_read"), core::Message{core::Message::User{}}};
  EXPECT_EQ(compute_edit_format_change(used_sr, "patch", "patch"), std::nullopt);

  struct Case {
    const char* label;
    std::vector<core::Message> history;
    std::string old_format, new_format;
    std::vector<std::string> current;
    bool retain_old;
    std::vector<StateDelta> deltas;
  };
  const Case cases[] = {
      {"unused old format, nothing retained", read_only, "search_replace", "hashline", {}, false, {locked("hashline")}},
      {"used old format", used_sr, "search_replace", "hashline", {}, true,
       {locked("hashline"), retained({"search_replace"})}},
      {"used, added to the set sorted", used_sr, "search_replace", "patch", {"hashline"}, true,
       {locked("patch"), retained({"hashline", "search_replace"})}},
      {"back to a retained format drops it", read_only, "hashline", "search_replace", {"search_replace"}, false,
       {locked("search_replace"), retained({})}},
      {"unused old format that was retained", read_only, "patch", "hashline", {"patch"}, false,
       {locked("hashline"), retained({})}},
      {"unchanged set writes no retained delta", read_only, "patch", "hashline", {"search_replace"}, false,
       {locked("hashline")}},
      {"a format without tools never counts as used", used_sr, "plain", "patch", {}, false, {locked("patch")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto plan = compute_edit_format_change(c.history, c.old_format, c.new_format);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->retain_old, c.retain_old);
    EXPECT_EQ(plan->new_primary(), c.new_format);
    EXPECT_EQ(plan->deltas(c.current), c.deltas);
  }
}

class EditFormatSwap : public ::testing::Test {
 protected:
  EditFormatSwap() {
    scratch = *protections::ScratchSpace::initialize(tree.path("sessions"), *core::SessionId::parse("0k3a9z-amber"), true)
                   .value();
    core::ToolMap tools;
    tools.emplace("glob", tools::make_glob_tool());
    tools.emplace("file_write", std::make_shared<tools::FileWriteTool>());
    insert_edit_format_tools(tools, "search_replace");
    select_read_tool(tools, "search_replace", {});
    tools::scratch::reconcile_scratch_tools_for_format(tools, scratch, "search_replace", {});
    registry.store(std::move(tools));
    session.with([](core::DurableSessionState& s) { s.edit_format = "search_replace"; });
  }

  std::expected<std::optional<EditFormatChangePlan>, std::string> change(std::string_view from, std::string_view to,
                                                                         std::vector<core::Message> history = {},
                                                                         bool write_fails = false) {
    EditFormatChangeInputs inputs{&session, &registry, scratch, {}, std::nullopt};
    PersistDeltas persist = [this, write_fails](std::vector<StateDelta> deltas)
        -> rt::Task<std::expected<void, std::string>> {
      if (write_fails) co_return std::unexpected(std::string("disk full"));
      written.insert(written.end(), deltas.begin(), deltas.end());
      co_return std::expected<void, std::string>();
    };
    return runtime.block_on(
        edit_format_change(std::move(inputs), std::move(history), std::string(from), std::string(to), persist));
  }

  project_fs::TestTree tree;
  rt::TestRuntime runtime;
  std::shared_ptr<protections::ScratchSpace> scratch;
  rt::Locked<core::DurableSessionState> session;
  rt::Snapshot<core::ToolMap> registry{core::ToolMap{}};
  std::vector<StateDelta> written;
};

TEST_F(EditFormatSwap, SwitchingAcrossTheThreeFormatsSwapsTheGroupAndTheScratchTrio) {
  struct Step {
    const char* from;
    const char* to;
    std::vector<std::string> listing;
  };
  const Step steps[] = {
      {"search_replace", "hashline",
       {"file_edit_hashline", "file_read_hashline", "file_write", "glob", "scratch_file_edit_hashline",
        "scratch_file_read_hashline", "scratch_file_write"}},
      {"hashline", "patch",
       {"file_read", "file_write", "glob", "patch_edit", "scratch_file_read", "scratch_file_write", "scratch_patch_edit"}},
      {"patch", "search_replace",
       {"file_edit_search_replace", "file_read", "file_write", "glob", "scratch_file_edit_search_replace",
        "scratch_file_read", "scratch_file_write"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.to);
    const auto before = registry.load();
    ASSERT_TRUE(change(step.from, step.to));
    EXPECT_EQ(names(*registry.load()), step.listing);
    EXPECT_EQ(names(*before).size(), 7u);   // a batch holding the old map keeps it whole
    EXPECT_EQ(session.get().edit_format, step.to);
    EXPECT_EQ(session.get().edit_format_source, core::LockSource::model_switch);
  }
  EXPECT_EQ(written, (std::vector<StateDelta>{locked("hashline"), locked("patch"), locked("search_replace")}));
  EXPECT_EQ(change("search_replace", "search_replace").value(), std::nullopt);
  EXPECT_EQ(written.size(), 3u);
}

TEST_F(EditFormatSwap, AHistoryCallingTheOldToolsKeepsThemRetained) {
  ASSERT_TRUE(change("search_replace", "hashline", {assistant_calling("file_edit_search_replace")}));
  EXPECT_EQ(names(*registry.load()),
            (std::vector<std::string>{"file_edit_hashline", "file_edit_search_replace", "file_read_hashline",
                                      "file_write", "glob", "scratch_file_edit_hashline", "scratch_file_read_hashline",
                                      "scratch_file_write"}));
  EXPECT_EQ(session.get().retained_edit_formats, (std::set<std::string>{"search_replace"}));
  EXPECT_EQ(written, (std::vector<StateDelta>{locked("hashline"), retained({"search_replace"})}));

  // Back to the retained format: it leaves the set and the hashline group goes.
  written.clear();
  ASSERT_TRUE(change("hashline", "search_replace"));
  EXPECT_TRUE(session.get().retained_edit_formats.empty());
  EXPECT_EQ(written, (std::vector<StateDelta>{locked("search_replace"), retained({})}));
  EXPECT_EQ(names(*registry.load()),
            (std::vector<std::string>{"file_edit_search_replace", "file_read", "file_write", "glob",
                                      "scratch_file_edit_search_replace", "scratch_file_read", "scratch_file_write"}));
}

TEST_F(EditFormatSwap, AFailedDeltaWriteLeavesTheRegistryAndStateAsTheyWere) {
  const auto before = registry.load();
  const auto result = change("search_replace", "patch", {}, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk full");
  EXPECT_EQ(registry.load(), before);
  EXPECT_EQ(session.get().edit_format, "search_replace");
  EXPECT_TRUE(written.empty());
}

TEST_F(EditFormatSwap, ToolSearchIsRebuiltOverTheNewSetAndNeedsItsServices) {
  core::ToolMap with_search = *registry.load();
  with_search.emplace("tool_search", std::make_shared<core::ToolSearchTool>(core::MainSessionSearchSource{}));
  registry.store(with_search);
  const auto before = registry.load();

  // Refused before anything is written.
  const auto refused = change("search_replace", "patch");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSwapNeedsRefresh);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(registry.load(), before);

  const auto plan = compute_edit_format_change({}, "search_replace", "patch");
  ASSERT_TRUE(commit_edit_format_change(session, registry, scratch, {}, core::MainSessionSearchSource{}, *plan));
  const auto after = registry.load();
  ASSERT_TRUE(after->contains("tool_search"));
  EXPECT_NE(after->at("tool_search"), before->at("tool_search"));
  EXPECT_TRUE(after->contains("patch_edit"));
}

TEST_F(EditFormatSwap, DisabledScratchToolsAreNotReinserted) {
  const std::vector<std::string> disabled{"scratch_file_write"};
  const auto plan = compute_edit_format_change({}, "search_replace", "hashline");
  ASSERT_TRUE(commit_edit_format_change(session, registry, scratch, disabled, std::nullopt, *plan));
  EXPECT_EQ(tools::scratch::registered_scratch_tool_names(*registry.load()),
            (std::vector<std::string>{"scratch_file_read_hashline", "scratch_file_edit_hashline"}));
}

TEST_F(EditFormatSwap, ARoutedCandidateServesItsFormatWithoutTouchingTheSessionState) {
  session.with([](core::DurableSessionState& s) { s.retained_edit_formats = {"search_replace"}; });
  const auto before = registry.load();
  EXPECT_FALSE(reconcile_routed_candidate_edit_format(session, registry, scratch, {}, core::MainSessionSearchSource{},
                                                      "search_replace", "search_replace"));
  EXPECT_TRUE(reconcile_routed_candidate_edit_format(session, registry, scratch, {}, std::nullopt, "search_replace",
                                                     "patch"));
  EXPECT_EQ(registry.load(), before) << "nothing can change without a refresh context";

  EXPECT_FALSE(reconcile_routed_candidate_edit_format(session, registry, scratch, {}, core::MainSessionSearchSource{},
                                                      "search_replace", "hashline"));
  // search_replace is retained, so its editor stays next to the hashline pair.
  EXPECT_EQ(names(*registry.load()),
            (std::vector<std::string>{"file_edit_hashline", "file_edit_search_replace", "file_read_hashline",
                                      "file_write", "glob", "scratch_file_edit_hashline", "scratch_file_read_hashline",
                                      "scratch_file_write"}));
  EXPECT_EQ(session.get().edit_format, "search_replace");
  EXPECT_EQ(session.get().retained_edit_formats, (std::set<std::string>{"search_replace"}));
}

TEST_F(EditFormatSwap, ARoutedMainSessionTurnWithholdsToolsAndGivesTheFacetTheNewScratchTools) {
  rt::Snapshot<services::FacetRegistry> facets{std::shared_ptr<const services::FacetRegistry>(
      std::make_shared<const services::InMemoryFacetRegistry>(std::vector<services::FacetDefinition>{
          {.name = "execute", .effective_tools = {"glob", "file_read"}}, {.name = "plan", .effective_tools = {"glob"}}}))};
  const auto before = registry.load();
  const auto before_facets = facets.load();

  RoutedSessionFacets missing{{}, "review", &facets};
  EXPECT_TRUE(reconcile_routed_candidate_edit_format(session, registry, scratch, {}, std::nullopt, &missing,
                                                     "search_replace", "hashline"));
  EXPECT_EQ(registry.load(), before) << "an unknown facet publishes nothing";
  EXPECT_EQ(facets.load(), before_facets);

  RoutedSessionFacets app{{"glob"}, "execute", &facets};
  EXPECT_FALSE(reconcile_routed_candidate_edit_format(session, registry, scratch, {}, std::nullopt, &app,
                                                      "search_replace", "hashline"));
  EXPECT_EQ(names(*registry.load()),
            (std::vector<std::string>{"file_edit_hashline", "file_read_hashline", "file_write",
                                      "scratch_file_edit_hashline", "scratch_file_read_hashline",
                                      "scratch_file_write"}));
  EXPECT_EQ(facets.load()->get("execute")->effective_tools,
            (std::vector<std::string>{"glob", "file_read", "scratch_file_write", "scratch_file_read_hashline",
                                      "scratch_file_edit_hashline"}));
  EXPECT_EQ(facets.load()->get("plan")->effective_tools, (std::vector<std::string>{"glob"}));
  EXPECT_EQ(session.get().edit_format, "search_replace") << "the routed format is for this turn only";
}

// A sub-agent's own set moves to its candidate's format as far as its definition reaches: the
// editor it had becomes the candidate's editor, a reader the candidate's reader, and nothing it
// was not given (or was denied) joins.
TEST_F(EditFormatSwap, ASubagentsOwnToolsAndFacetFollowItsCandidatesFormat) {
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    Names tools;   // the sub-agent's set, and its facet's names
    Names undeferred;
    Names retained, denied;
    std::string to;
    Names want_tools, want_facet, want_undeferred;
  };
  const Row rows[] = {
      {"editor and reader to patch", {"file_edit_search_replace", "file_read", "glob"}, {"file_edit_search_replace"}, {}, {},
       "patch", {"file_read", "glob", "patch_edit"}, {"file_read", "glob", "patch_edit"}, {"patch_edit"}},
      {"editor and reader to hashline", {"file_edit_search_replace", "file_read", "glob"}, {}, {}, {}, "hashline",
       {"file_edit_hashline", "file_read_hashline", "glob"}, {"glob", "file_edit_hashline", "file_read_hashline"}, {}},
      {"a reader gains no editor", {"file_read", "glob"}, {}, {}, {}, "hashline", {"file_read_hashline", "glob"},
       {"glob", "file_read_hashline"}, {}},
      {"a denied editor never joins", {"file_edit_search_replace", "file_read"}, {}, {}, {"patch_edit"}, "patch",
       {"file_read"}, {"file_read"}, {}},
      {"a retained format stays beside", {"file_edit_search_replace", "file_read"}, {}, {"search_replace"}, {}, "patch",
       {"file_edit_search_replace", "file_read", "patch_edit"}, {"file_edit_search_replace", "file_read", "patch_edit"},
       {}},
      {"scratch tools of the kinds given", {"file_read", "scratch_file_edit_search_replace", "scratch_file_read"}, {}, {},
       {}, "hashline", {"file_read_hashline", "scratch_file_edit_hashline", "scratch_file_read_hashline"},
       {"file_read_hashline"}, {}},
  };
  const core::ToolMap full = *registry.load();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    core::ToolMap own;
    for (const std::string& name : row.tools) own.emplace(name, full.at(name));
    Names facet;
    for (const std::string& name : row.tools)
      if (!name.starts_with("scratch_")) facet.push_back(name);
    SubagentEditFormatSwap swap =
        swap_subagent_edit_format(own, facet, row.undeferred, row.retained, row.denied, scratch, "search_replace", row.to);
    EXPECT_EQ(names(swap.tools), row.want_tools);
    EXPECT_EQ(swap.facet_tools, row.want_facet);
    EXPECT_EQ(swap.undeferred, row.want_undeferred);
  }
  EXPECT_EQ(session.get().edit_format, "search_replace") << "the session's lock is not the sub-agent's to move";
}

}  // namespace
}  // namespace ow::daemon::tool_registry
