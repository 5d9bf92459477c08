#include "cli/models_report.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::cli::models_report {
namespace {

using Capability = config::ModelReasoningCapability;

config::ModelConfig model(std::string name, std::optional<Capability> reasoning = {}) {
  config::ModelConfig m;
  m.name = std::move(name);
  m.provider = "scripted";
  m.provider_name = m.name + "-1";
  m.reasoning = std::move(reasoning);
  return m;
}

Capability thinking(bool can_disable) { return {Capability::Thinking{can_disable}}; }
Capability effort(std::vector<std::string> levels, bool can_disable, std::optional<std::string> default_level = {}) {
  return {Capability::Effort{"custom", can_disable, std::move(levels), std::move(default_level)}};
}

TEST(ModelsReport, MarkDefaultComparesBytes) {
  struct Row {
    std::string_view level;
    std::optional<std::string> default_level;
    std::string_view expected;
  };
  const Row rows[] = {
      {"high", "high", "high (default)"},
      {"high", std::nullopt, "high"},
      {"high", "High", "high"},
      {"high", "high ", "high"},
      {"none", "none", "none (default)"},
  };
  for (const Row& row : rows) EXPECT_EQ(mark_default(row.level, row.default_level), row.expected) << row.level;
}

TEST(ModelsReport, ReasoningTextAndReferences) {
  struct Row {
    std::string_view what;
    std::optional<Capability> reasoning;
    std::string_view text;
    std::vector<std::string> references;
  };
  const Row rows[] = {
      {"no capability", std::nullopt, "none", {"m"}},
      {"explicit no_reasoning", Capability{Capability::NoReasoning{}}, "none", {"m"}},
      {"thinking that cannot be disabled", thinking(false), "thinking; states=thinking:on (t, default); can_disable=no",
       {"m", "m(t)"}},
      {"thinking that can be disabled", thinking(true),
       "thinking; states=thinking:on (t, default), thinking:off (none); can_disable=yes", {"m", "m(t)", "m(none)"}},
      {"effort with its default level", effort({"low", "medium", "high"}, false, "high"),
       "effort set=custom; levels=low, medium, high (default); can_disable=no", {"m", "m(low)", "m(medium)", "m(high)"}},
      {"effort without a default takes medium", effort({"low", "medium", "high"}, false),
       "effort set=custom; levels=low, medium (default), high; can_disable=no", {"m", "m(low)", "m(medium)", "m(high)"}},
      // The synthetic "none" comes last in the text, first among the references.
      {"effort with the synthetic none", effort({"low", "high"}, true, "low"),
       "effort set=custom; levels=low (default), high, none; can_disable=yes", {"m", "m(none)", "m(low)", "m(high)"}},
      {"effort listing none itself", effort({"none", "low"}, true, "none"),
       "effort set=custom; levels=none (default), low; can_disable=yes", {"m", "m(none)", "m(low)"}},
      {"a default that is not a level is ignored", effort({"low", "high"}, false, "max"),
       "effort set=custom; levels=low (default), high; can_disable=no", {"m", "m(low)", "m(high)"}},
      // "none" is not selectable without can_disable, and the resolution of the default fails on
      // it: nothing is marked.
      {"a default that is not selectable", effort({"none", "low"}, false), "effort set=custom; levels=low; can_disable=no",
       {"m", "m(low)"}},
      {"no levels: the resolution fails", effort({}, true), "effort set=custom; levels=none; can_disable=yes",
       {"m", "m(none)"}},
      {"no levels, nothing offered", effort({}, false), "effort set=custom; levels=; can_disable=no", {"m"}},
  };
  for (const Row& row : rows) {
    const config::ModelConfig m = model("m", row.reasoning);
    EXPECT_EQ(describe_reasoning(m), row.text) << row.what;
    EXPECT_EQ(selectable_references(m), row.references) << row.what;
  }
}

ModelsSource source_of(std::vector<config::ModelConfig> models) {
  ModelsSource source;
  for (auto& m : models) source.config.config.models.insert_or_assign(m.name, m);
  return source;
}

TEST(ModelsReport, HumanFormWithoutDefaultOrModels) {
  ModelsSource empty;
  EXPECT_EQ(render_human(build_models_report(empty), empty), "default_model: \n\nno models configured\n");

  // A tier naming a model the load left out is no default.
  empty.config.config.default_model = "gone";
  empty.config.config.default_small_model = "gone";
  const ModelsReport report = build_models_report(empty);
  EXPECT_EQ(report.default_model, "");
  EXPECT_EQ(report.default_small_model, std::nullopt);
  EXPECT_EQ(rl::to_json(report), R"({"default_model":"","models":[]})");
}

TEST(ModelsReport, TagsFollowTheirFixedOrder) {
  ModelsSource source = source_of({model("a", thinking(false)), model("b")});
  source.config.config.default_model = "a";
  source.config.config.default_small_model = "b";
  source.config.config.default_nano_model = "a";
  source.dynamic_models = {"a", "b"};
  EXPECT_EQ(render_human(build_models_report(source), source),
            "default_model: a\n"
            "default_small_model: b\n"
            "default_nano_model: a\n"
            "\n"
            "models:\n"
            "- a (default, nano, dynamic)\n"
            "  provider: scripted/a-1\n"
            "  variant: other\n"
            "  tool_loading: eager\n"
            "  reasoning: thinking; states=thinking:on (t, default); can_disable=no\n"
            "  selectable: a, a(t)\n"
            "- b (small, dynamic)\n"
            "  provider: scripted/b-1\n"
            "  variant: other\n"
            "  tool_loading: eager\n"
            "  reasoning: none\n"
            "  selectable: b\n");
}

TEST(ModelsReport, EntryWritesElevenFieldsWithNullReasoning) {
  config::ModelConfig m = model("b");
  m.variant = config::ModelVariant::gemini;
  m.tool_loading = core::ToolLoading::NoTools;
  EXPECT_EQ(rl::to_json(build_report_entry(m, source_of({m}))),
            R"({"name":"b","provider":"scripted","provider_name":"b-1","variant":"gemini","tool_loading":"no_tools",)"
            R"("reasoning":null,"selectable":["b"],"is_default":false,"is_small":false,"is_nano":false,)"
            R"("is_dynamic":false})");
}

}  // namespace
}  // namespace ow::cli::models_report
