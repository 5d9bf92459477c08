// The approvals file: what the loader refuses, the writer's exact form and the statuses.
#include "extensions/plugin_approval.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <boost/json.hpp>
#include <sstream>

#include "base/test_temp_dir.hpp"

namespace ow::extensions {
namespace {

namespace fs = std::filesystem;

const std::string kDigest(64, 'a');

std::string record(std::string_view name, std::string_view caps = R"(["read_files", "network"])",
                   std::string_view lifecycle = R"({"persist_across_clear": false})") {
  return std::string(R"({"plugin_name": ")") + std::string(name) + R"(", "package_digest": ")" + kDigest +
         R"(", "approved_capabilities": )" + std::string(caps) + R"(, "lifecycle": )" + std::string(lifecycle) +
         R"(, "provenance": "unsignedLocal", "approved_at": "2026-01-02T03:04:05Z"})";
}

std::string file_with(std::string_view approvals) {
  return std::string(R"({"version": 1, "approvals": {)") + std::string(approvals) + "}}";
}

std::string load_text(const base::TempDir& tmp, const std::string& text) {
  const fs::path path = tmp / "approvals.json";
  std::ofstream(path, std::ios::binary) << text;
  auto loaded = load_plugin_approvals_v1(path);
  return loaded ? std::string("ok") : loaded.error().display();
}

TEST(PluginApprovalsFile, LoaderRows) {
  const std::string long_key(70, 'a');
  struct Row {
    std::string name, text, expected;
  };
  const std::vector<Row> rows{
      {"version 2", R"({"version": 2, "approvals": {}})", "unsupported plugin approval file version Some(2) (expected 1)"},
      {"no version", R"({"approvals": {}})", "unsupported plugin approval file version None (expected 1)"},
      {"extra member", R"({"version": 1, "approvals": {}, "extra": 0})", ""},
      {"duplicate plugin", file_with("\"alpha\": " + record("alpha") + ", \"alpha\": " + record("alpha")),
       "duplicate plugin approval record for \"alpha\""},
      {"unsorted capabilities", file_with("\"alpha\": " + record("alpha", R"(["network", "read_files"])")),
       "invalid approval record for \"alpha\": approved_capabilities must be sorted and deduplicated"},
      {"repeated capability", file_with("\"alpha\": " + record("alpha", R"(["read_files", "read_files"])")),
       "invalid approval record for \"alpha\": approved_capabilities must be sorted and deduplicated"},
      {"sorted capabilities", file_with("\"alpha\": " + record("alpha")), "ok"},
      {"key mismatch", file_with("\"alpha\": " + record("beta")),
       "approval map key \"alpha\" does not match record plugin name \"beta\""},
      {"invalid record name under a valid key", file_with("\"alpha\": " + record("Beta")), ""},
      {"70-character key", file_with("\"" + long_key + "\": " + record("alpha")),
       "invalid plugin name in approval map key: \"" + std::string(64, 'a') + "\u2026\""},
      {"lifecycle with a second member",
       file_with("\"alpha\": " + record("alpha", R"(["read_files"])", R"({"persist_across_clear": true, "x": 1})")), ""},
      {"not json", "{", ""},
  };
  for (const Row& row : rows) {
    base::TempDir tmp;
    const std::string got = load_text(tmp, row.text);
    if (!row.expected.empty()) {
      EXPECT_EQ(got, row.expected) << row.name;
    } else if (row.name == "extra member" || row.name == "not json") {
      EXPECT_TRUE(got.starts_with("malformed plugin approval file: ")) << row.name << ": " << got;
    } else {
      EXPECT_TRUE(got.starts_with("invalid approval record for \"alpha\": ")) << row.name << ": " << got;
    }
  }
}

TEST(PluginApprovalsFile, MissingFileIsEmpty) {
  base::TempDir tmp;
  auto loaded = load_plugin_approvals_v1(tmp / "none.json");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->approvals().empty());
}

PluginApprovalRecordV1 sample(std::string_view name, bool verified = false) {
  PluginApprovalRecordV1 r;
  r.plugin_name = *core::PluginNameV1::make(name);
  r.package_digest = *core::PluginPackageDigestV1::from_hex(kDigest);
  r.approved_capabilities = {core::Capability::read_files, core::Capability::shell};
  r.lifecycle.persist_across_clear = true;
  if (verified) r.provenance = {PluginProvenanceSnapshotV1::Verified{"https://issuer.example/", "me@example.com"}};
  r.approved_at = *base::parse_rfc3339("2026-01-02T03:04:05Z");
  return r;
}

TEST(PluginApprovalsFile, SavesSortedPrettyAndLoadsBackEqual) {
  base::TempDir tmp;
  PluginApprovalFileV1 file;
  file.insert(sample("zeta", true));
  file.insert(sample("alpha"));
  const fs::path path = tmp / "deep" / "approvals.json";
  ASSERT_TRUE(save_plugin_approvals_v1(path, file));
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string expected = std::string(R"({
  "version": 1,
  "approvals": {
    "alpha": {
      "plugin_name": "alpha",
      "package_digest": ")") + kDigest + R"(",
      "approved_capabilities": [
        "read_files",
        "shell"
      ],
      "lifecycle": {
        "persist_across_clear": true
      },
      "provenance": "unsignedLocal",
      "approved_at": "2026-01-02T03:04:05Z"
    },
    "zeta": {
      "plugin_name": "zeta",
      "package_digest": ")" + kDigest + R"(",
      "approved_capabilities": [
        "read_files",
        "shell"
      ],
      "lifecycle": {
        "persist_across_clear": true
      },
      "provenance": {
        "verified": {
          "issuer": "https://issuer.example/",
          "identity": "me@example.com"
        }
      },
      "approved_at": "2026-01-02T03:04:05Z"
    }
  }
})";
  EXPECT_EQ(text.str(), expected);
  auto loaded = load_plugin_approvals_v1(path);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, file);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp / "deep")) entries += e.path().filename() != "approvals.json";
  EXPECT_EQ(entries, 0u);
}

TEST(PluginApprovalsFile, Statuses) {
  const PluginApprovalRecordV1 base_record = sample("alpha");
  auto candidate_of = [](const PluginApprovalRecordV1& r) {
    return PluginApprovalCandidateV1{r.plugin_name, r.package_digest, r.approved_capabilities, r.lifecycle, r.provenance};
  };
  struct Row {
    std::string name;
    std::function<void(PluginApprovalCandidateV1&)> change;
    ApprovalStatus status;
  };
  const std::vector<Row> rows{
      {"same", [](auto&) {}, ApprovalStatus::Approved},
      {"digest", [](auto& c) { c.package_digest = *core::PluginPackageDigestV1::from_hex(std::string(64, 'b')); },
       ApprovalStatus::DigestChanged},
      {"name", [](auto& c) { c.plugin_name = *core::PluginNameV1::make("beta"); }, ApprovalStatus::IdentityChanged},
      {"capabilities", [](auto& c) { c.approved_capabilities.push_back(core::Capability::serve_http); },
       ApprovalStatus::CapabilitiesChanged},
      {"lifecycle", [](auto& c) { c.lifecycle.persist_across_clear = false; }, ApprovalStatus::LifecycleChanged},
      {"signed now",
       [](auto& c) { c.provenance = {PluginProvenanceSnapshotV1::Verified{"https://issuer.example/", "me"}}; },
       ApprovalStatus::ProvenanceChanged},
  };
  for (const Row& row : rows) {
    PluginApprovalCandidateV1 c = candidate_of(base_record);
    row.change(c);
    EXPECT_EQ(approval_status({ApprovalLookup::Kind::Found, &base_record}, c), row.status) << row.name;
  }
  const PluginApprovalCandidateV1 c = candidate_of(base_record);
  EXPECT_EQ(approval_status({ApprovalLookup::Kind::Missing, nullptr}, c), ApprovalStatus::NoRecord);
  EXPECT_EQ(approval_status({ApprovalLookup::Kind::Unreadable, nullptr}, c), ApprovalStatus::InvalidOrLegacy);
  EXPECT_EQ(approval_status_text(ApprovalStatus::DigestChanged), "package digest changed");
  EXPECT_EQ(approval_status_text(ApprovalStatus::ProvenanceChanged), "signer/provenance changed");
}

TEST(PluginProvenanceSnapshot, JsonForms) {
  EXPECT_TRUE(provenance_snapshot_from_json(boost::json::string("unsignedLocal"))->unsigned_local());
  EXPECT_FALSE(provenance_snapshot_from_json(
      boost::json::parse(R"({"verified": {"issuer": "http://issuer.example", "identity": "me"}})")));
  EXPECT_FALSE(provenance_snapshot_from_json(
      boost::json::parse(R"({"verified": {"issuer": "https://issuer.example", "identity": "me", "x": 1}})")));
  auto ok = provenance_snapshot_from_json(
      boost::json::parse(R"({"verified": {"issuer": "https://Issuer.Example", "identity": "me"}})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<PluginProvenanceSnapshotV1::Verified>(ok->v).issuer, "https://issuer.example/");
}

}  // namespace
}  // namespace ow::extensions
