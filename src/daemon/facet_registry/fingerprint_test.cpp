// The registry's canonical fingerprint: its exact form for one facet, and which edits of a
// facet file change it and which leave it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config/effective_config.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/skill_registry.hpp"

namespace ow::daemon::facet_registry {
namespace {

namespace fs = std::filesystem;

std::string review_file(std::string_view settings, std::string_view body = "You review code.\n") {
  return "---\nname: review\ndescription: Reviews\nostrawind:\n" + std::string(settings) + "---\n" + std::string(body);
}

const std::string kSettings =
    "  model: m1\n  fallback_models: [m2, m3]\n  tools: [grep, file_read]\n  tools_deny: [bash, web_fetch]\n"
    "  undeferred_tools: [grep, file_read]\n  skills_allow: [b, a]\n  skills_deny: [d, c]\n"
    "  facet_transitions:\n    plan: {allowed: true, condition: when done}\n    execute: {allowed: false}\n";

class Fingerprint : public ::testing::Test {
 protected:
  // The shipped facets and the project's files, plus the extra directory when it is given.
  FacetRegistry load(const std::vector<fs::path>& extra = {}) const {
    auto loaded = FacetRegistry::discover_and_load_with_metadata(tree_.path("project"), tree_.path("project/.ostrawind/facets"),
                                                                 std::nullopt, extra, {}, skills_, true);
    if (!loaded) throw std::runtime_error(loaded.error().display());
    return std::move(loaded->registry);
  }
  std::string fingerprint_with(const std::string& text) const {
    tree_.write("project/.ostrawind/facets/review.md", text);
    return load().canonical_fingerprint();
  }

  project_fs::TestTree tree_;
  services::InMemorySkillRegistry skills_;
};

TEST_F(Fingerprint, OneFacetInItsExactForm) {
  FacetDefinition d;
  d.name = "review";
  d.model = "m1";
  d.color_dark = color::FacetColor{1, 2, 255};
  d.fallback_models = {"m2", "m1"};
  d.tools = {"grep", "bash"};
  d.effective_tools = {"ignored"};
  d.facet_transitions = {{"plan", {true, "when \"done\""}}, {"execute", {false, std::nullopt}}};
  d.skills_access_closed = true;
  d.prompt = "Body\n";
  d.origin.v = services::DefinitionOrigin::Filesystem{services::FilesystemOrigin{"/p/review.md", "/p"}};
  EXPECT_EQ(FacetRegistry().canonical_fingerprint(), "[]");
  EXPECT_EQ(FacetRegistry().with_facet(d).canonical_fingerprint(),
            R"([{"name":"review","description":null,"model":"m1","autonomous_hint":null,"compaction_hint":null,)"
            R"("color_light":null,"color_dark":{"r":1,"g":2,"b":255},"fallback_models":["m2","m1"],)"
            R"("tools":["bash","grep"],"tools_deny":[],"undeferred_tools":[],"facet_transitions":[)"
            R"({"name":"execute","allowed":false,"condition":null},{"name":"plan","allowed":true,"condition":"when \"done\""}],)"
            R"("skills_allow":[],"skills_deny":[],"skills_access_closed":true,"compiled_body":"Body\n",)"
            R"("origin":{"kind":"filesystem","file_path":"/p/review.md","base_dir":"/p"}}])");
}

TEST_F(Fingerprint, TheSameFilesGiveTheSameTextWhateverTheOrderTheyAreHeldIn) {
  tree_.write("project/.ostrawind/facets/review.md", review_file(kSettings));
  const FacetRegistry loaded = load();
  // The same definitions inserted in the other order, each with its transitions reversed.
  FacetRegistry reversed;
  std::vector<std::string_view> names = loaded.list();
  std::ranges::reverse(names);
  for (const std::string_view name : names) {
    FacetDefinition d = *loaded.find(name);
    std::vector<std::pair<std::string, services::FacetTransition>> rules(d.facet_transitions.begin(),
                                                                          d.facet_transitions.end());
    std::ranges::reverse(rules);
    d.facet_transitions.clear();
    for (auto& rule : rules) d.facet_transitions.insert(std::move(rule));
    reversed = std::move(reversed).with_facet(std::move(d));
  }
  EXPECT_EQ(reversed.canonical_fingerprint(), loaded.canonical_fingerprint());
  EXPECT_EQ(load().canonical_fingerprint(), loaded.canonical_fingerprint());

  // Published tool names change the resolved tools only.
  FacetRegistry published = loaded;
  published.set_mcp_tool_names({"mcp__github__search"}, config::EffectiveConfig{});
  EXPECT_EQ(published.canonical_fingerprint(), loaded.canonical_fingerprint());
}

TEST_F(Fingerprint, WhichEditsOfAFileChangeIt) {
  const std::string baseline = fingerprint_with(review_file(kSettings));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = review_file(kSettings);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    std::string what;
    std::string text;
    bool changes;
  };
  const std::vector<Row> rows = {
      {"the tools reordered", replaced("[grep, file_read]\n  tools_deny", "[file_read, grep]\n  tools_deny"), false},
      {"the denied tools reordered", replaced("[bash, web_fetch]", "[web_fetch, bash]"), false},
      {"the undeferred tools reordered", replaced("undeferred_tools: [grep, file_read]", "undeferred_tools: [file_read, grep]"),
       false},
      {"the skills reordered", replaced("[b, a]\n  skills_deny: [d, c]", "[a, b]\n  skills_deny: [c, d]"), false},
      {"the transitions reordered",
       replaced("    plan: {allowed: true, condition: when done}\n    execute: {allowed: false}\n",
                "    execute: {allowed: false}\n    plan: {allowed: true, condition: when done}\n"),
       false},
      {"the fallback models reordered", replaced("[m2, m3]", "[m3, m2]"), true},
      {"the body edited", review_file(kSettings, "You review code!\n"), true},
      {"a condition edited", replaced("when done", "when finished"), true},
      {"the description edited", replaced("Reviews", "Reviews code"), true},
  };
  for (const Row& row : rows) EXPECT_EQ(fingerprint_with(row.text) != baseline, row.changes) << row.what;

  // Moved to another directory: its origin changes, nothing else.
  fs::remove(tree_.path("project/.ostrawind/facets/review.md"));
  tree_.write("extra/review.md", review_file(kSettings));
  EXPECT_NE(load({tree_.path("extra")}).canonical_fingerprint(), baseline);
}

}  // namespace
}  // namespace ow::daemon::facet_registry
