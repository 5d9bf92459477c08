#include "cli/configurator/model_form.hpp"

#include <gtest/gtest.h>

#include "cli/configurator/test_layer.hpp"
#include "config/inference.hpp"

namespace ow::cli::configurator {
namespace {

using K = FormFieldKind;

const config::AuthoredConfig& providers() {
  static const config::AuthoredConfig layer = testing::layer_from_yaml(
      "providers:\n"
      "  chat: {kind: {type: custom_open_ai_compatible}, protocol: openai_chat_completions, url: \"https://c.test/v1\"}\n"
      "  oai: {kind: {type: custom_open_ai_responses}, protocol: openai_responses, url: \"https://o.test/v1\"}\n"
      "  ant: {kind: {type: custom_anthropic_compatible}, protocol: anthropic_messages, url: \"https://a.test\"}\n");
  return layer;
}

std::vector<K> kinds(const AuthorForm& form) {
  std::vector<K> out;
  for (const FormField& field : form.fields) out.push_back(field.kind);
  return out;
}

void set(AuthorForm& form, K kind, std::string text) {
  FormField* field = find_field(form, kind);
  ASSERT_NE(field, nullptr) << form_field_label(kind);
  set_form_field_value(*field, std::move(text));
}

TEST(ModelForm, NewFormFieldsFollowTheProvidersApiType) {
  const AuthorForm chat = new_author_form(providers(), "chat", "m1");
  EXPECT_EQ(field_text(chat, K::name), "chat/m1");
  EXPECT_EQ(field_text(chat, K::wire_model), "m1");
  EXPECT_EQ(field_text(chat, K::max_tool_batch_size), "8");
  EXPECT_EQ(field_text(chat, K::class_), "full");
  EXPECT_EQ(field_text(chat, K::variant), "other");
  EXPECT_EQ(field_text(chat, K::parent_model), "unset");
  EXPECT_EQ(kinds(chat), (std::vector<K>{K::name, K::provider, K::wire_model, K::class_, K::variant, K::tool_loading,
                                         K::edit_format, K::supports_vision, K::context_window, K::max_output,
                                         K::max_tokens, K::max_tool_batch_size, K::stop_sequences,
                                         K::compaction_threshold, K::parent_model, K::compaction_strategy,
                                         K::cache_warming_interval}));

  const AuthorForm ant = new_author_form(providers(), "ant", "m1");
  EXPECT_EQ(field_text(ant, K::reasoning), "thinking");
  EXPECT_EQ(field_text(ant, K::can_disable), "yes");
  EXPECT_EQ(find_field(ant, K::effort_set), nullptr);

  const AuthorForm oai = new_author_form(providers(), "oai", "m1");
  EXPECT_EQ(field_text(oai, K::reasoning), "effort");
  EXPECT_EQ(field_text(oai, K::effort_set), "custom");
  EXPECT_EQ(field_text(oai, K::levels), "low, medium, high");
  EXPECT_EQ(field_text(oai, K::default_level), "medium");
  EXPECT_EQ(find_field(oai, K::levels)->state, FieldState::text);
}

TEST(ModelForm, SaveRules) {
  using Reasoning = config::ModelReasoningCapability;
  const std::string parent_error =
      "Inheritance target is invalid: " + config::ModelInheritanceTargetV1::make("   ").error().display();
  const struct {
    std::string_view provider;
    std::vector<std::pair<K, std::string>> values;
    std::string error;  // empty: saves
  } rows[] = {
      {"chat", {}, ""},
      {"oai", {{K::levels, "low, , high"}, {K::default_level, "high"}}, ""},
      {"oai", {{K::levels, "low, low"}}, "Duplicate effort level: low"},
      {"oai", {{K::levels, " , "}}, "Effort reasoning requires at least one level."},
      {"oai", {{K::default_level, "max"}}, "Default level max must be one of the listed levels."},
      {"oai", {{K::levels, "none, high"}, {K::default_level, "none"}, {K::can_disable, "no"}},
       "Default level none requires can_disable to be enabled."},
      {"oai", {{K::levels, "none, high"}, {K::default_level, "none"}, {K::can_disable, "yes"}}, ""},
      {"chat", {{K::name, "   "}}, "Model name cannot be empty."},
      {"chat", {{K::compaction_threshold, "1"}}, "Compaction Threshold must be in (0.0, 1.0)."},
      {"chat", {{K::compaction_threshold, "0"}}, "Compaction Threshold must be in (0.0, 1.0)."},
      {"chat", {{K::compaction_threshold, "nan"}}, "Compaction Threshold must be in (0.0, 1.0)."},
      {"chat", {{K::compaction_threshold, "half"}}, "Compaction Threshold must be a number."},
      {"chat", {{K::compaction_threshold, "0.85"}}, ""},
      {"chat", {{K::cache_warming_interval, "0"}}, ""},
      {"chat", {{K::cache_warming_interval, "86400"}}, ""},
      {"chat", {{K::cache_warming_interval, "86401"}},
       "Cache Warming Interval must be 0 (disabled) or between 1 and 86400 seconds."},
      {"chat", {{K::cache_warming_interval, "soon"}}, "Cache Warming Interval must be a whole number."},
      {"chat", {{K::max_tool_batch_size, ""}}, "Max Tool Batch Size must be a positive integer."},
      {"chat", {{K::max_tool_batch_size, "0"}}, "Max Tool Batch Size must be greater than 0."},
      {"chat", {{K::context_window, ""}, {K::max_tokens, ""}, {K::max_output, ""}}, ""},
      {"chat", {{K::context_window, "0"}}, "Context Window must be greater than 0."},
      {"chat", {{K::max_tokens, "-5"}}, "Max Tokens must be a positive integer."},
      {"chat", {{K::max_output, "4294967296"}}, "Max Output / Turn must be a positive integer."},
      {"chat", {{K::parent_model, "   "}}, parent_error},
  };
  for (const auto& row : rows) {
    AuthorForm form = new_author_form(providers(), row.provider, "m1");
    for (const auto& [kind, text] : row.values) set(form, kind, text);
    const auto saved = read_model_form(form);
    if (row.error.empty())
      EXPECT_TRUE(saved.has_value()) << row.provider << ": " << saved.error();
    else
      EXPECT_EQ(saved ? std::string("saved") : saved.error(), row.error) << row.provider;
  }

  AuthorForm chat = new_author_form(providers(), "chat", "m1");
  EXPECT_EQ(read_model_form(chat)->reasoning, Reasoning{});
  AuthorForm oai = new_author_form(providers(), "oai", "m1");
  set(oai, K::levels, "low, , high");
  set(oai, K::default_level, "");
  EXPECT_EQ(read_model_form(oai)->reasoning,
            (Reasoning{Reasoning::Effort{"custom", false, {"low", "high"}, std::nullopt}}));
  AuthorForm ant = new_author_form(providers(), "ant", "m1");
  EXPECT_EQ(read_model_form(ant)->reasoning, (Reasoning{Reasoning::Thinking{true}}));
  set(chat, K::stop_sequences, "END, , STOP ");
  set(chat, K::cache_warming_interval, "0");
  const auto saved = read_model_form(chat);
  EXPECT_EQ(saved->stop_sequences, (std::vector<std::string>{"END", "STOP"}));
  EXPECT_EQ(saved->cache_warming_interval_secs, std::optional<std::uint32_t>(0));
}

TEST(ModelForm, NumberChecks) {
  const struct {
    std::string_view field, text;
    std::optional<std::string> error;
  } rows[] = {
      {"Max Tool Batch Size", "0", "must be greater than 0"},
      {"Max Tool Batch Size", "", "must be a positive integer"},
      {"Max Tool Batch Size", " 12 ", std::nullopt},
      {"Context Window", "", std::nullopt},
      {"Context Window", "1.5", "must be a positive integer"},
  };
  for (const auto& row : rows) EXPECT_EQ(validate_model_number(row.field, row.text), row.error) << row.field << row.text;
}

TEST(ModelForm, ChoicesAndEffortSets) {
  AuthorForm form = new_author_form(providers(), "oai", "m1");
  const config::EffectiveConfig effective;
  // A stored set that is no longer offered stays choosable as the current value.
  apply_field_choice(form, K::effort_set, "deepseek_v4");
  EXPECT_EQ(find_field(form, K::levels)->state, FieldState::read_only);
  const auto sets = field_choices(form, effective, K::effort_set);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->options.size(), config::current_reasoning_effort_sets().size() + 2);
  EXPECT_EQ(sets->options[sets->options.size() - 2], (OptionEntry{"Custom", "custom"}));
  EXPECT_EQ(sets->options.back(), (OptionEntry{"Current (deepseek_v4)", "deepseek_v4"}));

  // Custom keeps the typed levels and keeps the default only when it is one of them.
  apply_field_choice(form, K::effort_set, "custom");
  set(form, K::levels, "low, high");
  set(form, K::default_level, "high");
  apply_field_choice(form, K::effort_set, "custom");
  EXPECT_EQ(field_text(form, K::levels), "low, high");
  EXPECT_EQ(field_text(form, K::default_level), "high");
  set(form, K::default_level, "medium");
  apply_field_choice(form, K::effort_set, "custom");
  EXPECT_EQ(field_text(form, K::default_level), "");
  const auto levels = field_choices(form, effective, K::default_level);
  EXPECT_EQ(levels->options, (std::vector<OptionEntry>{{"Unset", ""}, {"low", "low"}, {"high", "high"}}));

  apply_field_choice(form, K::reasoning, "none");
  EXPECT_EQ(find_field(form, K::levels), nullptr);
  EXPECT_EQ(find_field(form, K::can_disable), nullptr);
  apply_field_choice(form, K::reasoning, "thinking");
  EXPECT_EQ(field_text(form, K::can_disable), "yes");
  EXPECT_FALSE(field_choices(form, effective, K::context_window));
}

TEST(ModelForm, Annotations) {
  const std::string indent(22, ' ');
  const struct {
    std::string context, max_output, max_tokens, threshold;
    std::optional<std::string> output_line, compaction_line;
    bool bold = false;
  } rows[] = {
      {"200000", "", "", "", std::nullopt,
       indent + "compaction triggers at ~158K tokens (auto threshold: (200K context \u2212 40960 reserve) \u2192 79%) "
                "\u2014 usually safer"},
      {"200000", "64000", "", "",
       indent + "exceeds recommended limit of 32768 for a 200000-token context window",
       indent + "compaction triggers at ~136K tokens (auto threshold: (200K context \u2212 64000 reserve) \u2192 68%) "
                "\u2014 usually safer"},
      {"", "64000", "32000", "",
       indent + "exceeds max tokens ceiling (32000); the provider may reject the request", std::nullopt},
      {"200000", "", "", "1", std::nullopt, indent + "compaction triggers at ~200K tokens (threshold 100%) \u2014 off"},
      {"200000", "", "", "0.97", std::nullopt,
       indent + "compaction triggers at ~194K tokens (threshold 97% (set max output to assess)) \u2014 this is a bad idea",
       true},
      {"200000", "", "", "0.92", std::nullopt,
       indent + "compaction triggers at ~184K tokens (threshold 92% (set max output to assess)) \u2014 risky", true},
      {"200000", "", "", "0.9", std::nullopt,
       indent + "compaction triggers at ~180K tokens (threshold 90% (set max output to assess)) \u2014 usually safer"},
      {"500", "", "", "", std::nullopt,
       indent + "compaction triggers at ~0 tokens (auto threshold: (500 context \u2212 40960 reserve) \u2192 1%) "
                "\u2014 usually safer"},
      {"0", "64000", "", "", std::nullopt, std::nullopt},
      {"many", "64000", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    AuthorForm form = new_author_form(providers(), "chat", "m1");
    set(form, K::context_window, row.context);
    set(form, K::max_output, row.max_output);
    set(form, K::max_tokens, row.max_tokens);
    set(form, K::compaction_threshold, row.threshold);
    const auto output = max_output_annotation(form);
    const auto compaction = compaction_annotation(form);
    EXPECT_EQ(output ? std::optional(output->text) : std::nullopt, row.output_line) << row.context << row.threshold;
    EXPECT_EQ(compaction ? std::optional(compaction->text) : std::nullopt, row.compaction_line)
        << row.context << row.threshold;
    if (compaction) {
      EXPECT_EQ(compaction->kind == Annotation::Kind::compaction_risky, row.bold) << row.threshold;
    }
  }
}

}  // namespace
}  // namespace ow::cli::configurator
