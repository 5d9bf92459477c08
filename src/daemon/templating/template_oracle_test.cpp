// Differential test: a table of templates covering every construct of the supported subset,
// rendered against a table of contexts by our engine and by python3-jinja2
// (StrictUndefined, no autoescape, Python twins of the template functions). Outputs must match
// byte for byte, and failures must fail in both at the same line, except for the rows that
// document a known divergence.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/record/json_writer.hpp"
#include "base/test_peers.hpp"
#include "config/document/readers.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/templating/composer.hpp"
#include "daemon/vfs/vfs.hpp"

namespace ow::daemon::templating {
namespace {

namespace fs = std::filesystem;
using jinja::Value;

struct TemplateRow {
  std::string source;
  bool with_origin = false;
};

// A known divergence: what each side gives for a template (output, or "error@<line>").
struct DivergenceRow {
  std::string source;
  std::string ours;
  std::string python;
  std::string why;
};

const std::vector<TemplateRow>& template_rows() {
  static const std::vector<TemplateRow> rows = {
      {"Hello {{ model_name }}\n"},
      {"a\r\nb\rc\n\n"},
      {"x  {%- if true -%}  y  {%- endif -%}  z\n{{- ' k ' -}}\n  w {#- note -#}  v {%+ if true +%} u{% endif %}"},
      {"a{# a comment\nover lines #}b\n  {%- if true %}\nc{% endif %}"},
      {"{% raw %}{{ not parsed }}{% if %}{% endraw %}|{%- raw -%}  kept  {%- endraw -%}  |"},
      {"{% if model_variant == 'claude' %}C{% elif model_variant == 'openai' %}O{% elif is_model_variant('gemini') "
       "%}G{% else %}X{% endif %}"},
      {"{% for t in available_tools %}{{ loop.index0 }}={{ t }}{% if loop.first %}^{% endif %}{% if loop.last %}${% "
       "endif %}{{ loop.index }}/{{ loop.length }}{% if not loop.last %}, {% endif %}{% else %}no tools{% endfor %}"},
      {"{% set x = 'outer' %}{% for i in [1, 2] %}[{{ x }}{% set x = i %}{{ x }}]{% endfor %}{{ x }}"},
      {"{% set ns = namespace(count=0, names='') %}{% for s in available_subagents %}{% set ns.count = ns.count + 1 "
       "%}{% set ns.names = ns.names ~ s.name ~ ';' %}{% endfor %}{{ ns.count }} {{ ns.names }}"},
      {"{{ 'it\\'s' }} {{ \"q\\\"\" }} {{ 'tab\\there' }} {{ '\\u00e9\\x41\\101\\N' }} {{ 'a' \"b\" }} {{ 0x1F }} "
       "{{ 0o17 }} {{ 0b101 }} {{ 1_000 }} {{ [1, 'two', [3]] | length }} {{ -5 }} {{ 'line\\\ncontinued' }}"},
      {"{{ 1 + 2 }} {{ 'a' + 'b' }} {{ ([1] + [2]) | length }} {{ 'x' ~ 1 ~ 'y' }} {{ True + 1 }}"},
      {"{% if 1 < 2 <= 2 and not (3 == 4) and 'a' != 'b' and 2 >= 1 and 1 > 0 and 'abc' < 'abd' and [1, 2] < [1, 3] "
       "%}ok{% endif %}{% if 1 < 2 > 3 %}bad{% endif %}"},
      {"{% if 'shell_exec' in available_tools %}A{% endif %}{% if 'zzz' not in available_tools %}B{% endif %}{% if "
       "'ell' in 'shell' %}C{% endif %}{% if 'name' in active_plan or active_plan is none %}D{% endif %}"},
      {"{{ facet_name or 'no facet' }}|{{ prompt and 'has prompt' or 'no prompt' }}|{{ subagent_name or none or 'z' }}"},
      {"{% if tool_library %}{{ tool_library[0].name }} {{ tool_library[-1]['name'] }} {{ available_tools.0 }}{% endif "
       "%}{{ 'hello'[1] }}{{ ['a', 'b', 'c'][-1] }}{% if available_tools[99] is undefined %}u{% endif %}"},
      {"{% if facet_name is none %}n{% endif %}{% if model_name is string %}s{% endif %}{% if spice_level is number "
       "%}#{% endif %}{% if active_plan is mapping %}m{% endif %}{% if available_tools is sequence %}q{% endif %}{% if "
       "nope is undefined and model_id is defined %}d{% endif %}{% if prompt is not none %}p{% endif %}{% if nope is "
       "none %}N{% endif %}{% if true is number %}b{% endif %}"},
      {"{{ available_tools | join(', ') }}|{{ available_tools | length }}|{{ nope | default('dflt') }}|{{ '' | "
       "default('empty', true) }}|{{ '  pad  ' | trim }}|{{ 'xxhixx' | trim('x') }}|{{ model_name | lower }}|{{ "
       "model_name | upper }}|{{ 'a-b-c' | replace('-', '+') }}|{{ 'aaa' | replace('a', 'b', 2) }}|{{ 'ab' | "
       "replace('', '.') }}|{{ available_tools | first | default('') }}|{{ available_tools | last | default('') }}|{{ "
       "'h\u00e9llo' | length }}{{ '\u00df' | upper }}{{ '\u3000x\u00a0' | trim }}|{{ 'abc' | join('-') }}"},
      {"{{ 'a\nb\n\nc' | indent }}|{{ 'a\nb' | indent(2, true) }}|{{ 'a\n\nb\n' | indent('> ', false, true) }}|{{ "
       "'x\u2028y' | indent(1) }}"},
      {"{% if has_tool('shell_exec') %}{{ tool_name('shell_exec') }}{% endif %}|{{ tool_name('file_read') }}|{% if "
       "has_mcp('github') %}mcp{% endif %}|{% if has_skill('review') %}skill{% endif %}|{% if at_least_spice_level(2) "
       "%}spicy{% elif at_least_spice_level(1) %}mild{% elif at_least_spice_level(-1) %}none{% endif %}|{% if "
       "is_web_search_available() %}web{% endif %}|{% if is_decision_agent_available() %}dec{% endif %}|{% if "
       "using_orchestrator('tmux') %}tmux{% endif %}"},
      {"{% set t = get_tool('shell_exec') %}{% if t is defined %}{{ t.name }}|{{ t.description }}|{{ t.example | "
       "default('-', true) }}|{% if t.native_schema %}native{% endif %}|{{ t.guidance_uri or 'no guidance' }}{% else "
       "%}missing{% endif %}{% if get_tool('nope') is undefined %} absent{% endif %}"},
      {"{{ project_vars.service }} {{ project_vars.services | join(',') }} {{ project_vars.services | length }} {{ "
       "project_vars.nested.deep.value }} {{ project_vars.missing.a.b }}[{{ project_vars.services[5] }}]{% if "
       "project_vars.flag %}F{% endif %}{{ project_vars.count }} {{ project_vars.nested }} {{ project_vars.services.0 "
       "}}{% for k in project_vars.nested %}<{{ k }}>{% endfor %}{% if project_vars.nested is mapping %}M{% endif %}{{ "
       "project_vars.flag }}{{ project_vars.nothing }}{% if project_vars.services is sequence %}S{% endif %}{{ "
       "project_vars.services | first }}{{ project_vars.services | last }}"},
      {"{% if project_vars.plan_facet.plan_spec_override %}{{ project_vars.plan_facet.plan_spec_override }}{% else "
       "%}default plan spec{% endif %}{% if plan_integration_enabled %} plan{% endif %}{% if scratch_space_enabled %} "
       "scratch={{ scratch_space_path }}{% endif %}{% if active_plan %} active={{ active_plan.path }}{% endif %}"},
      {"Base\n{{ transclude('ostrawind://partials/a.md') }}\n{{ transclude('partials/local.md') }}\nend\n", true},
      {"{% for a in [1, 2] %}{% for b in ['x', 'y'] %}{{ loop.index }}{{ a }}{{ b }}{% endfor %}{{ loop.index }}{% "
       "endfor %}{% for c in 'ab' %}{{ c }}{% endfor %}{% for k in subagent_batch or [] %}{{ k }}{% endfor %}"},
      {"{% for s in available_skills %}- {{ s.name }}: {{ s.description }}\n{% endfor %}{% for m in "
       "available_mcp_servers %}{{ m }}{% endfor %}{{ kind }} {{ cwd }} {{ source_control }} {{ harness_type }}"},
      // Errors: each must fail in both at the same line.
      {"line one\n{{ modle_name }}\n"},
      {"{% if avilable_tools %}x{% endif %}"},
      {"a\n{% for x in nope %}{% endfor %}"},
      {"a\n\n{{ foo.bar }}"},
      {"{{ available_tools\n | join(nope) }}"},
      {"{% set x = missing_thing %}"},
      {"{% if true %}\nunclosed"},
      {"{{ 1 + }}"},
      {"line\n{% endfor %}"},
      {"{{ 'a' ~ nope }}"},
      {"{{ 'a' | lower(1) }}"},
      {"x\n{{ has_tool(5) }}"},
      {"{% set ns = 1 %}{% set ns.a = 2 %}"},
      {"a\n{{ transclude('ostrawind://cycle.md') }}", true},
      {"a\n\n{{ transclude('ostrawind://bad.md') }}", true},
      {"{{ transclude('ostrawind://missing.md') }}", true},
      {"{{ transclude('partials') }}", true},
      {"{{ 1 + 'a' }}"},
      {"{{ [1] < 'a' }}"},
  };
  return rows;
}

const std::vector<DivergenceRow>& divergence_rows() {
  static const std::vector<DivergenceRow> rows = {
      {"{{ true }}|{{ none }}|{{ is_non_interactive }}", "true||false", "True|None|False",
       "plain booleans print as true/false and none prints nothing, like project variables"},
      {"{{ ['a', 1] }}", "[\"a\",1]", "['a', 1]", "lists and maps print as compact JSON, not Python's repr"},
      {"{{ 2 * 3 }}", "error@1", "6", "only + is supported among the arithmetic operators"},
      {"{{ 'a' if true else 'b' }}", "error@1", "a", "conditional expressions are outside the subset"},
      {"{{ 'abc'.upper() }}", "error@1", "ABC", "methods of built-in values are not reachable"},
      {"{{ range(3) | join }}", "error@1", "012", "Jinja's other default globals are not defined"},
      {"{{ 1.5 }}", "error@1", "1.5", "float literals are outside the subset"},
      {"{{ loop_free | default }}{% for x in [1] %}{{ loop.revindex }}{% endfor %}", "error@1", "1",
       "loop attributes other than index, index0, first, last and length are undefined"},
      {"{% include 'x' %}", "error@1", "error@1", "include is refused at compile time (Jinja fails to find it)"},
      {"{{ project_vars.services | join(',', 'x') }}", "error@1", ",,", "join takes no attribute argument"},
  };
  return rows;
}

struct ContextRow {
  std::string model_variant;
  std::uint8_t spice = 1;
  bool tools = true;
  bool empty_lists = false;
  bool plan = false;
  bool override_spec = false;
  bool scratch = false;
  std::string prefix;
};

const std::vector<ContextRow>& context_rows() {
  static const std::vector<ContextRow> rows = {
      {"claude", 1, true, false, false, false, false, ""},
      {"openai", 0, true, false, true, true, true, "wrap_"},
      {"gemini", 2, false, false, false, true, false, ""},
      {"other", 2, true, true, true, false, true, ""},
      {"claude", 0, false, true, false, false, false, "p_"},
      {"openai", 2, true, false, false, false, false, ""},
  };
  return rows;
}

constexpr std::string_view kProjectVarsYaml =
    "service: billing\nservices: [api, worker, cron]\ncount: 3\nflag: true\nnothing: null\n"
    "nested:\n  deep:\n    value: deep-value\n  other: 1\nenabled: false\n";

TemplateContext make_context(const ContextRow& row, const fs::path& project) {
  TemplateModelContext model;
  model.model_variant = row.model_variant;
  model.model_name = "Model-" + row.model_variant;
  model.model_provider = "provider";
  model.model_id = row.model_variant + "-id";
  model.tool_name_prefix = row.prefix;
  TemplateLists lists;
  if (row.tools) {
    lists.available_tools = {"file_read", "lsp", "shell_exec", "web_search"};
    lists.available_undeferred_tools = {"file_read", "shell_exec"};
    lists.available_deferred_tools = {"lsp", "web_search"};
    lists.tool_library = {
        {"lsp", "", std::nullopt, true, "ostrawind://system_prompts/_lsp_tool_preference.md"},
        {"shell_exec", "", "{\"command\":\"ls\"}", true, std::nullopt},
        {"file_read", "Reads a file.", std::nullopt, false, std::nullopt},
    };
  }
  if (!row.empty_lists) {
    lists.available_mcp_servers = {"github"};
    lists.available_subagents = {{"researcher", "Finds things"}, {"reviewer", "Reviews plans"}};
    lists.available_skills = {{"review", "Review code"}};
  }
  std::string yaml(kProjectVarsYaml);
  if (row.override_spec) yaml += "plan_facet:\n  plan_spec_override: Custom spec {with braces}\n";
  auto doc = config::parse_yaml(yaml);
  TemplateContext c = TemplateContext::facet(model, row.model_variant == "claude" ? std::optional<std::string>("execute")
                                                                                 : std::nullopt,
                                             row.spice == 1 ? std::optional<std::string>("fix it") : std::nullopt,
                                             project.string(), std::move(lists),
                                             std::make_shared<const config::DocumentValue>(std::move(*doc)));
  c.spice_level = row.spice;
  c.plan_integration_enabled = row.plan;
  c.web_search_available = row.spice == 2;
  c.decision_agent_available = row.tools;
  c.supports_vision = row.tools;
  c.orchestrators = row.empty_lists ? std::vector<std::string>{} : std::vector<std::string>{"tmux"};
  if (row.plan) c = std::move(c).with_active_plan(TemplateActivePlan{"plan.md", "# Plan"});
  if (row.scratch) c = std::move(c).with_scratch_space("/tmp/scratch");
  if (row.spice == 0) c = std::move(c).with_subagent_launch_metadata(1, 2, std::nullopt);
  return c;
}

// Lists and maps print as compact JSON in our engine; strings and none need JSON's own form.
void append_value_json(std::string& out, const Value& v) {
  if (v.is_string()) {
    rl::append_json_string(out, v.as_string());
  } else if (v.is_none()) {
    out += "null";
  } else {
    out += *jinja::to_string(v);
  }
}

std::string context_json(const TemplateContext& c) {
  std::string out = "{\"variables\":{";
  bool first = true;
  for (const auto& [k, v] : c.to_variables()) {
    if (k == "project_vars") continue;
    if (!first) out += ',';
    first = false;
    rl::append_json_string(out, k);
    out += ':';
    append_value_json(out, v);
  }
  out += "},\"project_vars\":" + config::to_json_text(*c.project_vars) + ",\"tool_name_prefix\":";
  rl::append_json_string(out, c.tool_name_prefix);
  return out + "}";
}

services::InMemoryVirtualTree fixture_tree() {
  services::InMemoryVirtualTree tree;
  tree.add("ostrawind://partials/a.md", "A({{ model_name }}){{ transclude('ostrawind://partials/b.md') }}\n");
  tree.add("ostrawind://partials/b.md", "B{% if has_tool('lsp') %}+lsp{% endif %}\n");
  tree.add("ostrawind://cycle.md", "{{ transclude('ostrawind://cycle.md') }}");
  tree.add("ostrawind://bad.md", "x\n{{ undefined_var }}");
  return tree;
}

std::string run_python(const fs::path& job) {
  std::string command = "/usr/bin/python3 " + (fs::path(OW_SOURCE_DIR) / "src/daemon/templating/testdata/jinja_oracle.py").string() +
                        " " + job.string();
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string ours_outcome(const std::expected<std::string, TemplateError>& r) {
  if (r) return *r;
  if (const auto* with_line = std::get_if<TemplateError::RenderWithLine>(&r.error().v)) {
    return "error@" + std::to_string(with_line->line);
  }
  return "error@0:" + r.error().display();
}

std::string python_outcome(const boost::json::value& r) {
  const auto& o = r.as_object();
  if (o.at("ok").as_bool()) return std::string(o.at("output").as_string());
  return "error@" + std::to_string(o.at("line").to_number<std::int64_t>());
}

TEST(template_oracle, renders_like_jinja2) {
  OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import jinja2' >/dev/null 2>&1") == 0,
                       "python3-jinja2 (scripts/install-deps installs it)");
  project_fs::TestTree tree;
  tree.write("project/prompts/facet.md", "unused");
  tree.write("project/prompts/partials/local.md", "---\nname: local\n---\nLocal {{ spice_level }} {{ tool_name('x') }}");
  tree.mkdir("project/prompts/partials/dir");
  const fs::path project = tree.path("project");
  const auto origin = FilesystemOrigin::make(tree.path("project/prompts/facet.md"));
  const services::InMemoryVirtualTree virtual_tree = fixture_tree();

  std::vector<TemplateRow> templates = template_rows();
  for (const DivergenceRow& d : divergence_rows()) templates.push_back({d.source, false});
  std::vector<TemplateContext> contexts;
  for (const ContextRow& row : context_rows()) contexts.push_back(make_context(row, project));

  std::string job = "{\"virtual_tree\":{";
  job += "\"ostrawind://partials/a.md\":" + [&] { std::string s; rl::append_json_string(s, *virtual_tree.read_uri("ostrawind://partials/a.md")); return s; }();
  for (std::string_view uri : {"ostrawind://partials/b.md", "ostrawind://cycle.md", "ostrawind://bad.md"}) {
    job += ",";
    rl::append_json_string(job, uri);
    job += ":";
    rl::append_json_string(job, *virtual_tree.read_uri(uri));
  }
  job += "},\"templates\":[";
  for (std::size_t i = 0; i < templates.size(); ++i) {
    if (i) job += ',';
    job += "{\"source\":";
    rl::append_json_string(job, templates[i].source);
    if (templates[i].with_origin) {
      job += ",\"origin_dir\":";
      rl::append_json_string(job, origin->directory.string());
    }
    job += '}';
  }
  job += "],\"contexts\":[";
  for (std::size_t i = 0; i < contexts.size(); ++i) job += (i ? "," : "") + context_json(contexts[i]);
  job += "],\"cases\":[";
  for (std::size_t t = 0; t < templates.size(); ++t) {
    for (std::size_t c = 0; c < contexts.size(); ++c) {
      job += (t || c ? "," : "") + fmt::format("[{},{}]", t, c);
    }
  }
  job += "]}";
  const fs::path job_file = tree.write("job.json", job);
  const std::string python_text = run_python(job_file);
  ASSERT_FALSE(python_text.empty()) << "the Python oracle printed nothing";
  const boost::json::array results = boost::json::parse(python_text).as_array();
  ASSERT_EQ(results.size(), templates.size() * contexts.size());

  const std::size_t plain_rows = template_rows().size();
  std::size_t index = 0;
  std::size_t diffs = 0;
  for (std::size_t t = 0; t < templates.size(); ++t) {
    for (std::size_t c = 0; c < contexts.size(); ++c, ++index) {
      const auto ours = render_system_prompt_template_with_origin(
          templates[t].source, contexts[c], templates[t].with_origin ? origin : std::nullopt, virtual_tree);
      const std::string our_outcome = ours_outcome(ours);
      const std::string their_outcome = python_outcome(results[index]);
      if (t < plain_rows) {
        if (our_outcome != their_outcome) ++diffs;
        EXPECT_EQ(our_outcome, their_outcome)
            << "template " << t << " context " << c << "\n--- source ---\n" << templates[t].source
            << "\n--- python message ---\n" << results[index];
      } else {
        const DivergenceRow& d = divergence_rows()[t - plain_rows];
        EXPECT_EQ(our_outcome, d.ours) << d.source << " (" << d.why << ")";
        EXPECT_EQ(their_outcome, d.python) << d.source << " (" << d.why << ")";
      }
    }
  }
  EXPECT_EQ(diffs, 0u);
  // An anchor that shows both engines did the work: nested virtual and relative transclusion.
  const auto anchored = render_system_prompt_template_with_origin(template_rows()[22].source, contexts[0], origin,
                                                                  virtual_tree);
  EXPECT_EQ(ours_outcome(anchored), "Base\nA(Model-claude)B+lsp\nLocal 1 x\nend");
}

// ---- the shipped templates ----

// Every template the program ships (system prompts, the default plan format, and the bodies of
// the facets, sub-agents and template-enabled skills) against the table's contexts and two more
// that switch on what those leave off: every tool, sub-agent and flag, and a shell-only session.
std::vector<TemplateContext> shipped_template_contexts(const fs::path& project) {
  std::vector<TemplateContext> contexts;
  for (const ContextRow& row : context_rows()) contexts.push_back(make_context(row, project));

  TemplateModelContext model{"claude", "Model-claude", "provider", "claude-id", "", 8};
  TemplateLists lists;
  lists.available_tools = {"ask_user_question", "compact_context", "conversation_update", "decision_agent",
                           "edit_plan", "exec_structured_output", "exit_tool", "file_delete", "file_edit_hashline",
                           "file_read", "file_write", "glob", "grep", "handoff_plan", "job_block", "job_cancel",
                           "job_result", "job_status", "list_jobs", "lsp", "message_subagent", "shell_exec",
                           "shell_monitor", "shell_service", "skill", "subagent", "switch_facet", "todo_complete",
                           "todo_create", "todo_update", "tool_flow", "tool_search", "web_fetch", "web_search",
                           "write_plan"};
  lists.available_undeferred_tools = lists.available_tools;
  for (const auto& [tool, uri] : std::vector<std::pair<std::string, std::string>>{
           {"compact_context", "ostrawind://system_prompts/_tool_guidance_compact_context.md"},
           {"shell_service", "ostrawind://system_prompts/_shell_service_preference.md"},
           {"lsp", "ostrawind://system_prompts/_lsp_tool_preference.md"},
           {"tool_flow", "ostrawind://system_prompts/_tool_flow.md"},
           {"conversation_update", "ostrawind://system_prompts/_conversation_update.md"},
           {"exec_structured_output", "ostrawind://system_prompts/_tool_guidance_exec_structured_output.md"},
           {"ask_user_question", "ostrawind://system_prompts/_tool_guidance_ask_user_question.md"},
           {"switch_facet", "ostrawind://system_prompts/_tool_guidance_switch_facet.md"},
           {"write_plan", "ostrawind://system_prompts/_tool_guidance_write_plan.md"},
           {"web_search", "ostrawind://system_prompts/_tool_guidance_web_search.md"},
           {"decision_agent", "ostrawind://system_prompts/_tool_guidance_decision_agent.md"}}) {
    lists.tool_library.push_back({tool, "", std::nullopt, true, uri});
  }
  lists.tool_library.push_back({"notebook_run", "Runs a notebook cell.", std::nullopt, false, std::nullopt});
  lists.available_mcp_servers = {"github", "tracker"};
  lists.available_subagents = {{"plan-reviewer", "Reviews plans"}, {"researcher", "Finds things"}};
  lists.available_skills = {{"ostrawind:investigating-a-codebase", "Investigate the code"}};
  TemplateContext full = TemplateContext::facet(model, "plan", "plan the change", project.string(), std::move(lists),
                                                nullptr);
  full = std::move(full).with_session_orientation("session-1", "2030-01-02", 4242);
  full = std::move(full).with_active_plan(TemplateActivePlan{"plans/change.md", "# Change"});
  full = std::move(full).with_scratch_space("/tmp/scratch");
  full = std::move(full).with_subagent_launch_metadata(2, 3, TemplateModelGroupContext{"reviewers", 1, 2});
  full = std::move(full).with_client_context("tui", {"tmux"});
  full.subagent_name = "researcher";
  full.spice_level = 2;
  full.is_non_interactive = true;
  full.render_math_as_unicode = true;
  full.can_read_images = true;
  full.auto_drain_notifications = true;
  full.plan_integration_enabled = true;
  full.web_search_available = true;
  full.decision_agent_available = true;
  full.source_control = "git";
  contexts.push_back(std::move(full));

  TemplateLists shell_only;
  shell_only.available_tools = {"shell_exec"};
  TemplateContext bare = TemplateContext::subagent(TemplateModelContext{"other", "", "", "", "x_", 4}, std::nullopt,
                                                   std::nullopt, std::nullopt, project.string(), project.string(),
                                                   std::move(shell_only), nullptr);
  bare.spice_level = 0;
  bare.source_control = "jj";
  contexts.push_back(std::move(bare));
  return contexts;
}

// The template of each shipped file: the whole text, or a definition's body after its front
// matter; skills without the `ostrawind` key are plain text and are left out.
std::vector<std::pair<std::string, std::string>> shipped_templates(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& path : paths) {
    if (path.starts_with("themes/")) continue;
    const std::string text = *vfs::read_uri("ostrawind://" + path);
    if (path.starts_with("system_prompts/") || path.starts_with("resources/")) {
      out.emplace_back(path, text);
      continue;
    }
    FrontMatterParse parsed = parse_front_matter(text);
    const bool templated = !path.starts_with("skills/") ||
                           (parsed.front_matter && parsed.front_matter->is_object() &&
                            parsed.front_matter->find("ostrawind") != nullptr);
    if (templated) out.emplace_back(path, std::move(parsed.body));
  }
  return out;
}

void collect_vfs_paths(const std::string& address, const std::string& prefix, std::vector<std::string>& out) {
  auto entries = vfs::list_uri(address);
  ASSERT_TRUE(entries) << entries.error().display();
  for (const vfs::VfsEntry& e : *entries) {
    if (e.is_dir) {
      collect_vfs_paths(address + e.name + "/", prefix + e.name + "/", out);
    } else {
      out.push_back(prefix + e.name);
    }
  }
}

TEST(template_oracle, shipped_templates_render_like_jinja2) {
  OW_SKIP_WITHOUT_PEER(std::system("/usr/bin/python3 -c 'import jinja2' >/dev/null 2>&1") == 0,
                       "python3-jinja2 (scripts/install-deps installs it)");
  project_fs::TestTree tree;
  tree.mkdir("project");
  const std::vector<TemplateContext> contexts = shipped_template_contexts(tree.path("project"));
  std::vector<std::string> paths;
  collect_vfs_paths("ostrawind://", "", paths);
  const auto templates = shipped_templates(paths);
  ASSERT_GE(templates.size(), 45u);

  std::string job = "{\"virtual_tree\":{";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) job += ',';
    rl::append_json_string(job, "ostrawind://" + paths[i]);
    job += ':';
    rl::append_json_string(job, *vfs::read_uri("ostrawind://" + paths[i]));
  }
  job += "},\"templates\":[";
  for (std::size_t i = 0; i < templates.size(); ++i) {
    job += i ? ",{\"source\":" : "{\"source\":";
    rl::append_json_string(job, templates[i].second);
    job += '}';
  }
  job += "],\"contexts\":[";
  for (std::size_t i = 0; i < contexts.size(); ++i) job += (i ? "," : "") + context_json(contexts[i]);
  job += "],\"cases\":[";
  for (std::size_t t = 0; t < templates.size(); ++t) {
    for (std::size_t c = 0; c < contexts.size(); ++c) job += (t || c ? "," : "") + fmt::format("[{},{}]", t, c);
  }
  job += "]}";
  const std::string python_text = run_python(tree.write("job.json", job));
  ASSERT_FALSE(python_text.empty()) << "the Python oracle printed nothing";
  const boost::json::array results = boost::json::parse(python_text).as_array();
  ASSERT_EQ(results.size(), templates.size() * contexts.size());

  const vfs::BuiltinVirtualTree builtin;
  std::size_t index = 0;
  for (const auto& [path, source] : templates) {
    for (std::size_t c = 0; c < contexts.size(); ++c, ++index) {
      const auto ours = render_system_prompt_template_with_origin(source, contexts[c], std::nullopt, builtin);
      EXPECT_TRUE(ours.has_value()) << path << " context " << c << ": " << ours.error().display();
      EXPECT_EQ(ours_outcome(ours), python_outcome(results[index]))
          << path << " context " << c << "\n--- python ---\n" << results[index];
    }
  }
}

}  // namespace
}  // namespace ow::daemon::templating
