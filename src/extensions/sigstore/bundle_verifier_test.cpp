#include "extensions/sigstore/bundle_verifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/digest.hpp"
#include "base/test_peers.hpp"
#include "extensions/sigstore/embedded_root.hpp"
#include "extensions/sigstore/test_authority.hpp"

namespace ow::extensions::sigstore {
namespace {

using testing::file_text;
using testing::MintedAuthority;
using VK = BundleVerificationError::Kind;

// Whether @sigstore/verify judges a row as we do. Where it does not, the row says why.
enum class Oracle : std::uint8_t { agrees, differs };

struct Row {
  const char* name;  // a case of mint_sigstore.py
  std::optional<VK> kind;  // nothing: verified
  const char* reason;
  Oracle oracle;
  const char* why_the_oracle_differs;
};

const Row kRows[] = {
    {"ok-0.1", {}, "", Oracle::agrees, ""},
    {"ok-0.2", {}, "", Oracle::agrees, ""},
    {"ok-0.3", {}, "", Oracle::agrees, ""},
    {"ok-0.3-tsa", {}, "", Oracle::agrees, ""},
    {"chain-intermediate", {}, "", Oracle::differs,
     "the root holds only the Fulcio root; the bundle's own CA certificate bridges the chain, which the oracle never "
     "reads (it takes only the leaf)"},
    {"chain-in-0.3", VK::MalformedBundle, "bundle fails structural validation", Oracle::agrees, ""},
    {"public-key", VK::UnsupportedBundle, "application/vnd.dev.sigstore.bundle.v0.3+json", Oracle::agrees, ""},
    {"dsse-content", VK::UnsupportedBundle, "application/vnd.dev.sigstore.bundle.v0.3+json", Oracle::agrees, ""},
    {"other-bytes", VK::SignatureNotBound, "signature does not verify over the package digest", Oracle::agrees, ""},
    {"no-eku", VK::CertificateChain, "signing certificate lacks the code signing extended key usage", Oracle::differs,
     "the oracle does not look at the extended key usage"},
    {"sct-unknown-first", {}, "", Oracle::differs,
     "one verifying SCT is enough for us; the oracle refuses any SCT it cannot verify"},
    {"sct-both-bad", VK::SctVerification,
     "no sct in the list verifies: no trusted ct log key matches the sct log id; sct signature verification failed",
     Oracle::agrees, ""},
    {"future-61", VK::RekorTimestamp, "integrated time is in the future beyond clock skew", Oracle::differs,
     "the oracle does not compare integrated times with its clock"},
    {"future-60", {}, "", Oracle::agrees, ""},
    {"tsa-earlier-outside", VK::CertificateValidity, "certificate was not yet valid at the verified signing time",
     Oracle::agrees, ""},
    {"tsa-earlier-inside", {}, "", Oracle::differs,
     "only the earliest verified time must fall in the validity window; the oracle checks every one"},
    {"no-time-evidence", VK::NoSigningTimeEvidence, "", Oracle::agrees, ""},
    {"dsse-entry", VK::TransparencyLogEntry, "transparency log entry kind or version is unsupported", Oracle::agrees, ""},
    {"ed25519-entry", VK::RekorTimestamp, "trusted rekor key is not ECDSA P-256 (Ed25519 is out of scope)",
     Oracle::differs, "Ed25519 Rekor keys are passed over here; the oracle verifies them"},
    {"ed25519-root-p256-entry", {}, "", Oracle::agrees, ""},
    {"bad-inclusion-path", VK::TransparencyLogInclusion, "inclusion proof does not hash to the root", Oracle::agrees, ""},
    {"checkpoint-unknown-key", VK::TransparencyLogInclusion, "no trusted rekor key verifies the checkpoint signature",
     Oracle::agrees, ""},
    {"entry-other-digest", VK::TransparencyLogEntry, "entry body hash does not match the package digest", Oracle::agrees,
     ""},
    {"tsa-bad-imprint", VK::SigningTimeEvidence, "rfc3161 timestamp verification failed", Oracle::agrees, ""},
};

// One minted authority and every case of the table, shared by the suite.
class MintedBundles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::mint_available()) return;
    authority_ = new MintedAuthority();
    if (!authority_->ready()) return;
    testing::write_text(artifact(), "the framed input of a plugin package");
    minted_ = authority_->cases(artifact(), cases_dir());
  }
  static void TearDownTestSuite() {
    delete authority_;
    authority_ = nullptr;
  }
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(testing::mint_available(), "python3-cryptography for " << testing::kMintPython);
    ASSERT_TRUE(minted_) << (authority_ ? authority_->last_output() : "");
  }

  static std::string artifact() { return authority_->scratch("artifact.bin"); }
  static std::string cases_dir() { return authority_->scratch("cases"); }
  static std::string bundle_path(const std::string& name) { return cases_dir() + "/" + name + ".json"; }
  static std::string root_path(const std::string& name) {
    const std::string own = cases_dir() + "/" + name + ".root.json";
    return std::filesystem::exists(own) ? own : authority_->root_path();
  }

  static std::expected<BundleSigner, BundleVerificationError> verify(const std::string& name, std::int64_t shift = 0) {
    auto root = parse_trusted_root(file_text(root_path(name)));
    EXPECT_TRUE(root) << root.error();
    const std::string bundle = file_text(bundle_path(name));
    const base::Sha256Digest digest = base::sha256(file_text(artifact()));
    return verify_sigstore_bundle({bundle, Bytes(digest.data(), digest.size()), *root, authority_->now() + shift});
  }

  static inline MintedAuthority* authority_ = nullptr;
  static inline bool minted_ = false;
};

TEST_F(MintedBundles, EachCaseGetsItsVerdictAndReason) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto verdict = verify(row.name);
    if (!row.kind) {
      ASSERT_TRUE(verdict) << static_cast<int>(verdict.error().kind) << " " << verdict.error().reason;
      EXPECT_EQ(verdict->identity, "signer@example.test");
      EXPECT_EQ(verdict->issuer, "https://issuer.example.test");
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), (BundleVerificationError{*row.kind, row.reason}));
  }
}

TEST_F(MintedBundles, TheSigningTimeIsTheEarliestVerifiedTime) {
  auto inside = verify("tsa-earlier-inside");
  ASSERT_TRUE(inside) << inside.error().reason;
  EXPECT_EQ(inside->signing_time, authority_->now() - 300);
  auto plain = verify("ok-0.3");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->signing_time, authority_->now());
}

TEST_F(MintedBundles, TheSkewIsCountedFromTheClock) {
  // 61 seconds ahead of a clock one second later is 60 ahead: accepted.
  EXPECT_TRUE(verify("future-61", 1));
  EXPECT_FALSE(verify("future-60", -1));
}

TEST_F(MintedBundles, BrokenBundleTextsStopAtTheFirstStep) {
  auto root = parse_trusted_root(file_text(authority_->root_path()));
  ASSERT_TRUE(root);
  const base::Sha256Digest digest = base::sha256(file_text(artifact()));
  const std::string good = file_text(bundle_path("ok-0.3"));
  const struct {
    std::string bundle;
    BundleVerificationError error;
  } rows[] = {
      {"\xff{}", {VK::MalformedBundle, "bundle bytes are not utf-8"}},
      {"[1]", {VK::MalformedBundle, "bundle json is malformed"}},
      {"{}", {VK::MalformedBundle, "bundle json is malformed"}},
      {R"({"mediaType": "application/vnd.dev.sigstore.bundle+json;version=9.9"})",
       {VK::UnsupportedBundle, "application/vnd.dev.sigstore.bundle+json;version=9.9"}},
      {R"({"mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json"})",
       {VK::MalformedBundle, "bundle fails structural validation"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bundle);
    auto verdict = verify_sigstore_bundle({row.bundle, Bytes(digest.data(), digest.size()), *root, authority_->now()});
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), row.error);
  }
  // The minted bundle against the built-in public-good root: no anchor there signed our leaf.
  auto production = parse_trusted_root(embedded_trusted_root_json());
  ASSERT_TRUE(production) << production.error();
  auto verdict = verify_sigstore_bundle({good, Bytes(digest.data(), digest.size()), *production, authority_->now()});
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), (BundleVerificationError{VK::CertificateChain,
                                                      "no trusted fulcio anchor verifies a chain to the signing "
                                                      "certificate"}));
}

// The pinned @sigstore/verify, run by node, judges the same root and bundles over the same bytes.
TEST_F(MintedBundles, TheOracleAgreesWhereItsChecksAndOursCoincide) {
  const std::string modules = OW_SIGSTORE_ORACLE_MODULES;
  OW_SKIP_WITHOUT_PEER(std::filesystem::exists(modules + "/@sigstore/verify/package.json") &&
                           testing::run_command("node --version").status == 0,
                       "node and @sigstore/verify in " << modules << " (scripts/install-deps)");
  std::string command = "node " + testing::quoted_arg(OW_SIGSTORE_ORACLE) + " " + testing::quoted_arg(modules) + " " +
                        testing::quoted_arg(artifact()) + " " + testing::quoted_arg(authority_->root_path());
  for (const Row& row : kRows) command += " " + testing::quoted_arg(bundle_path(row.name));
  const testing::ShellRun run = testing::run_command(command);
  ASSERT_EQ(run.status, 0) << run.out;
  std::map<std::string, std::string> oracle;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) oracle[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(oracle.contains(row.name)) << run.out;
    const bool oracle_accepts = oracle[row.name] == "accept";
    const bool we_accept = verify(row.name).has_value();
    if (row.oracle == Oracle::agrees) EXPECT_EQ(we_accept, oracle_accepts) << oracle[row.name];
    else EXPECT_NE(we_accept, oracle_accepts) << row.why_the_oracle_differs << ": " << oracle[row.name];
  }
}

TEST(EmbeddedTrustedRoot, IsThePublicGoodInstancesPublishedRoot) {
  const std::string_view text = embedded_trusted_root_json();
  EXPECT_EQ(text.size(), 6787u);
  auto root = parse_trusted_root(text);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->media_type, "application/vnd.dev.sigstore.trustedroot+json;version=0.1");
  ASSERT_EQ(root->tlogs.size(), 2u);
  EXPECT_EQ(root->tlogs[0].key_details, "PKIX_ECDSA_P256_SHA_256");
  EXPECT_EQ(root->tlogs[1].key_details, "PKIX_ED25519");
  for (const TrustedLog& log : root->tlogs) {
    ASSERT_TRUE(log.log_id);
    EXPECT_EQ(log.log_id->size(), 32u);
    EXPECT_TRUE(log.valid_for.start && !log.valid_for.end);
  }
  ASSERT_EQ(root->certificate_authorities.size(), 2u);
  EXPECT_EQ(root->certificate_authorities[0].certificates.size(), 1u);
  EXPECT_TRUE(root->certificate_authorities[0].valid_for.end.has_value());
  EXPECT_EQ(root->certificate_authorities[1].certificates.size(), 2u);
  EXPECT_FALSE(root->certificate_authorities[1].valid_for.end.has_value());
  ASSERT_EQ(root->ctlogs.size(), 2u);
  EXPECT_TRUE(root->ctlogs[0].valid_for.end.has_value());
  EXPECT_FALSE(root->ctlogs[1].valid_for.end.has_value());
  ASSERT_EQ(root->timestamp_authorities.size(), 1u);
  EXPECT_EQ(root->timestamp_authorities[0].certificates.size(), 2u);
  // The published root's windows, read to the second.
  EXPECT_EQ(root->certificate_authorities[0].valid_for.end, parse_rfc3339("2022-12-31T23:59:59Z"));
  EXPECT_EQ(parse_rfc3339("2021-01-12T11:53:27Z"), 1610452407);
}

TEST(TrustedRootReader, RefusesWhatIsNoTrustedRoot) {
  const struct {
    std::string_view text;
    std::string_view reason;
  } rows[] = {
      {"not json", "trusted root is not a JSON object"},
      {R"({"mediaType": "application/vnd.dev.sigstore.bundle+json;version=0.1"})",
       "unsupported trusted root media type \"application/vnd.dev.sigstore.bundle+json;version=0.1\""},
      {R"({"mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1", "tlogs": {}})",
       "tlogs must be an array"},
      {R"({"mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1", "ctlogs": [{"logId": 1}]})",
       "ctlogs[0].logId must be an object"},
  };
  for (const auto& row : rows) {
    auto root = parse_trusted_root(row.text);
    ASSERT_FALSE(root) << row.text;
    EXPECT_EQ(root.error(), row.reason);
  }
}

}  // namespace
}  // namespace ow::extensions::sigstore
