#include "core/tool/tool_search.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/state/state_delta.hpp"
#include "rt/runtime.hpp"

namespace ow::core {
namespace {

class FakeTool final : public Tool {
 public:
  FakeTool(std::string name, std::string description, std::string schema = R"({"type":"object"})")
      : definition_{std::move(name), std::move(description), boost::json::parse(schema), {}, {}} {}
  rt::Task<ToolDefinition> definition() const override { co_return definition_; }
  rt::Task<ToolOutput> execute(boost::json::value, const ToolContext&) const override {
    co_return ToolOutput::success("ran");
  }

 private:
  ToolDefinition definition_;
};

class Facets final : public FacetRegistry {
 public:
  std::optional<FacetToolLists> get(std::string_view facet) const override {
    if (facet != "execute") return std::nullopt;
    return FacetToolLists{{"grep", "glob", "web_fetch", "tool_search", "lsp"}, {"scratch_file_write"}};
  }
};

class Deny final : public PermissionEvaluator {
 public:
  bool name_is_denied(std::string_view name) const override { return name == "lsp"; }
};

struct Fixture {
  Fixture() {
    add("grep", "Search file contents by regular expression. Returns matches.",
        R"({"type":"object","properties":{"pattern":{},"path":{}}})");
    add("glob", "Find files by name pattern.\nHonors ignore files.");
    add("web_fetch", "Fetch a web page");
    add("lsp", "Code navigation.");
    add("scratch_file_read", "Read a scratch document.");
    add("scratch_file_write", "Write a scratch document.");
    source.facets = [] { return std::make_shared<Facets>(); };
    source.revealed = [this] { return revealed; };
    source.config = [] { return ToolExposureConfig{{ToolLoading::NativeDeferred}, 0, {}}; };
    source.active_facet = [this] { return facet; };
    source.permissions = [] { return std::make_shared<Deny>(); };
  }
  void add(std::string name, std::string description, std::string schema = R"({"type":"object"})") {
    source.registry[name] = std::make_shared<FakeTool>(name, description, schema);
  }
  ToolOutput search(boost::json::value input, std::string prefix = "") {
    ToolSearchTool tool(source);
    ToolContext context("/tmp", {}, nullptr, "s", "a");
    context.tool_name_prefix = std::move(prefix);
    return runtime.block_on(tool.execute(std::move(input), context));
  }
  MainSessionSearchSource source;
  RevealedNames revealed;
  std::string facet = "execute";
  rt::TestRuntime runtime;
};

std::string text_of(const ToolOutput& o) { return std::get<ToolResultContent::kText>(o.content.value); }
std::vector<std::string> revealed_by(const ToolOutput& o) {
  if (o.deltas.empty()) return {};
  return std::get<StateDelta::ToolReveal>(o.deltas.at(0).v).names;
}

TEST(ToolSearch, ExactNameRevealsOnlyThatTool) {
  Fixture f;
  auto out = f.search(boost::json::parse(R"({"query":"  glob ","max_results":1})"), "wrap_");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(text_of(out), "- wrap_glob: Find files by name pattern");
  EXPECT_EQ(revealed_by(out), std::vector<std::string>{"glob"});
  ASSERT_EQ(out.deltas.size(), 1u);
  EXPECT_EQ(rl::to_json(out.deltas[0]), R"({"type":"tool_reveal","names":["glob"],"source":{"type":"tool_search"}})");
}

TEST(ToolSearch, RankingAndLimits) {
  Fixture f;
  // Candidates: grep, glob, web_fetch, scratch_file_read (lsp denied, tool_search always present,
  // scratch_file_write denied by the facet).
  auto all = f.search(boost::json::parse(R"({"query":"pattern"})"));
  EXPECT_EQ(revealed_by(all).size(), 4u);
  EXPECT_EQ(revealed_by(all).front(), "grep");   // the property name lowers its score
  auto one = f.search(boost::json::parse(R"({"query":"files","max_results":0})"));
  EXPECT_EQ(revealed_by(one).size(), 1u);
  // A blank query scores every candidate 3: the first by name win.
  auto blank = f.search(boost::json::parse(R"({"query":"   ","max_results":2})"));
  EXPECT_EQ(revealed_by(blank), (std::vector<std::string>{"glob", "grep"}));
  EXPECT_EQ(text_of(blank), "- glob: Find files by name pattern\n- grep: Search file contents by regular expression");
  // Another letter case goes through ranking, with a name distance of 0.
  auto cased = f.search(boost::json::parse(R"({"query":"GREP","max_results":10})"));
  EXPECT_EQ(revealed_by(cased).front(), "grep");
  EXPECT_EQ(revealed_by(cased).size(), 4u);
}

TEST(ToolSearch, ExcludedAndRevealedAreNoCandidates) {
  Fixture f;
  f.revealed = {"grep", "glob", "web_fetch"};
  auto out = f.search(boost::json::parse(R"({"query":"grep"})"));
  EXPECT_EQ(revealed_by(out), std::vector<std::string>{"scratch_file_read"});
  f.revealed.insert("scratch_file_read");
  auto none = f.search(boost::json::parse(R"({"query":"grep"})"));
  EXPECT_EQ(text_of(none), "No matching tools found.");
  EXPECT_TRUE(none.deltas.empty());
  f.revealed.clear();
  f.facet = "missing";
  EXPECT_EQ(text_of(f.search(boost::json::parse(R"({"query":"grep"})"))), "No matching tools found.");
}

TEST(ToolSearch, InvalidInput) {
  Fixture f;
  auto out = f.search(boost::json::parse(R"({"max_results":3})"));
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(text_of(out).starts_with(
      "tool_search invalid input: input does not match the tool schema: missing field `query`\n\nRecovery guidance:"))
      << text_of(out);
  EXPECT_TRUE(out.deltas.empty());
  auto typed = f.search(boost::json::parse(R"({"query":3})"));
  EXPECT_NE(text_of(typed).find("expected a string"), std::string::npos) << text_of(typed);
}

TEST(ToolSearch, SubagentForm) {
  Fixture f;
  SubagentSearchSource source{{"glob", "grep"}, {"grep"}, f.source.registry, [] { return RevealedNames{}; }, {}};
  ToolSearchTool tool(source);
  ToolContext context("/tmp", {}, nullptr, "s", "a");
  auto out = f.runtime.block_on(tool.execute(boost::json::parse(R"({"query":"x"})"), context));
  EXPECT_EQ(revealed_by(out), std::vector<std::string>{"glob"});
  EXPECT_TRUE(tool.is_read_only());
  auto definition = f.runtime.block_on(tool.definition());
  EXPECT_EQ(rl::to_json(definition.input_schema),
            R"({"type":"object","properties":{"query":{"type":"string"},"max_results":{"type":"integer","minimum":1,)"
            R"("maximum":10,"default":5}},"required":["query"]})");
  ASSERT_EQ(definition.examples.size(), 1u);
  EXPECT_FALSE(definition.strict);
}

TEST(ToolSearch, ScoreAndSummary) {
  ToolDefinition d{"file_read", "Read a file. More text.", boost::json::parse(R"({"properties":{"path":{}}})"), {}, {}};
  // No property matches, every query token in the description, no name distance.
  EXPECT_DOUBLE_EQ(tool_search_score("file_read", d), 1.0);
  // A query word naming an input property lowers the score by exactly its share (here all of 1).
  ToolDefinition bare = d;
  bare.input_schema = boost::json::object{};
  EXPECT_DOUBLE_EQ(tool_search_score("path", bare) - tool_search_score("path", d), 1.0);
  EXPECT_DOUBLE_EQ(tool_search_score("", d), 3.0);
  EXPECT_EQ(tool_search_summary("  Read a file. More."), "Read a file");
  EXPECT_EQ(tool_search_summary("No terminator"), "No terminator");
  EXPECT_EQ(tool_search_summary(".starts with a dot"), "");
}

}  // namespace
}  // namespace ow::core
