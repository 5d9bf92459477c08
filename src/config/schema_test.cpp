// Reading and writing the configuration document's records: the root, model and provider
// entries, reasoning fragments and the test provider's script.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "config/authored_config.hpp"
#include "config/document/readers.hpp"
#include "config/loader/convert.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

TEST(AuthoredConfigRecord, RootKeys) {
  auto empty = read_yaml<AuthoredConfig>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AuthoredConfig{});
  EXPECT_EQ(rl::to_json(*empty), R"({"version":4})");

  EXPECT_EQ(read_yaml<AuthoredConfig>("providers: null").error(), "invalid type: null, expected a map");
  EXPECT_EQ(read_yaml<AuthoredConfig>("data: null")->data, std::nullopt);
  EXPECT_EQ(read_yaml<AuthoredConfig>("legacy_tier_roots: [b, a, a]")->legacy_tier_roots,
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_yaml<AuthoredConfig>("version: 4\nversion: 3").error(), "duplicate field `version`");

  auto legacy = read_yaml<AuthoredConfig>("defaults: {full: m}\nlegacy_tier_roots: [x]");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->defaults.full, "m");
  EXPECT_EQ(rl::to_json(*legacy), R"({"version":4})");

  auto matcher = read_yaml<AuthoredConfig>("autonomous_permission_matcher: {}");
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->autonomous_permission_matcher->max_consecutive_denials, 3u);
  EXPECT_EQ(rl::to_json(*matcher), R"({"version":4,"autonomous_permission_matcher":{"max_consecutive_denials":3}})");
  EXPECT_EQ(read_yaml<AuthoredConfig>("default_permission_matcher: sometimes").error(),
            "unknown variant `sometimes`, expected one of `standard`, `bypass`, `bypass_plus`, `autonomous`");
}

TEST(AuthoredConfigRecord, UnknownKeysAreReportedWithTheirPath) {
  struct Row {
    std::string yaml;
    std::string path;
  };
  for (const Row& row : {Row{"x: 1", "$.x"}, Row{"autonomous_permission_matcher: {x: 1}", "$.autonomous_permission_matcher.?.x"},
                         Row{"models: {fast: {colour: red}}", "$.models.fast.colour"},
                         Row{"providers: {p: {kind: {type: custom_open_ai_compatible}, timeout: 3}}", "$.providers.p.timeout"}}) {
    base::log::Capture capture;
    auto doc = parse_yaml(row.yaml);
    ASSERT_TRUE(doc);
    ASSERT_TRUE(authored_from_value(*doc, std::nullopt, {})) << row.yaml;
    auto lines = capture.lines_with_message("ignoring unknown config field");
    ASSERT_EQ(lines.size(), 1u) << row.yaml;
    EXPECT_NE(lines[0].find("\"path\":\"" + row.path + "\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("source_path"), std::string::npos);
  }
}

TEST(AuthoredConfigRecord, EntryNames) {
  EXPECT_EQ(validate_config_entry_name("", "server name"), "server name must not be empty");
  for (std::string_view bad : {"_a", "a__b"})
    EXPECT_EQ(validate_config_entry_name(bad, "server name"), "server name must not start with '_' or contain '__'");
  for (std::string_view bad : {"a.b", "\xC3\xBC"})
    EXPECT_EQ(validate_config_entry_name(bad, "auth key name"),
              "auth key name must contain only ASCII alphanumeric, '_', or '-' characters");
  EXPECT_EQ(validate_config_entry_name("a_b-1", "server name"), std::nullopt);
}

TEST(ModelEntries, ReadAndWrite) {
  auto empty = read_yaml<AuthoredModelOverride>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(rl::to_json(*empty), "{}");
  EXPECT_EQ(read_yaml<AuthoredModelOverride>("compaction_strategy: Native")->compaction_strategy, CompactionStrategy::local);
  EXPECT_EQ(read_yaml<AuthoredModelOverride>("compaction_strategy: native")->compaction_strategy, CompactionStrategy::native);
  EXPECT_EQ(read_yaml<AuthoredModelOverride>("variant: Claude").error(),
            "unknown variant `Claude`, expected one of `claude`, `openai`, `gemini`, `other`");
  EXPECT_EQ(model_variant_from_string("Claude"), ModelVariant::other);
  EXPECT_EQ(model_variant_from_string("mistral"), ModelVariant::other);
  EXPECT_EQ(model_variant_from_string("gemini"), ModelVariant::gemini);

  EXPECT_EQ(read_yaml<AuthoredModelOverride>("inherits: '   '").error(),
            "model inheritance target must not be whitespace-only");
  EXPECT_EQ(read_yaml<AuthoredModelOverride>("inherits: " + std::string(257, 'a')).error(),
            "model inheritance target must not exceed 256 UTF-8 bytes (got 257)");
  const std::string exact = " " + std::string(255, 'a');
  EXPECT_EQ(read_yaml<AuthoredModelOverride>("inherits: '" + exact + "'")->inherits->as_str(), exact);

  ModelConfig m;
  m.name = "m";
  m.provider_name = "p-m";
  m.provider = "p";
  EXPECT_EQ(rl::to_json(m),
            R"({"name":"m","provider_name":"p-m","variant":"other","provider":"p","supports_vision":false,)"
            R"("max_tool_batch_size":8,"flaky_model_containment":false})");
}

TEST(ModelEntries, OutputTokenDefaults) {
  struct Row {
    std::optional<std::uint32_t> window;
    std::uint32_t max;
    std::uint32_t reserve;
  };
  for (const Row& row : {Row{200000, 32768, 40960}, Row{50000, 25000, 40960}, Row{1, 0, 40960}, Row{204800, 32768, 40960},
                         Row{204801, 49152, 57344}, Row{256001, 65536, 75776}, Row{409601, 65536, 81920},
                         Row{std::nullopt, 65536, 81920}}) {
    auto d = output_token_defaults_for_context_window(row.window);
    EXPECT_EQ(d.max_output_tokens, row.max) << row.window.value_or(0);
    EXPECT_EQ(d.compaction_reserve_tokens, row.reserve) << row.window.value_or(0);
  }
}

TEST(ReasoningFragments, MergeOntoABase) {
  using C = ModelReasoningCapability;
  const C effort{C::Effort{"standard", true, {"low", "medium", "high"}, std::nullopt}};
  const C thinking{C::Thinking{true}};
  struct Row {
    std::string fragment;
    std::optional<C> base;
    C expected;
    std::vector<std::string> diagnostics;
  };
  const std::vector<Row> rows = {
      {"{type: effort, default_level: high}", effort, C{C::Effort{"standard", true, {"low", "medium", "high"}, "high"}}, {}},
      {"{type: effort, default_level: high}", thinking, C{C::Effort{"", false, {}, "high"}},
       {"models.m.reasoning.effort_set: effort reasoning requires effort_set",
        "models.m.reasoning.can_disable: effort reasoning requires can_disable",
        "models.m.reasoning.levels: effort reasoning requires levels"}},
      {"{type: effort, effort_set: s, can_disable: false, levels: [none, low], default_level: none}", std::nullopt,
       C{C::Effort{"s", false, {"none", "low"}, "none"}},
       {"warning: models.m.reasoning.default_level: a none default_level requires can_disable",
        "warning: models.m.reasoning.levels: a none level requires can_disable"}},
      {"{type: thinking}", thinking, thinking, {}},
      {"{type: thinking}", C{C::NoReasoning{}}, C{C::Thinking{false}},
       {"models.m.reasoning.can_disable: thinking reasoning requires can_disable"}},
      {"{type: no_reasoning, levels: [x]}", effort, C{C::NoReasoning{}}, {}},
  };
  for (const Row& row : rows) {
    auto fragment = read_yaml<AuthoredReasoningFragment>(row.fragment);
    ASSERT_TRUE(fragment) << row.fragment << ": " << fragment.error();
    std::vector<ConfigDiagnostic> found;
    EXPECT_EQ(fragment->merge_onto(row.base, "m", found), row.expected) << row.fragment;
    std::vector<std::string> shown;
    for (const auto& d : found) shown.push_back(d.display());
    EXPECT_EQ(shown, row.diagnostics) << row.fragment;
  }
  EXPECT_EQ(read_yaml<AuthoredReasoningFragment>("{levels: [a]}").error(), "missing field `type`");
  EXPECT_EQ(read_yaml<AuthoredReasoningFragment>("{type: auto}").error(),
            "unknown variant `auto`, expected one of `no_reasoning`, `effort`, `thinking`");

  for (const C& c : {effort, thinking, C{C::NoReasoning{}}, C{C::Effort{"x", false, {"a"}, "a"}}})
    EXPECT_TRUE(AuthoredReasoningFragment::from_capability(c).is_complete_and_matches(c));
  EXPECT_FALSE(read_yaml<AuthoredReasoningFragment>("{type: thinking}")->is_complete_and_matches(thinking));
  EXPECT_FALSE(read_yaml<AuthoredReasoningFragment>("{type: effort, effort_set: s, can_disable: false, levels: [a]}")
                   ->is_complete_and_matches(C{C::Effort{"s", false, {"a"}, "a"}}));
}

TEST(ProviderEntries, ReadAndWrite) {
  auto minimal = read_yaml<AuthoredProviderInstance>("kind: {type: custom_open_ai_compatible}");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(rl::to_json(*minimal), R"({"kind":{"type":"custom_open_ai_compatible"}})");
  EXPECT_EQ(rl::to_json(*read_yaml<AuthoredProviderInstance>("{kind: {type: catalog, name: openai}, enabled: false}")),
            R"({"kind":{"type":"catalog","name":"openai"},"enabled":false})");
  struct Row {
    std::string yaml;
    std::string error;
  };
  for (const Row& row : {
           Row{"{kind: {type: custom_open_ai_compatible}, auth: {type: static_key}}", "missing field `key`"},
           Row{"{kind: {type: custom_open_ai_compatible}, auth: {type: codex_device}}", "missing field `profile`"},
           Row{"{kind: {type: custom_open_ai_compatible}, auth: {type: static_key, key: k, format: bearer}}",
               "unknown variant `bearer`, expected one of `bearer_token`, `anthropic_x_api_key`, `azure_api_key`"},
           Row{"{url: x}", "missing field `kind`"},
           Row{"[]", "invalid length 0, expected struct AuthoredProviderInstance with 10 elements"},
           Row{"{kind: {type: custom_open_ai_compatible}, kind: {type: custom_open_ai_compatible}}", "duplicate field `kind`"},
       }) {
    auto read = read_yaml<AuthoredProviderInstance>(row.yaml);
    ASSERT_FALSE(read) << row.yaml;
    EXPECT_EQ(read.error(), row.error) << row.yaml;
  }
  auto positional = read_yaml<AuthoredProviderInstance>("[{type: custom_open_ai_compatible}, true, 'http://h']");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->url, "http://h");

  EXPECT_EQ(normalize_static_key("  a.b.c\n"), "a.b.c");
  for (std::size_t i = 0; i < kApiTypeCount; ++i)
    EXPECT_EQ(cannot_force_tool_choice(static_cast<ApiType>(i)), static_cast<ApiType>(i) == ApiType::Copilot);
  EXPECT_EQ(rl::to_json(ApiType::Anthropic), R"("anthropic")");
  EXPECT_EQ(rl::to_json(ProviderProtocol::Anthropic), R"("anthropic_messages")");

  ProviderConfig p;
  p.name = "gw";
  p.url = "https://gw";
  p.api_type = ApiType::Anthropic;
  p.auth = RuntimeProviderAuthConfig{RuntimeProviderAuthConfig::StaticKey{"sk-secret", AuthFormat::anthropic_x_api_key}};
  p.headers.insert_or_assign("X-Trace", "t0ken");
  EXPECT_EQ(rl::to_json(p),
            R"({"name":"gw","url":"https://gw","auth":{"type":"static_key","key":"<redacted>","format":)"
            R"("anthropic_x_api_key"},"api_type":"anthropic","dynamic":false,"headers":{"X-Trace":"<redacted>"},)"
            R"("prompt_cache_key":true})");
}

TEST(TestProviderScript, Shapes) {
  struct Row {
    std::string yaml;
    std::string written;   // compact JSON, or the read error
  };
  const std::vector<Row> rows = {
      {"[[], error]", R"({"rules":[],"default":"error"})"},
      {"[]", "invalid length 1, expected struct TestProviderConfig with 2 elements"},
      {"{rules: []}", "missing field `default`"},
      {"{default: {ignore: {text: ok}}}", R"({"rules":[],"default":{"ignore":{"text":"ok"}}})"},
      {"{default: sometimes}", "unknown variant `sometimes`, expected `ignore` or `error`"},
      {"{default: error, rules: [{matcher: {model: tiny}, response: {text: done}, count: 0, extra: 1}]}",
       R"({"rules":[{"matcher":{"model":"tiny"},"response":{"text":"done"},"count":0}],"default":"error"})"},
      {"{default: error, rules: [[{exact: hi}, hang]]}",
       R"({"rules":[{"matcher":{"exact":"hi"},"response":"hang"}],"default":"error"})"},
      {"{default: error, rules: [{matcher: {exact: hi}, response: {hang: null}}]}",
       R"({"rules":[{"matcher":{"exact":"hi"},"response":"hang"}],"default":"error"})"},
      {"{default: error, rules: [{matcher: exact, response: hang}]}", "invalid type: unit variant, expected newtype variant"},
      {"{default: error, rules: [{matcher: {exact: a, model: b}, response: hang}]}",
       "invalid value: map, expected map with a single key"},
      {"{default: error, rules: [{matcher: {fuzzy: a}, response: hang}]}",
       "unknown variant `fuzzy`, expected one of `exact`, `substring`, `regex`, `history_contains`, "
       "`system_prompt_contains`, `system_prompt_regex`, `tool_exposed`, `model`"},
      {"{default: error, rules: [{matcher: {exact: a}, response: hang, count: -1}]}",
       "invalid value: integer `-1`, expected u32"},
      {"{default: error, rules: [{matcher: {exact: a}, response: error}]}",
       "invalid type: unit variant, expected newtype variant"},
      {"{default: error, rules: [{matcher: {exact: a}, response: refusal}]}",
       "invalid type: unit variant, expected newtype variant"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {refusal: {}}}]}",
       R"({"rules":[{"matcher":{"exact":"a"},"response":{"refusal":{"reason":null}}}],"default":"error"})"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {text_with_usage: {text: t, input_tokens: 1}}}]}",
       R"({"rules":[{"matcher":{"exact":"a"},"response":{"text_with_usage":{"text":"t","input_tokens":1,)"
       R"("output_tokens":0}}}],"default":"error"})"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {text_with_usage: {text: t, input_tokens: 1, "
       "cache_read_input_tokens: 0}}}]}",
       R"({"rules":[{"matcher":{"exact":"a"},"response":{"text_with_usage":{"text":"t","input_tokens":1,)"
       R"("output_tokens":0,"cache_read_input_tokens":0}}}],"default":"error"})"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {usage: {input_tokens: 1}}}]}",
       "missing field `output_tokens`"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {flex_queue: {entries: [[0, hang]]}}}]}",
       "unknown variant `hang`, expected one of `text`, `text_chunks`, `error`, `tool_use`, `raw_tool_use`, "
       "`provider_error`, `refusal`, `usage`, `inference_outcome`, `empty`"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {flex_queue: {entries: [[5]]}}}]}",
       "invalid length 1, expected struct FlexQueueEntry with 2 elements"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {provider_error: {error: {type: canceled}, "
       "phase: {mid_stream: null}}}}]}",
       R"({"rules":[{"matcher":{"exact":"a"},"response":{"provider_error":{"error":{"type":"canceled"},)"
       R"("phase":"mid_stream"}}}],"default":"error"})"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {provider_error: {error: {type: canceled}, "
       "phase: late}}}]}",
       "unknown variant `late`, expected one of `stream_start`, `mid_stream`, `mid_stream_pre_content`, "
       "`mid_stream_after_reasoning`, `mid_stream_after_delta`, `mid_stream_after_usage`"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {tool_use: {calls: [[c1, glob]]}}}]}",
       "invalid length 2, expected struct TestToolCall with 3 elements"},
      {"{default: error, rules: [{matcher: {exact: a}, response: {inference_outcome: {status: odd, "
       "normalized_interpretation: equivalent}}}]}",
       R"({"rules":[{"matcher":{"exact":"a"},"response":{"inference_outcome":{"status":"odd",)"
       R"("raw_provider_values":{},"normalized_interpretation":"equivalent"}}}],"default":"error"})"},
  };
  for (const Row& row : rows) {
    auto read = read_yaml<TestProviderConfig>(row.yaml);
    EXPECT_EQ(read ? rl::to_json(*read) : read.error(), row.written) << row.yaml;
  }
  EXPECT_EQ(TestMatcher::make(TestMatcher::Kind::substring, "list the files").label(), "substring(list the files)");
  EXPECT_EQ(TestMatcher::make(TestMatcher::Kind::tool_exposed, "read").label(), "tool_exposed(read)");
}

}  // namespace
}  // namespace ow::config
