// The authored writer block by block: a document read and written as YAML gives the expected
// text (defaults left out as each block writes them), and that text reads back to the same
// value. The daemon, MCP, integrations, session, tui and permission blocks have their own
// tables beside their other tests.
#include <gtest/gtest.h>

#include "base/record/yaml_writer.hpp"
#include "config/authored_config.hpp"
#include "config/test_support.hpp"

namespace ow::config::round_trip_test {
namespace {

struct Row {
  std::string yaml;
  std::string written;   // the authored writer's YAML
};

template <class T>
void check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto read = read_yaml<T>(row.yaml);
    ASSERT_TRUE(read) << row.yaml << ": " << read.error();
    EXPECT_EQ(rl::to_yaml(*read), row.written) << row.yaml;
    auto again = read_yaml<T>(row.written);
    ASSERT_TRUE(again) << row.written << ": " << again.error();
    EXPECT_EQ(*again, *read) << row.written;
  }
}

TEST(AuthoredWriter, Root) {
  check<AuthoredConfig>({
      {"{}", "version: 4\n"},
      {"{version: 3, config_command_substitution: false, mcp_servers: {}, facets: {}}",
       "version: 3\nconfig_command_substitution: false\n"},
      {"{plugins: {notes: {enabled: true, tags: [a, 1.5, null]}}, default_permission_matcher: autonomous, "
       "autonomous_permission_matcher: {classifier_model: '@mg:fast'}}",
       "version: 4\ndefault_permission_matcher: autonomous\nautonomous_permission_matcher:\n  classifier_model: "
       "\"@mg:fast\"\n  max_consecutive_denials: 3\nplugins:\n  notes:\n    enabled: true\n    tags:\n      - a\n"
       "      - 1.5\n      - null\n"},
      {"{subagents: {review: [ostrawind://agents/review.md]}, facets: {plan: {source: ./facets/plan.md}}, data: {}}",
       "version: 4\nfacets:\n  plan:\n    source: \"./facets/plan.md\"\nsubagents:\n  review:\n    source: "
       "\"ostrawind://agents/review.md\"\ndata: {}\n"},
      {"{data: {automatic_crash_reporting: false}, updates: {channel: stable}}",
       "version: 4\ndata:\n  automatic_crash_reporting: false\nupdates:\n  channel: stable\n"},
      {"{modelgroups: {fast: tiny, chain: [tiny, '@mg:fast', 'big(high)[k=v]']}}",
       "version: 4\nmodelgroups:\n  fast: tiny\n  chain:\n    - tiny\n    - \"@mg:fast\"\n    - \"big(high)[k=v]\"\n"},
  });
}

TEST(AuthoredWriter, Providers) {
  check<AuthoredProviderInstance>({
      {"{kind: {type: custom_open_ai_compatible}}", "kind:\n  type: custom_open_ai_compatible\n"},
      {"{kind: {type: catalog, name: openai}, enabled: false, auth: {type: static_key, key: '${OPENAI_API_KEY}'}, "
       "headers: {X-Team: core}, prompt_cache_key: false}",
       "kind:\n  type: catalog\n  name: openai\nenabled: false\nauth:\n  type: static_key\n  key: \"${OPENAI_API_KEY}\"\n"
       "headers:\n  X-Team: core\nprompt_cache_key: false\n"},
      {"[{type: custom_anthropic_compatible}, null, 'https://gw.example.test', {type: codex_device, profile: codex}, "
       "anthropic_messages]",
       "kind:\n  type: custom_anthropic_compatible\nurl: \"https://gw.example.test\"\nauth:\n  type: codex_device\n"
       "  profile: codex\nprotocol: anthropic_messages\n"},
  });
}

TEST(AuthoredWriter, Models) {
  check<AuthoredModelOverride>({
      {"{}", "{}\n"},
      {"{provider: p, provider_name: m-1, class: mini, context_window: 200000, compaction_threshold: 0.8, "
       "stop_sequences: [\"\\n\\nHuman:\"], tool_loading: native_deferred, inherits: base, cache_warming_interval_secs: 0}",
       "provider_name: m-1\nclass: mini\nstop_sequences:\n  - \"\\n\\nHuman:\"\nprovider: p\ncontext_window: 200000\n"
       "compaction_threshold: 0.8\ntool_loading: native_deferred\ninherits: base\ncache_warming_interval_secs: 0\n"},
      {"{reasoning: {type: effort, levels: [low, high], default_level: high}, supports_vision: true}",
       "reasoning:\n  type: effort\n  levels:\n    - low\n    - high\n  default_level: high\nsupports_vision: true\n"},
  });
}

TEST(AuthoredWriter, GlobalOnlyBlocks) {
  check<UpdatesConfig>({{"{}", "{}\n"}, {"{automatic_check: false}", "automatic_check: false\n"}});
  check<TelemetryConfig>({
      {"{protocol: http/protobuf, endpoint: 'http://localhost:4318', headers: {}}",
       "protocol: http/protobuf\nendpoint: \"http://localhost:4318\"\n"},
      // An authored layer keeps its headers; only diagnostics and the resolved form leave them out.
      {"{protocol: grpc, endpoint: 'http://c:4317', headers: {Authorization: '${OTEL_TOKEN}'}, service_name: ow}",
       "protocol: grpc\nendpoint: \"http://c:4317\"\nheaders:\n  Authorization: \"${OTEL_TOKEN}\"\nservice_name: ow\n"},
  });
  check<PluginTrustConfig>({
      {"{}", "{}\n"},
      {"{allow_unsigned_local: true, trusted_publishers: [{plugin_name: notes, issuer: 'https://id.test', identity: "
       "a@b}]}",
       "allow_unsigned_local: true\ntrusted_publishers:\n  - plugin_name: notes\n    issuer: \"https://id.test\"\n"
       "    identity: \"a@b\"\n"},
  });
  check<PermissionSettingsConfig>({
      {"{}", "{}\n"},
      {"{secret_files: [.env], secret_words: [hunter2]}", "secret_words:\n  - hunter2\nsecret_files:\n  - \".env\"\n"},
  });
}

// Plugin names: the reader applies the name's own checks, first broken rule first.
TEST(AuthoredWriter, PluginNamesAreValidatedWhenRead) {
  struct NameRow {
    std::string name;
    std::string error;
  };
  for (const NameRow& row : std::vector<NameRow>{
           {"''", "plugin name must not be empty"},
           {"'n\xC3\xB6tes'", "plugin name must be ASCII"},
           {std::string(65, 'a'), "plugin name exceeds the 64-byte limit (65 bytes)"},
           {"'1notes'", "plugin name must start with a lowercase letter"},
           {"Notes", "plugin name must start with a lowercase letter"},
           {"no_tes", "plugin name may contain only lowercase letters, digits, and hyphens"},
       }) {
    auto read = read_yaml<PluginTrustConfig>("{trusted_publishers: [{plugin_name: " + row.name +
                                             ", issuer: 'https://id.test', identity: a}]}");
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error(), row.error) << row.name;
  }
}

}  // namespace
}  // namespace ow::config::round_trip_test
