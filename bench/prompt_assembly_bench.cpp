// System prompt assembly: a ~27 KB facet template that transcludes the tool-guidance partials,
// loops over the tool library and asks has_tool/tool_name about 40 tools, followed by the
// deferred tool section. Cold: every iteration renders a new source (one compile each); hot:
// the same source from the compiled cache.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "daemon/services/virtual_tree.hpp"
#include "daemon/templating/composer.hpp"

namespace {

using namespace ow::daemon;

constexpr int kTools = 40;

std::string tool(int i) { return fmt::format("tool_{:02}", i); }

services::InMemoryVirtualTree guidance_tree() {
  services::InMemoryVirtualTree tree;
  for (std::string_view name : {"compact_context", "exec_structured_output", "ask_user_question", "switch_facet",
                                "write_plan", "web_search", "decision_agent"}) {
    tree.add(fmt::format("ostrawind://system_prompts/_tool_guidance_{}.md", name),
             fmt::format("## {0}\n{{% if has_tool('{0}') %}}Use `{{{{ tool_name('{0}') }}}}` when it helps. "
                         "{{% if at_least_spice_level(2) %}}Be thorough.{{% endif %}}{{% endif %}}\n{1}\n",
                         name, std::string(300, 'g')));
  }
  for (std::string_view name : {"_shell_service_preference", "_lsp_tool_preference", "_tool_flow", "_conversation_update"}) {
    tree.add(fmt::format("ostrawind://system_prompts/{}.md", name), fmt::format("## {}\n{}\n", name, std::string(300, 'p')));
  }
  return tree;
}

std::string base_template() {
  std::string t = "You are a coding agent working in {{ project_path }} on {{ model_name }}.\n\n";
  for (int i = 0; i < kTools; ++i) {
    t += fmt::format("{{% if has_tool('{0}') %}}- Use `{{{{ tool_name('{0}') }}}}` for task {1}. {2}\n{{% endif %}}",
                     tool(i), i, std::string(250, 'x'));
  }
  t += "{% for entry in tool_library %}{% if entry.guidance_uri %}{{ transclude(entry.guidance_uri) }}{% endif %}{% endfor %}\n";
  t += "{% set ns = namespace(count=0) %}{% for t in available_tools %}{% set ns.count = ns.count + 1 %}{% endfor %}";
  t += "You have {{ ns.count }} tools.\n";
  for (int i = 0; i < 34; ++i) {
    t.append(400, 'b');
    t += '\n';
  }
  return t;
}

templating::TemplateContext context() {
  templating::TemplateModelContext model;
  model.model_name = "bench-model";
  model.tool_name_prefix = "wrap_";
  templating::TemplateLists lists;
  for (int i = 0; i < kTools; ++i) lists.available_tools.push_back(tool(i));
  for (std::string_view name : {"compact_context", "shell_service", "lsp", "tool_flow", "conversation_update",
                                "exec_structured_output", "ask_user_question", "switch_facet", "write_plan", "web_search",
                                "decision_agent"}) {
    lists.available_tools.emplace_back(name);
    lists.tool_library.push_back({std::string(name), "", std::nullopt, true, templating::tool_guidance_uri(name)});
  }
  templating::TemplateContext c =
      templating::TemplateContext::facet(model, "execute", std::nullopt, "/bench/project", std::move(lists), nullptr);
  c.spice_level = 2;
  return c;
}

ow::core::ToolExposurePlan plan() {
  ow::core::ToolExposurePlan p;
  for (int i = 0; i < 10; ++i) p.deferred_catalog.push_back({fmt::format("deferred_{}", i), "A deferred tool."});
  return p;
}

void BM_ComposeSystemPrompt(benchmark::State& state) {
  const bool cold = state.range(0) == 1;
  const services::InMemoryVirtualTree tree = guidance_tree();
  const templating::SystemPromptComposer composer(tree);
  const std::string base = base_template();
  templating::SystemPromptInput input{context(), plan(), base, std::nullopt, nullptr, false};
  const std::uint64_t compiles_before = templating::compiled_template_count();
  std::size_t bytes = 0;
  // Unique across the repeated runs the library makes, so that every cold source is new.
  static std::int64_t distinct = 0;
  for (auto _ : state) {
    if (cold) input.template_text = base + fmt::format("{{# {} #}}", distinct++);
    auto prompt = composer.compose(input);
    if (!prompt) state.SkipWithError(prompt.error().display().c_str());
    bytes = prompt ? prompt->size() : 0;
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["template_bytes"] = static_cast<double>(base.size());
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
  state.counters["compiles_per_iter"] = benchmark::Counter(
      static_cast<double>(templating::compiled_template_count() - compiles_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComposeSystemPrompt)->Arg(0)->Arg(1)->ArgNames({"cold"})->Unit(benchmark::kMicrosecond);

}  // namespace
