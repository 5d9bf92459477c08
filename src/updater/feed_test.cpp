#include "updater/feed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "updater/feed_fixture.hpp"
#include "base/record/api.hpp"
#include "updater/url_policy.hpp"

namespace ow::updater {
namespace {

using Kind = UpdaterError::Kind;
using testing::FeedFiles;
using testing::MinisignKey;

constexpr std::string_view kBase = "https://updates.example.test";
const std::string kSha(64, 'a');

TEST(UrlPolicy, Table) {
  struct Row {
    std::string url;
    std::string base;
    std::string error;   // empty: accepted
  };
  const std::vector<Row> rows = {
      {"https://h.test/channels.json", "https://h.test", ""},
      {"https://H.TEST:443/channels.json", "https://h.test", ""},
      {"https://h.test/channels.json", "https://h.test:443/", ""},
      {"http://h.test/x", "https://h.test", "scheme mismatch: expected 'https', got 'http'"},
      {"https://other.test/x", "https://h.test", "host mismatch: expected 'h.test', got 'other.test'"},
      {"https://h.test:8443/x", "https://h.test", "port mismatch: expected None, got Some(8443)"},
      {"https://h.test/x", "https://h.test:8443", "port mismatch: expected Some(8443), got None"},
      {"https://h.test/x?a=1", "https://h.test", "query or fragment not allowed: 'https://h.test/x?a=1'"},
      {"https://h.test/x#f", "https://h.test", "query or fragment not allowed: 'https://h.test/x#f'"},
      {"https://h.test/feed/x", "https://h.test/feed/", ""},
      {"https://h.test/feed", "https://h.test/feed//", ""},
      {"https://h.test/feedx/y", "https://h.test/feed", "path prefix mismatch: expected '/feed/', got '/feedx/y'"},
      {"https://h.test/feed/../x", "https://h.test/feed", "path prefix mismatch: expected '/feed/', got '/x'"},
      {"https://h.test/x", "", "invalid base URL: "},
      {"not a url", "https://h.test", "invalid URL: "},
  };
  for (const auto& row : rows) {
    auto got = check_url_policy(row.url, row.base);
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << row.url << " under " << row.base << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.url;
    EXPECT_EQ(got.error().kind, Kind::UrlPolicy);
    EXPECT_TRUE(got.error().display().starts_with("URL does not match trusted base URL profile: " + row.error))
        << row.url << " under " << row.base << ": " << got.error().display();
  }
}

TEST(PublishedAt, Table) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"2026-12-30T12:00:00Z", true},  {"2024-02-29T00:00:00Z", true},  {"2000-02-29T23:59:59Z", true},
      {"2023-02-29T00:00:00Z", false}, {"2100-02-29T00:00:00Z", false}, {"2026-04-31T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false}, {"2026-00-10T00:00:00Z", false}, {"2026-01-00T00:00:00Z", false},
      {"2026-01-01T24:00:00Z", false}, {"2026-01-01T00:60:00Z", false}, {"2026-01-01T00:00:60Z", false},
      {"2026-01-01T00:00:00.5Z", false}, {"2026-01-01T00:00:00+00:00", false}, {"2026-01-01 00:00:00Z", false},
      {"2026-1-01T00:00:00Z0", false},  {"", false},
  };
  for (const auto& [text, valid] : rows) {
    auto got = validate_published_at(text);
    EXPECT_EQ(got.has_value(), valid) << text;
    if (!got) {
      EXPECT_EQ(got.error().display(), "invalid timestamp format: " + text);
    }
  }
}

TEST(ReleaseVersion, RefusesPreReleaseBuildAndV) {
  EXPECT_TRUE(parse_release_version("0.10.3").has_value());
  for (const std::string text : {"1.0.0-rc.1", "1.0.0+build.5", "v1.0.0", "1.0", "01.0.0"}) {
    auto got = parse_release_version(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().display(), "invalid semver in channel version: " + text);
  }
}

TEST(Validation, IndexAndManifestRules) {
  ChannelsIndex index{1, "ostrawind", 3, {"K"}, {"1.2.0", "1.1.0"}};
  EXPECT_TRUE(validate_channels_index(index).has_value());
  struct Row {
    std::function<void(ChannelsIndex&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {[](ChannelsIndex& i) { i.product = "other"; }, "schema validation error: product must be 'ostrawind', got 'other'"},
      {[](ChannelsIndex& i) { i.schema = 2; }, "schema validation error: schema must be 1, got 2"},
      {[](ChannelsIndex& i) { i.seq = 0; }, "schema validation error: seq must be a positive integer"},
      {[](ChannelsIndex& i) { i.required_keys.clear(); }, "schema validation error: required_keys must be non-empty"},
      {[](ChannelsIndex& i) { i.channels.stable = "1.3.0-rc.1"; }, "invalid semver in channel version: 1.3.0-rc.1"},
      {[](ChannelsIndex& i) { i.channels.stable = "1.10.0"; },
       "schema validation error: channels.latest (1.2.0) must be >= channels.stable (1.10.0)"},
  };
  for (const auto& row : rows) {
    ChannelsIndex changed = index;
    row.change(changed);
    auto got = validate_channels_index(changed);
    ASSERT_FALSE(got.has_value()) << row.error;
    EXPECT_EQ(got.error().display(), row.error);
  }
  EXPECT_EQ(check_safe_integer("seq", (std::uint64_t{1} << 53) - 1).has_value(), true);
  EXPECT_EQ(check_safe_integer("seq", std::uint64_t{1} << 53).error().display(),
            "integer seq exceeds safe bound (max 2^53-1): 9007199254740992");
}

TEST(Validation, ManifestTargets) {
  const auto manifest_of = [](const std::string& text) { return rl::from_json<Manifest>(text); };
  const std::string base(kBase);
  struct Row {
    std::string doc;
    std::string error;   // empty: valid
  };
  const std::vector<Row> rows = {
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", kSha, 10)), ""},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", kSha, 10) +
                                           ",\n\"windows-amd64\": {\"url\": \"x\", \"sha256\": \"x\", \"size\": 1}"),
       "schema validation error: targets must have exactly 4 entries, got 5"},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", kSha, 10, {"linux-amd64", "linux-arm64",
                                                                                       "macos-amd64", "macos-x"})),
       "unknown target ID: missing required target: macos-arm64"},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", std::string(64, 'A'), 10)),
       "schema validation error: targets.linux-amd64.sha256 must be 64-char lowercase hex"},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", kSha, 0)),
       "schema validation error: targets.linux-amd64.size must be positive"},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.1", kSha, 10)),
       "URL does not match trusted base URL profile: path mismatch: expected '/1.2.0/linux-amd64/ostrawind.zip', got "
       "'/1.2.1/linux-amd64/ostrawind.zip'"},
      {testing::manifest_json("1.2.0", testing::targets_json(base + "/1.2.0/linux-amd64/ostrawind.zip?x=", "", kSha, 10)),
       "URL does not match trusted base URL profile: query or fragment not allowed: "},
      {testing::manifest_json("1.2.0", testing::targets_json("https://evil.test", "1.2.0", kSha, 10)),
       "URL does not match trusted base URL profile: host mismatch: expected 'updates.example.test', got 'evil.test'"},
      {testing::manifest_json("1.2.0", testing::targets_json(base, "1.2.0", kSha, 10), "2026-02-30T00:00:00Z"),
       "invalid timestamp format: 2026-02-30T00:00:00Z"},
      {testing::manifest_json("1.2.1", testing::targets_json(base, "1.2.1", kSha, 10)),
       "manifest version does not match path: field=1.2.1, path=1.2.0"},
  };
  for (const auto& row : rows) {
    auto got = validate_manifest(manifest_of(row.doc), kBase, "1.2.0");
    if (row.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.error;
    EXPECT_TRUE(got.error().display().starts_with(row.error)) << got.error().display();
  }
}

// A feed signed by two keys, both in the keyring, fetched from memory.
class SignedFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(testing::have_minisign(), "minisign");
    a_ = std::make_unique<MinisignKey>(dir_ / "a");
    b_ = std::make_unique<MinisignKey>(dir_ / "b");
    ASSERT_TRUE(a_->ok() && b_->ok());
    for (const auto* k : {a_.get(), b_.get()}) {
      auto key = decode_public_key(k->public_text());
      ASSERT_TRUE(key.has_value()) << key.error();
      ASSERT_EQ(key->key_id(), k->id());
      profile_.keyring.push_back(TrustedKey{k->id(), *key});
    }
    profile_.base_url = std::string(kBase);
  }
  FetchFn fetch() {
    return [this](const std::string& url) -> std::expected<FetchedDocument, FetchError> {
      asked_.push_back(url);
      const std::string path = url.substr(kBase.size());
      const auto it = feed_.files.find(path);
      if (it == feed_.files.end()) return std::unexpected(FetchError::not_found(url));
      return FetchedDocument{it->second, url};
    };
  }
  std::string index(std::uint64_t seq = 5) {
    return testing::index_json(seq, {a_->id(), b_->id()}, "1.2.0", "1.1.0");
  }

  base::TempDir dir_;
  std::unique_ptr<MinisignKey> a_, b_;
  TrustProfile profile_;
  FeedFiles feed_;
  std::vector<std::string> asked_;
};

TEST_F(SignedFeed, IndexAndManifestVerify) {
  feed_.put_signed("/channels.json", index(), *a_, {a_.get(), b_.get()});
  auto got = fetch_and_verify_index(profile_, 5, fetch());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->seq, 5u);
  EXPECT_EQ(asked_, (std::vector<std::string>{std::string(kBase) + "/channels.json",
                                              std::string(kBase) + "/channels.json.minisig",
                                              std::string(kBase) + "/channels.json.minisig." + a_->id(),
                                              std::string(kBase) + "/channels.json.minisig." + b_->id()}));
  EXPECT_EQ(fetch_and_verify_index(profile_, 6, fetch()).error().display(),
            "anti-rollback: feed seq 5 is older than last seen 6");

  feed_.put_signed("/1.2.0/manifest.json",
                   testing::manifest_json("1.2.0", testing::targets_json(kBase, "1.2.0", kSha, 10)), *b_,
                   {a_.get(), b_.get()});
  auto manifest = fetch_and_verify_manifest(profile_, "1.2.0", got->required_keys, fetch());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
  auto candidate = UpdateCandidate::from_manifest(*manifest, "linux-amd64");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->url, std::string(kBase) + "/1.2.0/linux-amd64/ostrawind.zip");
  EXPECT_EQ(candidate->version.text, "1.2.0");
  EXPECT_EQ(UpdateCandidate::from_manifest(*manifest, "windows-amd64").error().display(),
            "unknown target ID: windows-amd64");
}

TEST_F(SignedFeed, ReindentedAndReorderedDocumentsStillVerify) {
  const std::string signed_doc = index();
  feed_.put_signed("/channels.json", signed_doc, *a_, {a_.get(), b_.get()});
  feed_.files["/channels.json"] =
      "{\"channels\":{\"stable\":\"1.1.0\",\"latest\":\"1.2.0\"},\"seq\":5.0,\"product\":\"ostrawind\",\"required_keys\":[\"" +
      a_->id() + "\",\"" + b_->id() + "\"],\n\n\t\"schema\":1}";
  auto got = fetch_and_verify_index(profile_, 0, fetch());
  EXPECT_TRUE(got.has_value()) << got.error().display();

  feed_.files["/channels.json"] = signed_doc + " trailing";
  got = fetch_and_verify_index(profile_, 0, fetch());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Canonicalization);
}

TEST_F(SignedFeed, SignatureFaults) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string path = "/channels.json";
  const std::vector<Row> rows = {
      {"a primary signer not required",
       [&] {
         feed_.put_signed(path, testing::index_json(5, {b_->id()}, "1.2.0", "1.1.0"), *a_, {b_.get()});
       },
       "untrusted key ID in required_keys: " + a_->id()},
      {"a missing per-key signature",
       [&] {
         feed_.put_signed(path, index(), *a_, {a_.get()});
       },
       "fetch error: not found: " + std::string(kBase) + "/channels.json.minisig." + b_->id()},
      {"a per-key signature by the other key",
       [&] {
         feed_.put_signed(path, index(), *a_, {a_.get(), b_.get()});
         feed_.files[path + ".minisig." + b_->id()] = feed_.files[path + ".minisig." + a_->id()];
       },
       "signature verification failed: " + b_->id() + ": signature key ID " + a_->id() + " does not match public key " +
           b_->id()},
      {"a legacy signature",
       [&] { feed_.put_signed(path, index(), *a_, {a_.get(), b_.get()}, true); },
       "signature verification failed: <primary>: no trusted key verifies the primary signature"},
      {"a signature over other bytes",
       [&] {
         feed_.put_signed(path, index(), *a_, {a_.get(), b_.get()});
         feed_.files[path] = index(6);
       },
       "signature verification failed: <primary>: no trusted key verifies the primary signature"},
      {"a signature that is not UTF-8",
       [&] {
         feed_.put_signed(path, index(), *a_, {a_.get(), b_.get()});
         feed_.files[path + ".minisig"] = "\xff\xfe";
       },
       "signature verification failed: <primary>: signature is not valid UTF-8: "},
      {"a garbled signature",
       [&] {
         feed_.put_signed(path, index(), *a_, {a_.get(), b_.get()});
         feed_.files[path + ".minisig"] = "untrusted comment: x\n";
       },
       "signature verification failed: <primary>: signature must be four lines"},
  };
  for (const auto& row : rows) {
    feed_.files.clear();
    row.arrange();
    auto got = fetch_and_verify_index(profile_, 0, fetch());
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_TRUE(got.error().display().starts_with(row.error)) << row.name << ": " << got.error().display();
  }
  // The map of per-key texts that lacks one.
  const std::string canonical = canonicalize_json(index()).value();
  auto missing = verify_required_signatures(canonical, {a_->id(), b_->id()}, {{a_->id(), a_->sign(canonical)}},
                                            profile_.keyring);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "missing required signature for key ID: " + b_->id());
}

TEST_F(SignedFeed, RequiredKeyOutsideTheKeyring) {
  MinisignKey stranger(dir_ / "c");
  ASSERT_TRUE(stranger.ok());
  // The index: refused before any signature is fetched.
  feed_.put_signed("/channels.json", testing::index_json(5, {a_->id(), stranger.id()}, "1.2.0", "1.1.0"), *a_,
                   {a_.get(), &stranger});
  auto got = fetch_and_verify_index(profile_, 0, fetch());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "untrusted key ID in required_keys: " + stranger.id());
  EXPECT_EQ(asked_, std::vector<std::string>{std::string(kBase) + "/channels.json"});
  // A manifest: in the per-key step, after its primary signature.
  asked_.clear();
  feed_.put_signed("/1.2.0/manifest.json",
                   testing::manifest_json("1.2.0", testing::targets_json(kBase, "1.2.0", kSha, 10)), *a_,
                   {a_.get(), &stranger});
  auto manifest = fetch_and_verify_manifest(profile_, "1.2.0", {a_->id(), stranger.id()}, fetch());
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().display(), "untrusted key ID in required_keys: " + stranger.id());
  EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(SignedFeed, DocumentSizeAndRedirectChecks) {
  std::string doc = index();
  doc.insert(doc.size() - 2, std::string(4096 - doc.size(), ' '));
  ASSERT_EQ(doc.size(), 4096u);
  feed_.put_signed("/channels.json", doc, *a_, {a_.get(), b_.get()});
  EXPECT_TRUE(fetch_and_verify_index(profile_, 0, fetch()).has_value()) << "4,096 bytes pass";
  feed_.files["/channels.json"] = doc + " ";
  asked_.clear();
  EXPECT_EQ(fetch_and_verify_index(profile_, 0, fetch()).error().display(),
            "document exceeds size limit: 4097 bytes (max 4096)");
  EXPECT_EQ(asked_.size(), 1u);

  const FetchFn redirected = [](const std::string&) -> std::expected<FetchedDocument, FetchError> {
    return FetchedDocument{"{}", "https://evil.test/channels.json"};
  };
  EXPECT_EQ(fetch_and_verify_index(profile_, 0, redirected).error().display(),
            "URL does not match trusted base URL profile: host mismatch: expected 'updates.example.test', got "
            "'evil.test'");
}

TEST(TrustProfile, KeyTexts) {
  EXPECT_TRUE(TrustProfile::from_settings("https://h.test", "").value().keyring.empty());
  for (const std::string text : {"nonsense", "untrusted comment: minisign public key 0000000000000000\nRWQ=\n",
                                 "untrusted comment: minisign public key 0000000000000000\n"
                                 "RWQMa/itanXKLKiWT8vJJ5fxTbdF9UtWGVMH3Ta8I0kfbWFJqRAlpN1W\n"})
    EXPECT_FALSE(TrustProfile::from_settings("https://h.test", text).has_value()) << text;
  auto good = TrustProfile::from_settings("https://h.test",
                                          "untrusted comment: minisign public key 2CCA756AADF86B0C\n"
                                          "RWQMa/itanXKLKiWT8vJJ5fxTbdF9UtWGVMH3Ta8I0kfbWFJqRAlpN1W\n");
  ASSERT_TRUE(good.has_value()) << good.error();
  EXPECT_EQ(good->keyring.at(0).key_id, "2CCA756AADF86B0C");
}

}  // namespace
}  // namespace ow::updater
