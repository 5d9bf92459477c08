// The lifecycle's jobs over packages written by the package writer and a real approvals file.
#include "daemon/plugin_lifecycle/plugin_jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "extensions/plugin_packing.hpp"

namespace ow::daemon::plugin_lifecycle {
namespace {

namespace fs = std::filesystem;

const std::string kModule("\0asm\x01\0\0\0", 8);

std::string package(std::string_view declarations) {
  auto parsed = extensions::PluginDeclarations::parse(declarations);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().display());
  auto bytes = extensions::pack_plugin(kModule, *parsed, {});
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().display());
  return *bytes;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PluginCandidatePreparation, Rows) {
  const std::string plain = package(R"({"name":"demo","version":"1.0.0","description":"d","capabilities":["shell","read_files"]})");
  const std::string with_schema = package(
      R"({"name":"demo","version":"1.0.0","description":"d","config_schema":{"type":"object","properties":{"n":{"type":"integer"}}}})");
  struct Row {
    std::string name, bytes, discovered;
    bool allow_unsigned;
    std::optional<boost::json::value> configured;
    std::string rejection;   // empty: prepared
    bool has_configuration = false;
  };
  const std::vector<Row> rows{
      {"prepared", plain, "demo", true, std::nullopt, "", false},
      {"name mismatch", plain, "other", true, std::nullopt, "manifest name does not match the discovered plugin name"},
      {"unsigned not allowed", plain, "demo", false, std::nullopt,
       "verification: unsigned package denied by source policy: unsigned local installation is not enabled by plugin "
       "trust policy"},
      {"schema without value", with_schema, "demo", true, std::nullopt, "", false},
      {"non-object value without schema", plain, "demo", true, boost::json::value(3), "", false},
      {"object value without schema", plain, "demo", true, boost::json::parse(R"({"a":1})"), "", true},
      {"value the schema accepts", with_schema, "demo", true, boost::json::parse(R"({"n":1})"), "", true},
      {"value the schema rejects", with_schema, "demo", true, boost::json::parse(R"({"n":"x"})"), "plugin config rejected: "},
  };
  for (const Row& row : rows) {
    config::PluginTrustConfig trust;
    trust.allow_unsigned_local = row.allow_unsigned;
    auto prepared = parse_verify_scan(
        {row.bytes, *core::PluginNameV1::make(row.discovered), trust, row.configured, nullptr});
    if (row.rejection.empty()) {
      ASSERT_TRUE(prepared) << row.name << ": " << prepared.error().message;
      EXPECT_EQ(prepared->configuration.has_value(), row.has_configuration) << row.name;
      continue;
    }
    ASSERT_FALSE(prepared) << row.name;
    const std::string got = (prepared.error().kind == PluginCandidateRejection::Kind::verification ? "verification: " : "") +
                            prepared.error().message;
    EXPECT_TRUE(got.starts_with(row.rejection)) << row.name << ": " << got;
  }
  auto ok = parse_verify_scan({plain, *core::PluginNameV1::make("demo"), {true, {}}, std::nullopt, nullptr});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->declared_capabilities, (std::vector{core::Capability::read_files, core::Capability::shell}));
}

extensions::PluginApprovalCandidateV1 candidate() {
  return {*core::PluginNameV1::make("demo"), *core::PluginPackageDigestV1::from_hex(std::string(64, 'c')),
          {core::Capability::read_files}, {}, {}};
}

TEST(PluginApprovalJobs, SaveKeepsAnIdenticalRecordAndNeverOverwritesAnUnreadableFile) {
  base::TempDir tmp;
  const fs::path path = tmp / "k" / "approvals.json";
  const core::PluginNameV1 name = *core::PluginNameV1::make("demo");
  EXPECT_EQ(approval_check(path, name, candidate()), extensions::ApprovalStatus::NoRecord);

  auto record = extensions::PluginApprovalRecordV1::from_candidate(candidate(), *base::parse_rfc3339("2026-01-01T00:00:00Z"));
  EXPECT_EQ(approval_save(path, name, candidate(), record).value_or(false), true);
  EXPECT_EQ(approval_check(path, name, candidate()), extensions::ApprovalStatus::Approved);
  const std::string saved = slurp(path);
  // Another approval time, the same approval: nothing is written.
  auto later = extensions::PluginApprovalRecordV1::from_candidate(candidate(), *base::parse_rfc3339("2026-02-01T00:00:00Z"));
  EXPECT_EQ(approval_save(path, name, candidate(), later).value_or(true), false);
  EXPECT_EQ(slurp(path), saved);

  std::ofstream(path, std::ios::binary) << R"({"version": 2, "approvals": {}})";
  EXPECT_EQ(approval_check(path, name, candidate()), extensions::ApprovalStatus::InvalidOrLegacy);
  auto refused = approval_save(path, name, candidate(), record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "re-load failed: unsupported plugin approval file version Some(2) (expected 1)");
  EXPECT_EQ(slurp(path), R"({"version": 2, "approvals": {}})");
}

}  // namespace
}  // namespace ow::daemon::plugin_lifecycle
