// The configuration schema against python3-jsonschema: the sample documents validate, and a
// document the reader refuses is refused by the schema too. (A project layer that only
// overrides part of an entry is no document of its own, so the samples are complete layers.)
#include <cstdlib>
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "config/document/readers.hpp"
#include "config/json_schema.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

TEST(ConfigJsonSchema, SampleDocumentsValidate) {
  OW_SKIP_WITHOUT_PEER(have_jsonschema(), "python3-jsonschema (run scripts/install-deps)");
  const base::TempDir tmp;
  const fs::path& dir = tmp.path();
  const std::string schema = rl::schema_text(app_config_json_schema());
  for (const std::string sample : {"blocks", "layered"}) {
    auto doc = parse_yaml(config_fixture(sample, "global.yaml"));
    ASSERT_TRUE(doc) << sample;
    EXPECT_EQ(validate_with_jsonschema(dir, schema, to_json_text(*doc)), 0) << sample;
  }
  // Refused by both: an unknown key in a closed block, a spice level out of range.
  EXPECT_NE(validate_with_jsonschema(dir, schema, R"({"permissions": {"secret_word": ["x"]}})"), 0);
  EXPECT_NE(validate_with_jsonschema(dir, schema, R"({"daemon": {"spice_level": 3}})"), 0);
}

TEST(ConfigJsonSchema, Layout) {
  const auto schema = app_config_json_schema().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : schema) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "title", "description", "$schema", "$defs"}));
  const auto& props = schema.at("properties").as_object();
  EXPECT_FALSE(props.contains("defaults"));
  EXPECT_FALSE(props.contains("legacy_tier_roots"));
  EXPECT_EQ(props.at("version").at("default"), 4);
  const auto& defs = schema.at("$defs").as_object();
  for (std::string_view name : {"DaemonConfig", "TlsConfig", "RetryConfig", "SpiceLevel", "McpServerConfig",
                                "PluginTrustConfig", "PermissionSettingsConfig", "TelemetryConfig", "IntegrationsConfig"})
    EXPECT_TRUE(defs.contains(name)) << name;
  EXPECT_EQ(defs.at("PermissionSettingsConfig").at("additionalProperties"), false);
  EXPECT_FALSE(defs.at("DaemonConfig").as_object().contains("additionalProperties"));
  EXPECT_EQ(defs.at("DaemonConfig").at("properties").at("spice_level").at("default"), 1);
  EXPECT_EQ(defs.at("DaemonConfig").at("properties").at("plugin_hook_queue_capacity").at("maximum"), 10000);

  // The terminal interface block: dashed keys, no alias, no unknown-key restriction.
  const auto& tui = defs.at("TuiConfig").as_object();
  EXPECT_EQ(tui.at("description"), "Terminal interface display settings.");
  EXPECT_FALSE(tui.contains("additionalProperties"));
  const auto& tui_props = tui.at("properties").as_object();
  EXPECT_FALSE(tui_props.contains("showAllThinkingBlocks"));
  EXPECT_EQ(tui_props.at("minimize_autonomous_permission_cards").at("default"), false);
  EXPECT_EQ(tui_props.at("theme").at("default"), "auto");
  EXPECT_FALSE(tui_props.at("status-line").as_object().contains("default"));
  EXPECT_FALSE(tui_props.at("sidebar").as_object().contains("description"));
  EXPECT_TRUE(tui_props.at("keyboard").as_object().contains("description"));
  EXPECT_EQ(defs.at("TuiSidebarConfig").at("properties").at("width").at("maximum"), 65535);
  EXPECT_EQ(defs.at("TuiStatusLineItem").at("required"), boost::json::array{"kind"});
  EXPECT_FALSE(defs.at("TuiStatusLineKind").as_object().contains("description"));
  EXPECT_EQ(defs.at("TuiCommandKeyBinding").at("type"), "array");
}

}  // namespace
}  // namespace ow::config
