// Both settings units side by side: the product's answers the built-in value whatever the
// environment holds; the test build's answers OW_E2E_<NAME> when set.
#include "build_settings/build_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "build_settings/values.hpp"

namespace ow::build_settings::e2e_unit {
#define OW_DECLARE_E2E(name, env, value) std::string_view name();
OW_BUILD_SETTINGS(OW_DECLARE_E2E)
#undef OW_DECLARE_E2E
}  // namespace ow::build_settings::e2e_unit

#define OW_BUILD_SETTINGS_NAMESPACE ow::build_settings::e2e_unit
#include "build_settings/e2e/e2e_settings.cpp"

namespace ow::build_settings {
namespace {

struct Row {
  const char* env;
  std::string_view built_in;
  std::string_view (*product)();
  std::string_view (*e2e)();
};

#define OW_ROW(name, env, value) Row{"OW_E2E_" env, value, &name, &e2e_unit::name},
const Row kRows[] = {OW_BUILD_SETTINGS(OW_ROW)};
#undef OW_ROW

TEST(BuildSettings, TheProductIgnoresTheTestOverridesAndTheTestBuildReadsThem) {
  ASSERT_EQ(std::size(kRows), 43u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.env);
    // A test seam (and the trust root file, the update feed's settings and the account servers,
    // unless a build sets them) is empty in the product; every other value is an HTTPS address.
    const std::string_view env = row.env;
    if (env == "OW_E2E_PLUGIN_COMMIT_FAILURE_FILE" || env == "OW_E2E_NATIVE_PRESET_URL" ||
        env == "OW_E2E_PLUGIN_HTTP_ADMISSION_CLOSED" ||
        env == "OW_E2E_PLUGIN_HTTP_STREAM_IDLE_MS" || env == "OW_E2E_PLUGIN_CARD_WRITE_HOLD_FILE" ||
        env == "OW_E2E_PLUGIN_CLEAR_FAILURE_FILE" ||
        env == "OW_E2E_PLUGIN_TRUST_ROOT_FILE" || env == "OW_E2E_LIVENESS_TICK_MS" ||
        env == "OW_E2E_PARK_RUNTIME_MS" || env == "OW_E2E_SERVICE_BACKOFF_OVERRIDE_MS" ||
        env == "OW_E2E_TEST_PANIC" || env == "OW_E2E_UPDATE_FEED_URL" || env == "OW_E2E_UPDATE_PUBLIC_KEY" ||
        env == "OW_E2E_UPDATE_CODESIGN_TEAM_ID" ||
        // No account server is built in: without one, stored tokens serve while current.
        env.starts_with("OW_E2E_KIMI_") || env.starts_with("OW_E2E_CODEX_") || env.starts_with("OW_E2E_COPILOT_"))
      EXPECT_EQ(row.built_in, "");
    // The report endpoints are a DSN's host (a name that never resolves) and its project.
    else if (env == "OW_E2E_CRASH_REPORT_HOST" || env == "OW_E2E_FEEDBACK_REPORT_HOST")
      EXPECT_TRUE(row.built_in.ends_with(".invalid")) << row.built_in;
    else if (env.ends_with("_PROJECT"))
      EXPECT_EQ(row.built_in.size(), 36u) << row.built_in;
    else EXPECT_TRUE(row.built_in.starts_with("https://")) << row.built_in;
    ::unsetenv(row.env);
    EXPECT_EQ(row.product(), row.built_in);
    EXPECT_EQ(row.e2e(), row.built_in);
    ::setenv(row.env, "", 1);
    EXPECT_EQ(row.e2e(), row.built_in) << "an empty override is no override";
    ::setenv(row.env, "http://127.0.0.1:9", 1);
    EXPECT_EQ(row.product(), row.built_in);
    EXPECT_EQ(row.e2e(), "http://127.0.0.1:9");
    ::unsetenv(row.env);
  }
  EXPECT_EQ(web_search_brave_url(), "https://api.search.brave.com");
  EXPECT_EQ(decision_typesafe_url(), "https://typesafe.invalid");
}

}  // namespace
}  // namespace ow::build_settings
