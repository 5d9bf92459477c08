#include "extensions/plugin_verification.hpp"

#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "extensions/plugin_packing.hpp"
#include "extensions/sigstore/test_authority.hpp"
#include "extensions/test_packages.hpp"

namespace ow::extensions {
namespace {

namespace st = sigstore::testing;
using VK = PluginVerificationErrorV1::Kind;

const std::string kDemoModule("\0asm\x01\0\0\0\x01\x04\x01\x60\x00\x00", 14);

PluginPackageV1 read_package(const std::string& bytes) {
  auto package = parse_plugin_package_v1(bytes);
  if (!package) throw std::runtime_error(package.error().display());
  return std::move(*package);
}

PluginPackageV1 unsigned_demo(std::string_view description = "A demo") {
  auto declarations = PluginDeclarations::parse(std::string(R"({"name":"demo","version":"0.1.0","description":")") +
                                                std::string(description) + "\"}");
  if (!declarations) throw std::runtime_error(declarations.error().display());
  return read_package(*pack_plugin(kDemoModule, *declarations, {}));
}

config::PluginPublisherTrustV1 publisher(std::string name, std::string issuer, std::string identity) {
  return {*core::PluginNameV1::make(name), std::move(issuer), std::move(identity)};
}

// A package of the demo plugin signed by the minted authority (the bundle signs its framed input).
class SignedPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(st::mint_available(), "python3-cryptography for " << st::kMintPython);
    ASSERT_TRUE(authority_.ready()) << authority_.last_output();
    auto parsed = sigstore::parse_trusted_root(st::file_text(authority_.root_path()));
    ASSERT_TRUE(parsed) << parsed.error();
    root_ = std::move(*parsed);
  }

  // The bundle the authority makes over `package`'s framed input.
  std::string sign(const PluginPackageV1& package, const std::string& options = {}) {
    const std::string input = authority_.scratch("framed-" + std::to_string(++signed_) + ".bin");
    st::write_text(input, *framed_plugin_input_v1(package.manifest_json(), package.bundle_wasm()));
    auto bundle = authority_.bundle(input, input + ".bundle.json", options);
    EXPECT_TRUE(bundle) << authority_.last_output();
    return bundle.value_or("");
  }
  PluginPackageV1 embed(const PluginPackageV1& package, const std::string& bundle) {
    auto bytes = embed_signature(package, bundle);
    if (!bytes) throw std::runtime_error(bytes.error().display());
    return read_package(*bytes);
  }
  std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify(
      const PluginPackageV1& package, std::vector<config::PluginPublisherTrustV1> pins) {
    config::PluginTrustConfig trust;
    trust.trusted_publishers = std::move(pins);
    const core::PluginNameV1 name = *core::PluginNameV1::make("demo");
    return verify_plugin_package_v1({package, name, trust, root_, true, authority_.now()});
  }

  st::MintedAuthority authority_;
  PluginTrustRootV1 root_;
  int signed_ = 0;
};

TEST_F(SignedPackages, ThePinnedSignerIsTheProvenance) {
  const PluginPackageV1 plain = unsigned_demo();
  const PluginPackageV1 signed_package = embed(plain, sign(plain));
  const std::string canonical = *config::canonical_issuer("https://issuer.example.test");
  const std::string not_pinned = "plugin publisher is not authorized: identity \"signer@example.test\" from issuer \"" +
                                 canonical + "\"; pin this in plugin_trust.trusted_publishers";
  const struct {
    const char* what;
    std::vector<config::PluginPublisherTrustV1> pins;
    std::optional<std::string> error;
  } rows[] = {
      {"the exact entry", {publisher("demo", "https://issuer.example.test", "signer@example.test")}, {}},
      {"a trailing slash on the issuer", {publisher("demo", "https://issuer.example.test/", "signer@example.test")}, {}},
      {"the issuer's host in capitals", {publisher("demo", "https://ISSUER.Example.TEST", "signer@example.test")}, {}},
      {"the identity in another case", {publisher("demo", "https://issuer.example.test", "Signer@example.test")}, not_pinned},
      {"another plugin's entry", {publisher("other", "https://issuer.example.test", "signer@example.test")}, not_pinned},
      {"another issuer", {publisher("demo", "https://accounts.example.test", "signer@example.test")}, not_pinned},
      {"no entries", {}, not_pinned},
  };
  for (const auto& row : rows) {
    auto outcome = verify(signed_package, row.pins);
    if (row.error) {
      ASSERT_FALSE(outcome) << row.what;
      EXPECT_EQ(outcome.error().kind, VK::PublisherNotPinned) << row.what;
      EXPECT_EQ(outcome.error().display(), *row.error) << row.what;
      continue;
    }
    ASSERT_TRUE(outcome) << row.what << ": " << outcome.error().display();
    const auto* verified = std::get_if<PluginVerificationOutcomeV1::Verified>(&outcome->v);
    ASSERT_NE(verified, nullptr) << row.what;
    EXPECT_EQ(verified->provenance.issuer(), canonical) << row.what;
    EXPECT_EQ(verified->provenance.identity(), "signer@example.test") << row.what;
    EXPECT_EQ(verified->package_digest, plain.digest()) << row.what;
  }
}

TEST_F(SignedPackages, TheSignatureCoversManifestAndModuleNotTheArchive) {
  const PluginPackageV1 plain = unsigned_demo();
  const std::string bundle = sign(plain);
  const auto pins = std::vector{publisher("demo", "https://issuer.example.test", "signer@example.test")};

  // The same entries in another archive: other header bytes, other compression.
  namespace tp = testing;
  const std::string repacked = tp::gzip(tp::tar({{"bundle.wasm", std::string(plain.bundle_wasm())},
                                                  {"sigstore.bundle.json", bundle},
                                                  {"manifest.json", std::string(plain.manifest_json())}}),
                                        9);
  const PluginPackageV1 other_bytes = read_package(repacked);
  EXPECT_TRUE(verify(other_bytes, pins));

  // One manifest byte changed: the bundle's digest no longer names the package.
  const PluginPackageV1 changed = embed(unsigned_demo("A demO"), bundle);
  auto refused = verify(changed, pins);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "signature is not bound to the package digest: bundle digest does not match the "
                                       "package digest");
}

TEST_F(SignedPackages, TheCertificateIssuerMustBeAnHttpsUrl) {
  const PluginPackageV1 plain = unsigned_demo();
  const struct {
    const char* issuer;
    std::string error;
  } rows[] = {
      {"not a url", "certificate issuer is not a parseable url"},
      {"http://issuer.example.test",
       "certificate identity extraction failed: certificate identity violates trust policy bounds"},
  };
  for (const auto& row : rows) {
    const PluginPackageV1 signed_package = embed(plain, sign(plain, "--issuer " + st::quoted_arg(row.issuer)));
    auto refused = verify(signed_package, {publisher("demo", row.issuer, "signer@example.test")});
    ASSERT_FALSE(refused) << row.issuer;
    EXPECT_EQ(refused.error().display(), row.error);
  }
}

TEST(PluginVerification, ASignedPackageIsNeverTreatedAsUnsigned) {
  // Allowed unsigned, from the local directory, with a bundle that is no bundle: refused.
  auto bytes = embed_signature(unsigned_demo(), "{}");
  ASSERT_FALSE(bytes);
  const PluginPackageV1 placeholder =
      read_package(testing::package({{"manifest.json", std::string(unsigned_demo().manifest_json())},
                             {"bundle.wasm", std::string(unsigned_demo().bundle_wasm())},
                             {"sigstore.bundle.json", "{}"}}));
  config::PluginTrustConfig trust;
  trust.allow_unsigned_local = true;
  const PluginTrustRootV1 root;
  const core::PluginNameV1 name = *core::PluginNameV1::make("demo");
  auto outcome = verify_plugin_package_v1({placeholder, name, trust, root, false});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "malformed sigstore bundle: bundle json is malformed");
}

TEST(PluginVerification, TheProductionRootIsTheEmbeddedOne) {
  auto root = production_trusted_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(root->tlogs.size(), 2u);
  EXPECT_EQ(root->certificate_authorities.size(), 2u);
}

}  // namespace
}  // namespace ow::extensions
