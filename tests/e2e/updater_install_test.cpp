// `ostrawind update` installing a release end to end: an installed copy of the test build in a
// fresh HOME, a release made from it with its version bytes patched and zipped by python3, the
// signed feed on a TLS FakeServer. The new executable is checked without being run, swapped in,
// and the updated copy then reports its new version.
#include <gtest/gtest.h>

#include <string>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "updater_feed.hpp"

namespace ow::e2e {
namespace {

std::string sha256_hex(const std::string& bytes) {
  const auto sum = base::sha256(bytes);
  return base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
}

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(updater::testing::have_minisign(), "minisign");
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0, "python3");
    server_ = std::make_unique<UpdateFeedServer>(home_.path() / "feed");
    installed_ = std::make_unique<InstalledCopy>(home_.path());
    ASSERT_TRUE(server_->key().ok() && installed_->ok());
  }
  // Publishes `zip` as release 0.10.3 of every target.
  void publish(const std::string& zip) {
    server_->feed().put_signed("/channels.json",
                               updater::testing::index_json(4, {server_->key().id()}, "0.10.3", "0.10.2"),
                               server_->key(), {&server_->key()});
    server_->publish_manifest("0.10.3",
                              updater::testing::targets_json(server_->base(), "0.10.3", sha256_hex(zip), zip.size()));
    server_->feed().files["/0.10.3/linux-amd64/ostrawind.zip"] = zip;
  }
  RunResult installed(const std::string& args) { return home_.run(installed_->path(), args, *server_); }
  fs::path update_dir() const { return home_.data_root() / "update"; }

  UpdateHome home_;
  std::unique_ptr<UpdateFeedServer> server_;
  std::unique_ptr<InstalledCopy> installed_;
};

TEST_F(UpdateInstall, ANewerReleaseReplacesTheInstalledCopy) {
  publish(installed_->release_zip(home_.path(), "0.10.3"));
  RunResult r = installed("update");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Updated ostrawind 0.10.2 → 0.10.3\n");
  EXPECT_EQ(r.err, "");
  r = installed("--version");
  EXPECT_EQ(r.out, "ostrawind 0.10.3\n");
  EXPECT_TRUE(installed_->leftovers(update_dir()).empty());
  EXPECT_EQ(fs::status(installed_->path()).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // The archive was fetched once, after the signed documents.
  const auto asked = server_->targets();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), "/0.10.3/linux-amd64/ostrawind.zip");
  // Now current.
  r = installed("update --format json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"up_to_date\",\"current_version\":\"0.10.3\",\"available_version\":null,"
                   "\"channel\":\"latest\",\"target_version\":null}\n");
}

TEST_F(UpdateInstall, AReleaseWithoutItsVersionIsRefusedBeforeTheSwap) {
  publish(installed_->release_zip(home_.path(), "0.10.3", false));
  const RunResult r = installed("update");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: update sanity check failed: version string not found in binary; expected 0.10.3\n");
  EXPECT_TRUE(slurp(installed_->path()) == installed_->original()) << "the installed copy is unchanged";
  EXPECT_TRUE(installed_->leftovers(update_dir()).empty());
}

TEST_F(UpdateInstall, AnArchiveThatIsNotTheSignedOneIsRefused) {
  const std::string zip = installed_->release_zip(home_.path(), "0.10.3");
  publish(zip);
  // Another archive of the same size at the URL: the signed digest does not match it.
  std::string other = zip;
  other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 1);
  server_->feed().files["/0.10.3/linux-amd64/ostrawind.zip"] = other;
  const RunResult r = installed("update");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: SHA-256 mismatch: expected " + sha256_hex(zip) + ", computed " + sha256_hex(other) + "\n");
  EXPECT_TRUE(slurp(installed_->path()) == installed_->original());
}

}  // namespace
}  // namespace ow::e2e
