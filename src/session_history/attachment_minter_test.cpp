#include <gtest/gtest.h>

#include <set>

#include "session_history/attachment_minter.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G'};

bool available(const core::PublicAttachmentV1& a) {
  return std::holds_alternative<core::PublicAttachmentAvailabilityV1::Available>(a.availability.value);
}

TEST(StoreAttachmentMinter, StoresEachImageUnderAFreshName) {
  TempDir dir;
  StoreAttachmentMinter minter(dir.path());
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const auto a = minter.mint_image("image/png", kPng, std::nullopt);
    ASSERT_TRUE(available(a));
    EXPECT_EQ(a.byte_length, kPng.size());
    EXPECT_EQ(a.media_type, "image/png");
    const auto& id = std::get<core::PublicAttachmentAvailabilityV1::Available>(a.availability.value).artifact_id;
    ids.insert(id.as_str());
    EXPECT_EQ(slurp(dir / "attachments" / (id.as_str() + ".bin")), std::string(kPng.begin(), kPng.end()));
    EXPECT_EQ(mode_of(dir / "attachments" / (id.as_str() + ".bin")), 0600u);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "attachments"), {}), 10);
  EXPECT_FALSE(minter.take_capture_failure());
}

TEST(StoreAttachmentMinter, KeepsTheFirstFailure) {
  TempDir dir;
  spit(dir / "attachments", "a file where the directory should be");
  StoreAttachmentMinter minter(dir.path());
  const auto first = minter.mint_image("image/png", kPng, std::nullopt);
  EXPECT_FALSE(available(first));
  EXPECT_EQ(first.byte_length, kPng.size());
  fs::remove(dir / "attachments");
  const auto second = minter.mint_image("image/png", kPng, std::nullopt);
  EXPECT_TRUE(available(second));

  auto failure = minter.take_capture_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->path.parent_path(), dir / "attachments");
  const std::string text = failure->into_session_history_error().display();
  EXPECT_TRUE(text.starts_with("attachment capture failed at " + failure->path.string() + ": ")) << text;
  EXPECT_FALSE(minter.take_capture_failure()) << "taking clears it";

  const CaptureFailure other{"/p.bin", SessionHistoryError(SessionHistoryError::SymlinkRejected{"/p.bin"})};
  EXPECT_EQ(other.into_session_history_error().display(),
            "attachment capture failed at /p.bin: symlink substitution rejected at /p.bin");
}

TEST(StoreAttachmentMinter, ScrubsTextFallbacksWithItsInventory) {
  TempDir dir;
  auto inventory = std::make_shared<core::CredentialInventory>();
  inventory->add_secret("hunter2-secret-value");
  StoreAttachmentMinter scrubbing(dir.path(), inventory);
  StoreAttachmentMinter plain(dir.path());
  const std::string fallback = "password hunter2-secret-value here";
  EXPECT_EQ(scrubbing.mint_image("image/png", kPng, fallback).text_fallback, "password [ostrawind-redacted] here");
  EXPECT_EQ(plain.mint_image("image/png", kPng, fallback).text_fallback, fallback);
  EXPECT_EQ(plain.mint_image("image/png", kPng, std::nullopt).text_fallback, std::nullopt);
}

}  // namespace
}  // namespace ow::session_history
