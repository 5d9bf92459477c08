#include "cli/doctor.hpp"

#include <gtest/gtest.h>

#include "rt/runtime.hpp"

namespace ow::cli {
namespace {

// Answers the checks it was given and remembers what it was asked.
class FixtureChecks final : public DoctorChecks {
 public:
  explicit FixtureChecks(std::expected<std::vector<Check>, std::string> answer) : answer_(std::move(answer)) {}
  std::expected<std::vector<Check>, std::string> run(rt::Runtime&, const DoctorInputs& inputs) override {
    asked = inputs;
    return answer_;
  }
  std::optional<DoctorInputs> asked;

 private:
  std::expected<std::vector<Check>, std::string> answer_;
};

struct DoctorRun {
  CommandOutcome outcome;
  std::string out;
};

DoctorRun doctor(std::vector<Check> checks, OutputFormat format, std::optional<std::filesystem::path> config_dir = {}) {
  FixtureChecks source(std::move(checks));
  DoctorRun run;
  run.outcome = run_doctor(DoctorArgs{format}, config_dir, source, [&](std::string_view text) {
    run.out += text;
    return true;
  });
  return run;
}

const std::vector<Check> kMixed = {
    {"configuration", CheckStatus::pass, "loaded /p/.ostrawind/config.yaml"},
    {"mcp server docs", CheckStatus::warn, "timed out after 5 s"},
    {"providers", CheckStatus::fail, "provider `x` has no key"},
};

TEST(Doctor, ChecklistGlyphsAndSummary) {
  const DoctorRun run = doctor(kMixed, OutputFormat::human);
  EXPECT_EQ(run.out,
            "  \u2713 configuration \u2014 loaded /p/.ostrawind/config.yaml\n"
            "  \u26A0 mcp server docs \u2014 timed out after 5 s\n"
            "  \u2717 providers \u2014 provider `x` has no key\n"
            "\n"
            "1 ok, 1 warnings, 1 failures\n");
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().message, "doctor detected failures");
}

TEST(Doctor, WarningsAloneSucceedAndNoChecksIsThreeZeros) {
  const DoctorRun warned = doctor({kMixed[0], kMixed[1]}, OutputFormat::human);
  EXPECT_TRUE(warned.outcome);
  const DoctorRun empty = doctor({}, OutputFormat::human);
  EXPECT_TRUE(empty.outcome);
  EXPECT_EQ(empty.out, "\n0 ok, 0 warnings, 0 failures\n");
}

TEST(Doctor, MachineFormatsCarryTheReportAndStillFail) {
  const DoctorRun json = doctor(kMixed, OutputFormat::json);
  EXPECT_EQ(json.out,
            "{\"checks\":[{\"name\":\"configuration\",\"status\":\"pass\",\"detail\":\"loaded "
            "/p/.ostrawind/config.yaml\"},{\"name\":\"mcp server docs\",\"status\":\"warn\",\"detail\":\"timed out "
            "after 5 s\"},{\"name\":\"providers\",\"status\":\"fail\",\"detail\":\"provider `x` has no key\"}],"
            "\"summary\":{\"total\":3,\"passed\":1,\"warnings\":1,\"failures\":1}}\n");
  EXPECT_EQ(json.outcome.error().message, "doctor detected failures") << "after the output";

  const DoctorRun pretty = doctor({kMixed[0]}, OutputFormat::json_pretty);
  EXPECT_TRUE(pretty.outcome);
  EXPECT_EQ(pretty.out,
            "{\n  \"checks\": [\n    {\n      \"name\": \"configuration\",\n      \"status\": \"pass\",\n"
            "      \"detail\": \"loaded /p/.ostrawind/config.yaml\"\n    }\n  ],\n  \"summary\": {\n"
            "    \"total\": 1,\n    \"passed\": 1,\n    \"warnings\": 0,\n    \"failures\": 0\n  }\n}\n");

  const DoctorRun yaml = doctor({kMixed[1]}, OutputFormat::yaml);
  EXPECT_EQ(yaml.out,
            "checks:\n  - name: \"mcp server docs\"\n    status: warn\n    detail: \"timed out after 5 s\"\nsummary:\n"
            "  total: 1\n  passed: 0\n  warnings: 1\n  failures: 0\n");
}

TEST(Doctor, DirectoriesFollowTheRootConfigOption) {
  FixtureChecks source(std::vector<Check>{});
  const auto ignore = [](std::string_view) { return true; };
  ASSERT_TRUE(run_doctor(DoctorArgs{}, std::filesystem::path("/c"), source, ignore));
  EXPECT_EQ(source.asked->project_config_dir, "/c");
  EXPECT_FALSE(source.asked->global_config_dir);
  EXPECT_TRUE(source.asked->explicit_config);

  ASSERT_TRUE(run_doctor(DoctorArgs{}, std::nullopt, source, ignore));
  EXPECT_EQ(source.asked->project_config_dir, std::filesystem::current_path() / ".ostrawind");
  EXPECT_FALSE(source.asked->explicit_config);
}

TEST(Doctor, ASourceErrorEndsWithItsReport) {
  FixtureChecks broken(std::unexpected(std::string("failed to load skills: boom")));
  std::string out;
  const auto collect = [&](std::string_view text) {
    out += text;
    return true;
  };
  EXPECT_EQ(run_doctor(DoctorArgs{}, std::nullopt, broken, collect).error().message, "failed to load skills: boom");
  EXPECT_EQ(out, "") << "no checklist for checks that never ran";
}

}  // namespace
}  // namespace ow::cli
