// The clipboard capture end to end inside the link (a stand-in source, the real normaliser and
// channel) and the prompt's handling of a captured image: staleness, failure and the limits.
#include <gtest/gtest.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/link/spawn_actions.hpp"
#include "cli/tui/link/testing/link_testing.hpp"

namespace ow::cli::tui::clipboard_capture_test {
namespace {

using testing::Link;

struct FixedSource final : clipboard_image::ClipboardImageSource {
  std::expected<clipboard_image::RawClipboardImage, std::string> answer;
  std::expected<clipboard_image::RawClipboardImage, std::string> read_image() override { return answer; }
};

core::PromptImagePart image_of(std::size_t bytes) {
  return core::PromptImagePart{"image/jpeg", rl::Bytes{std::vector<std::uint8_t>(bytes, 7)}};
}

TEST(ClipboardCapture, DeliversTheNormalisedImageWithItsToken) {
  Link link(testing::dead_url());
  auto source = std::make_shared<FixedSource>();
  source->answer = clipboard_image::RawClipboardImage{std::vector<std::uint8_t>(4096 * 8 * 4, 200), 4096, 8};
  spawn_clipboard_image_capture(link.sender(), link.runtime(), link.refresh, clipboard_image::CaptureMode::PromptImage,
                                link.state.prompt_input.revision(), source);
  link.handle_next("ImagePasted");
  ASSERT_EQ(link.state.pasted_images.size(), 1u);
  EXPECT_EQ(link.state.pasted_images[0].media_type, "image/jpeg");
  const auto& jpeg = link.state.pasted_images[0].data.data;
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(link.state.status_flash->text, "Pasted image added");
  EXPECT_EQ(link.state.status_flash->level, FlashLevel::success);

  // A feedback capture answers with its own event and token; the read failure passes unchanged.
  source->answer = std::unexpected(std::string("Error: target image/png not available"));
  spawn_clipboard_image_capture(link.sender(), link.runtime(), link.refresh,
                                clipboard_image::CaptureMode::FeedbackScreenshot, 41, source);
  auto event = link.next_event();
  ASSERT_TRUE(event);
  auto* shot = std::get_if<TuiExternalEvent::FeedbackScreenshotCaptured>(&event->v);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->form_generation, 41u);
  ASSERT_FALSE(shot->screenshot);
  EXPECT_EQ(shot->screenshot.error(), "Error: target image/png not available");
}

TEST(ClipboardCapture, ClosedChannelIsIgnored) {
  Link link(testing::dead_url());
  auto source = std::make_shared<FixedSource>();
  source->answer = std::unexpected(std::string("x"));
  link.drop_receiver();
  spawn_clipboard_image_capture(link.sender(), link.runtime(), link.refresh, clipboard_image::CaptureMode::PromptImage,
                                0, source);
  EXPECT_FALSE(link.next_event(std::chrono::milliseconds(200)));
}

TEST(ImagePasted, StaleFailureAndLimits) {
  struct Row {
    const char* name;
    bool busy;
    bool edited;  // the prompt changed after the capture started
    std::vector<std::size_t> pending;
    std::expected<core::PromptImagePart, std::string> image;
    std::string flash;
    FlashLevel level;
    std::size_t pending_after;
  };
  const std::string stale = "Discarded stale clipboard image; the prompt changed or started running";
  const std::vector<std::size_t> twenty(20, 1);
  const Row rows[] = {
      {"added", false, false, {}, image_of(10), "Pasted image added", FlashLevel::success, 1},
      {"turn running", true, false, {}, image_of(10), stale, FlashLevel::warning, 0},
      {"prompt edited", false, true, {}, image_of(10), stale, FlashLevel::warning, 0},
      {"stale failure reads as stale", false, true, {}, std::unexpected(std::string("boom")), stale,
       FlashLevel::warning, 0},
      {"failure", false, false, {}, std::unexpected(std::string("boom")), "Could not paste image: boom",
       FlashLevel::error, 0},
      {"21st tiny image", false, false, twenty, image_of(1), "Cannot paste image: pending prompt limit is 20 images",
       FlashLevel::warning, 20},
      {"exactly the byte budget", false, false, {19'999'990}, image_of(10), "Pasted image added",
       FlashLevel::success, 2},
      {"one byte over", false, false, {19'999'990}, image_of(11),
       "Cannot paste image: pending prompt image data limit is 20000000 bytes", FlashLevel::warning, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Link link(testing::dead_url());
    link.with_runtime = false;
    for (std::size_t n : row.pending) link.state.pasted_images.push_back(image_of(n));
    const std::uint64_t generation = link.state.prompt_input.revision();
    if (row.edited) link.state.prompt_input.insert_str("x");
    link.state.prompt_busy = row.busy;
    const auto outcome = link.handle(TuiExternalEvent::ImagePasted{row.image, generation});
    EXPECT_TRUE(outcome.redraw);
    ASSERT_TRUE(link.state.status_flash);
    EXPECT_EQ(link.state.status_flash->text, row.flash);
    EXPECT_EQ(link.state.status_flash->level, row.level);
    EXPECT_EQ(link.state.pasted_images.size(), row.pending_after);
  }
}

}  // namespace
}  // namespace ow::cli::tui::clipboard_capture_test
