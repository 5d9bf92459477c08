// Clipboard images: the desktop clipboard's image read as RGBA pixels, and its normalisation
// into a JPEG of bounded size for the prompt (2048 pixels, 5,000,000 bytes) or for a feedback
// screenshot (1600 pixels, 1,000,000 bytes, shrinking in rounds). All of it is blocking pixel
// work that runs off the render loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ow::cli::tui::clipboard_image {

// RGBA, 8 bits per channel, rows top to bottom without gaps.
struct RawClipboardImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct NormalizedClipboardImage {
  std::string media_type = "image/jpeg";
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ImageNormalizeError {
  enum class Kind : std::uint8_t { InvalidDimensions, ByteLengthMismatch, EncodeFailed, ImageTooLarge };
  Kind kind = Kind::InvalidDimensions;
  std::uint32_t width = 0, height = 0;  // InvalidDimensions
  std::uint64_t expected = 0, actual = 0;  // ByteLengthMismatch
  std::string message;                  // EncodeFailed
  std::uint64_t size = 0, limit = 0;    // ImageTooLarge
  static ImageNormalizeError invalid_dimensions(std::uint32_t width, std::uint32_t height);
  std::string display() const;
};

// The capture's purpose: 0 the prompt, 1 a feedback screenshot.
enum class CaptureMode : std::uint8_t { PromptImage = 0, FeedbackScreenshot = 1 };

class ClipboardImageSource {
 public:
  virtual ~ClipboardImageSource() = default;
  virtual std::expected<RawClipboardImage, std::string> read_image() = 0;
};

// Reads image/png from `wl-paste` when WAYLAND_DISPLAY is set, else from `xclip` when DISPLAY
// is set, each found on the captured PATH and started directly (never through a shell).
class SystemClipboardImageSource final : public ClipboardImageSource {
 public:
  explicit SystemClipboardImageSource(std::map<std::string, std::string> environment)
      : environment_(std::move(environment)) {}
  // PATH, WAYLAND_DISPLAY and DISPLAY of this process.
  static std::map<std::string, std::string> current_environment();
  std::expected<RawClipboardImage, std::string> read_image() override;

 private:
  std::map<std::string, std::string> environment_;
};

// More pixels than this are refused before any are allocated.
inline constexpr std::uint64_t kMaxClipboardPixels = 268'435'456;

// PNG bytes to RGBA; a failure as a text.
std::expected<RawClipboardImage, std::string> decode_png(std::span<const std::uint8_t> png);

// Packed RGB, 3 bytes per pixel.
struct RgbImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The JPEG encoder: the bytes, or the encoder's message.
using JpegEncoder = std::function<std::expected<std::vector<std::uint8_t>, std::string>(const RgbImage&, int quality)>;
std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image, int quality);

// The size an image of width × height takes when its longer side is brought down to
// `max_side`; unchanged when it already fits.
std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t max_side);
// Separable bilinear (triangle) resize, widened by the scale when shrinking, over premultiplied
// alpha.
RawClipboardImage resize_bilinear(const RawClipboardImage& image, std::uint32_t width, std::uint32_t height);
// Composites over white and drops alpha.
RgbImage flatten_over_white(const RawClipboardImage& image);

inline constexpr std::uint64_t kPromptImageByteLimit = 5'000'000;
inline constexpr std::uint64_t kFeedbackScreenshotByteLimit = 1'000'000;

std::expected<NormalizedClipboardImage, ImageNormalizeError> normalize_prompt_image(
    const RawClipboardImage& image, const JpegEncoder& encoder = encode_jpeg);
std::expected<NormalizedClipboardImage, ImageNormalizeError> normalize_feedback_screenshot(
    const RawClipboardImage& image, const JpegEncoder& encoder = encode_jpeg);

// Reads the source and normalises with the mode's profile; every failure as its display text.
std::expected<NormalizedClipboardImage, std::string> capture(ClipboardImageSource& source, CaptureMode mode);

}  // namespace ow::cli::tui::clipboard_image
