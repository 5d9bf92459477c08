#include "daemon/templating/composer.hpp"

#include <gtest/gtest.h>

#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::templating {
namespace {

using project_fs::TestTree;

std::string outcome(const std::expected<std::string, TemplateError>& r) { return r ? *r : "error: " + r.error().display(); }

TemplateContext context(std::string prefix = "") {
  TemplateModelContext model;
  model.model_name = "m";
  model.tool_name_prefix = std::move(prefix);
  TemplateLists lists;
  lists.available_tools = {"file_read", "subagent"};
  lists.available_subagents = {{"researcher", "Finds things"}, {"reviewer", "Reviews plans"}};
  return TemplateContext::facet(model, "execute", std::nullopt, "/nonexistent", std::move(lists), nullptr);
}

TEST(Transclusion, VirtualTreeCyclesAndDepth) {
  services::InMemoryVirtualTree tree;
  tree.add("ostrawind://self.md", "[{{ transclude('ostrawind://self.md') }}]");
  for (int i = 1; i <= 9; ++i) {
    tree.add("ostrawind://n" + std::to_string(i) + ".md",
             std::to_string(i) + (i < 9 ? "{{ transclude('ostrawind://n" + std::to_string(i + 1) + ".md') }}" : ""));
  }
  tree.add("ostrawind://eight.md", "8");
  tree.add("ostrawind://relative.md", "{{ transclude('local.md') }}");
  struct Row {
    std::string source;
    std::string expected;
  };
  const Row rows[] = {
      {"x\n{{ transclude('ostrawind://self.md') }}",
       "error: template render error at line 2: template render error at line 1: transclude cycle detected: "
       "ostrawind://self.md -> ostrawind://self.md"},
      {"{{ transclude('ostrawind://missing.md') }}",
       "error: template render error at line 1: unknown transclude source 'ostrawind://missing.md'"},
      {"{{ transclude('ostrawind://relative.md') }}",
       "error: template render error at line 1: template render error at line 1: unsupported transclude source 'local.md'"},
      {"{{ transclude('plugin+ostrawind://p/skills/x.md') }}",
       "error: template render error at line 1: unsupported transclude source 'plugin+ostrawind://p/skills/x.md'"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(render_system_prompt_template_with_origin(row.source, context(), std::nullopt, tree)), row.expected)
        << row.source;
  }
  // n1 .. n8 nest eight deep under the root; the ninth fails and names its target.
  auto nine = render_system_prompt_template_with_origin("{{ transclude('ostrawind://n1.md') }}", context(), std::nullopt, tree);
  ASSERT_FALSE(nine);
  EXPECT_NE(nine.error().display().find("transclude depth exceeded while expanding 'ostrawind://n9.md'"), std::string::npos);
  tree.add("ostrawind://n8.md", "8");
  EXPECT_EQ(outcome(render_system_prompt_template_with_origin("{{ transclude('ostrawind://n1.md') }}", context(),
                                                              std::nullopt, tree)),
            "12345678");
}

TEST(Transclusion, RelativeFilesAndPluginResources) {
  TestTree files;
  files.write("defs/facet.md", "unused");
  files.write("defs/parts/good.md", "---\nname: good\n---\nGood {{ model_name }}{{ transclude('deeper/d.md') }}");
  files.write("defs/parts/deeper/d.md", "+D");
  files.write("defs/parts/bad_yaml.md", "---\n[oops\n---\nbody {{ model_name }}");
  files.mkdir("defs/parts/dir");
  files.write("outside.md", "secret");
  files.symlink("defs/parts/escape.md", files.path("outside.md"));
  const auto origin = FilesystemOrigin::make(files.path("defs/facet.md"));
  services::InMemoryVirtualTree tree;
  struct Row {
    std::string source;
    std::string expected;
  };
  const Row rows[] = {
      {"{{ transclude('parts/good.md') }}", "Good m+D"},
      {"{{ transclude('parts/bad_yaml.md') }}", "---\n[oops\n---\nbody m"},
      {"{{ transclude('parts/dir') }}", "error: template render error at line 1: transclude target 'parts/dir' is a directory"},
      {"{{ transclude('parts/escape.md') }}",
       "error: template render error at line 1: transclude file 'parts/escape.md' could not be read: path traversal "
       "outside project root"},
      {"{{ transclude('../outside.md') }}",
       "error: template render error at line 1: transclude file '../outside.md' could not be read: path traversal "
       "outside project root"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(render_system_prompt_template_with_origin(row.source, context(), origin, tree)), row.expected)
        << row.source;
  }

  services::InMemoryPluginResourceCatalog plugins;
  plugins.add_plugin("acme", "d1");
  plugins.add_file("acme", "facets/main.md", "Main {{ transclude('parts/p.md') }}");
  plugins.add_file("acme", "facets/parts/p.md", "P{{ transclude('../main.md') }}");
  plugins.add_file("acme", "facets/solo.md", "Solo {{ transclude('sub/s.md') }}");
  plugins.add_file("acme", "facets/sub/s.md", "S");
  services::PluginOrigin plugin_origin{"acme", "d1", "facets/root.md"};
  EXPECT_EQ(outcome(render_system_prompt_template_with_plugin_resources("{{ transclude('parts/p.md') }}", context(),
                                                                        plugin_origin, plugins, tree)),
            "error: template render error at line 1: template render error at line 1: template render error at line 1: "
            "transclude cycle detected: plugin+acme://facets/parts/p.md -> "
            "plugin+acme://facets/main.md -> plugin+acme://facets/parts/p.md");
  EXPECT_EQ(outcome(render_system_prompt_template_with_plugin_resources(
                "{{ transclude('plugin+acme://facets/solo.md') }}", context(), ShippedOrigin{}, plugins, tree)),
            "Solo S");
  SystemPromptInput input{context(), {}, "{{ transclude('parts/p.md') }}", TemplateOrigin{plugin_origin}, nullptr, false};
  EXPECT_EQ(outcome(SystemPromptComposer(tree).compose(input)),
            "error: template render error at line 1: unsupported transclude source 'parts/p.md'");
}

TEST(SystemPromptComposer, SectionsAndSeparators) {
  services::InMemoryVirtualTree tree;
  core::ToolExposurePlan two_deferred;
  two_deferred.deferred_catalog = {{"web_fetch", "Fetch a page."}, {"lsp", "Code navigation."}};
  core::ToolExposurePlan native = two_deferred;
  native.provider_capability_mode = core::ToolLoading::NativeDeferred;
  struct Row {
    std::optional<std::string> text;
    core::ToolExposurePlan plan;
    bool downgraded;
    std::string expected;
  };
  const std::string deferred =
      "## Deferred Tools\n\n- web_fetch: Fetch a page.\n- lsp: Code navigation.\n\nThese tools are available via "
      "`tool_search` \u2014 query them by capability to reveal their full schema.";
  const Row rows[] = {
      {std::nullopt, {}, false, ""},
      {std::nullopt, two_deferred, false, deferred},
      {"{% if false %}x{% endif %}", {}, false, ""},
      {"\n\nPrompt body", {}, false, "Prompt body"},
      {"Body", two_deferred, false, "Body\n\n" + deferred},
      {std::nullopt, {}, true,
       "Note: this provider does not support native deferred tool loading; all facet-allowed tools are exposed eagerly."},
      {std::nullopt, native, true, deferred},
  };
  for (const Row& row : rows) {
    SystemPromptInput input{context(), row.plan, row.text, std::nullopt, nullptr, row.downgraded};
    EXPECT_EQ(outcome(SystemPromptComposer(tree).compose(input)), row.expected);
  }
  EXPECT_EQ(std::string(kDeferredLoadingDowngradeNote).size(), 113u);
}

// A facet template shaped like the shipped execute body: a transcluded preamble and a
// namespace loop over the sub-agents; tool names carry the provider prefix.
TEST(SystemPromptComposer, GoldenFacetPrompt) {
  services::InMemoryVirtualTree tree;
  tree.add("ostrawind://system_prompts/_preamble.md",
           "You are working in {{ project_path }} with {{ model_name }}.\n");
  tree.add("ostrawind://facets/execute.md",
           "---\nname: execute\n---\n{{ transclude('ostrawind://system_prompts/_preamble.md') }}\n\n"
           "{%- set ns = namespace(listed=0) %}\n"
           "{% for agent in available_subagents %}\n"
           "{%- set ns.listed = ns.listed + 1 %}\n"
           "{{ ns.listed }}. `{{ agent.name }}`: {{ agent.description }}\n"
           "{%- endfor %}\n\n"
           "{% if has_tool('subagent') %}Delegate with `{{ tool_name('subagent') }}` ({{ ns.listed }} agents).{% endif %}\n"
           "Read files with `{{ tool_name('file_read') }}`.\n");
  core::ToolExposurePlan plan;
  plan.deferred_catalog = {{"web_fetch", "Fetch a page."}, {"lsp", "Code navigation."}};
  std::string body = parse_front_matter(*tree.read_uri("ostrawind://facets/execute.md")).body;
  SystemPromptInput input{context("wrap_"), plan, body, TemplateOrigin{ShippedOrigin{}}, nullptr, true};
  EXPECT_EQ(outcome(SystemPromptComposer(tree).compose(input)),
            "You are working in /nonexistent with m.\n\n"
            "1. `researcher`: Finds things\n"
            "2. `reviewer`: Reviews plans\n\n"
            "Delegate with `wrap_subagent` (2 agents).\n"
            "Read files with `wrap_file_read`.\n\n"
            "## Deferred Tools\n\n"
            "- wrap_web_fetch: Fetch a page.\n"
            "- wrap_lsp: Code navigation.\n\n"
            "These tools are available via `wrap_tool_search` \u2014 query them by capability to reveal their full schema."
            "\n\nNote: this provider does not support native deferred tool loading; all facet-allowed tools are exposed "
            "eagerly.");
  tree.add("ostrawind://a.md", "{{ transclude('ostrawind://a.md') }}");
  SystemPromptInput cycle{context(), {}, "line one\n{{ transclude('ostrawind://a.md') }}", std::nullopt, nullptr, false};
  auto failed = SystemPromptComposer(tree).compose(cycle);
  ASSERT_FALSE(failed);
  const auto* with_line = std::get_if<TemplateError::RenderWithLine>(&failed.error().v);
  ASSERT_NE(with_line, nullptr);
  EXPECT_EQ(with_line->line, 2u);
  EXPECT_NE(with_line->message.find("transclude cycle detected: ostrawind://a.md -> ostrawind://a.md"), std::string::npos);
}

}  // namespace
}  // namespace ow::daemon::templating
