#include "extensions/plugin_manifest.hpp"

#include <gtest/gtest.h>

namespace ow::extensions {
namespace {

std::string manifest_outcome(std::string_view text) {
  auto parsed = PluginManifestV1::parse(text);
  if (!parsed) return parsed.error().display();
  return "name=" + parsed->name.as_str() + " version=" + parsed->version.text;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(PluginManifest, ParsesOrRefusesWithTheFieldAtFault) {
  const struct {
    std::string text;
    std::string outcome;
  } rows[] = {
      {R"({"name":"demo","version":"1.2.3-rc.1+build.5","description":"d"})", "name=demo version=1.2.3-rc.1+build.5"},
      {R"( {"description":"","version":"0.0.0","name":"a"} )", "name=a version=0.0.0"},
      {R"({"name":"demo","version":"1.0.0","description":"d","author":"me"})",
       "manifest declares unknown field \"author\""},
      {R"({"name":"demo","name":"demo","version":"1.0.0","description":"d"})",
       "manifest declares duplicate field \"name\""},
      {R"({"name":"demo","version":"1.0.0"})", "manifest is missing required field \"description\""},
      {R"({"name":"demo"})", "manifest is missing required field \"version\""},
      {"{\"" + std::string(70, 'k') + "\":1}", "manifest declares unknown field \"" + std::string(64, 'k') + "\""},
      {R"({"name":"Demo","version":"1.0.0","description":"d"})",
       "manifest name is invalid: plugin name must start with a lowercase letter"},
      {R"({"name":"","version":"1.0.0","description":"d"})", "manifest name is invalid: plugin name must not be empty"},
      {R"({"name":"demo","version":"1.2","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":"v1.2.3","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":"01.2.3","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":"1.2.3-01","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":"1.2.3-","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":" 1.2.3","description":"d"})", "manifest version is not valid SemVer 2.0.0"},
      {R"({"name":"demo","version":"1.2.3+001","description":"d"})", "name=demo version=1.2.3+001"},
      {R"({"name":"demo","version":"1.0.0","description":")" + repeat("é", 512) + "\"}", "name=demo version=1.0.0"},
      {R"({"name":"demo","version":"1.0.0","description":")" + repeat("é", 513) + "\"}",
       "manifest description exceeds 512 characters (513 characters)"},
      {R"({"name":"demo","version":"1.0.0","description":"d"}{})",
       "manifest is not valid JSON: trailing characters at line 1 column 52"},
      {R"({"name":5,"version":"1.0.0","description":"d"})",
       "manifest is not valid JSON: invalid type: integer `5`, expected a string at line 1 column 9"},
      {"[]", "manifest is not valid JSON: invalid type: sequence, expected struct PluginManifestV1 at line 1 column 0"},
      {"{\"name\":\"d\xff\"}", "manifest is not valid JSON: invalid UTF-8 in the manifest text"},
  };
  for (const auto& row : rows) EXPECT_EQ(manifest_outcome(row.text), row.outcome) << row.text;
}

}  // namespace
}  // namespace ow::extensions
