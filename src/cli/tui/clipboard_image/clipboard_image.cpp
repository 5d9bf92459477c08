#include "cli/tui/clipboard_image/clipboard_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

namespace ow::cli::tui::clipboard_image {

ImageNormalizeError ImageNormalizeError::invalid_dimensions(std::uint32_t width, std::uint32_t height) {
  ImageNormalizeError e;
  e.kind = Kind::InvalidDimensions;
  e.width = width;
  e.height = height;
  return e;
}

std::string ImageNormalizeError::display() const {
  switch (kind) {
    case Kind::InvalidDimensions: return fmt::format("clipboard image has invalid dimensions ({}x{})", width, height);
    case Kind::ByteLengthMismatch: return fmt::format("clipboard image has {} bytes; expected {}", actual, expected);
    case Kind::EncodeFailed: return fmt::format("could not encode clipboard image: {}", message);
    case Kind::ImageTooLarge: return fmt::format("normalized image is {} bytes; the limit is {} bytes", size, limit);
  }
  return {};
}

std::expected<RawClipboardImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("clipboard image is not a readable PNG: " + message);
  }
  // The header alone names the size: refuse a huge one before allocating its pixels.
  const std::uint64_t width = image.width, height = image.height;
  if (width > std::numeric_limits<std::uint32_t>::max()) {
    png_image_free(&image);
    return std::unexpected("clipboard image width is too large");
  }
  if (height > std::numeric_limits<std::uint32_t>::max()) {
    png_image_free(&image);
    return std::unexpected("clipboard image height is too large");
  }
  if (width == 0 || height == 0 || width * height > kMaxClipboardPixels) {
    png_image_free(&image);
    return std::unexpected(
        ImageNormalizeError::invalid_dimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height))
            .display());
  }
  image.format = PNG_FORMAT_RGBA;
  RawClipboardImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.bytes.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.bytes.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("clipboard image is not a readable PNG: " + message);
  }
  png_image_free(&image);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      image.height > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("image is too large for the encoder"));
  }
  tjhandle handle = tjInitCompress();
  if (!handle) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle, image.bytes.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &buffer, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    std::string message = tjGetErrorStr2(handle);
    tjFree(buffer);
    tjDestroy(handle);
    return std::unexpected(std::move(message));
  }
  std::vector<std::uint8_t> out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

std::pair<std::uint32_t, std::uint32_t> downscaled_size(std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t max_side) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= max_side) return {width, height};
  const float scale = static_cast<float>(max_side) / static_cast<float>(longer);
  const auto side = [&](std::uint32_t v) -> std::uint32_t {
    const float r = std::round(static_cast<float>(v) * scale);
    if (r < 1.0f) return 1;
    if (r >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
  };
  return {side(width), side(height)};
}

namespace {

// The taps of one output position: the first input index and the normalised weights.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;  // the triangle reaches one input pixel, widened when shrinking
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(std::min(static_cast<double>(in), std::floor(center + support + 0.5)));
    Taps& t = taps[o];
    t.first = static_cast<std::uint32_t>(lo);
    double total = 0;
    std::vector<double> w;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double x = std::abs((static_cast<double>(i) - center + 0.5) / filter_scale);
      const double v = x < 1.0 ? 1.0 - x : 0.0;
      w.push_back(v);
      total += v;
    }
    if (w.empty()) {  // cannot happen for in, out > 0; keep the nearest pixel
      t.first = std::min<std::uint32_t>(static_cast<std::uint32_t>(center), in - 1);
      w.push_back(1.0);
      total = 1.0;
    }
    for (double v : w) t.weights.push_back(static_cast<float>(total > 0 ? v / total : 0));
  }
  return taps;
}

std::uint8_t clamp_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

RawClipboardImage resize_bilinear(const RawClipboardImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  const std::size_t in_w = image.width, in_h = image.height;
  const std::vector<Taps> across = triangle_taps(image.width, width);
  const std::vector<Taps> down = triangle_taps(image.height, height);
  // Across first, into premultiplied colour (c × a) and alpha, so that transparent pixels lend
  // no colour to their neighbours.
  std::vector<float> mid(static_cast<std::size_t>(width) * in_h * 4);
  for (std::size_t y = 0; y < in_h; ++y) {
    const std::uint8_t* row = &image.bytes[y * in_w * 4];
    float* dst = &mid[y * width * 4];
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      float r = 0, g = 0, b = 0, a = 0;
      const std::uint8_t* p = row + static_cast<std::size_t>(t.first) * 4;
      for (std::size_t k = 0; k < t.weights.size(); ++k, p += 4) {
        const float wa = t.weights[k] * p[3];
        r += wa * p[0];
        g += wa * p[1];
        b += wa * p[2];
        a += wa;
      }
      dst[x * 4] = r;
      dst[x * 4 + 1] = g;
      dst[x * 4 + 2] = b;
      dst[x * 4 + 3] = a;
    }
  }
  RawClipboardImage out;
  out.width = width;
  out.height = height;
  out.bytes.resize(static_cast<std::size_t>(width) * height * 4);
  std::vector<float> acc(static_cast<std::size_t>(width) * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* src = &mid[(t.first + k) * width * 4];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += src[i] * w;
    }
    std::uint8_t* d = &out.bytes[y * width * 4];
    for (std::size_t x = 0; x < width; ++x, d += 4) {
      const float a = acc[x * 4 + 3];
      d[3] = clamp_byte(a);
      if (d[3] == 0) {
        d[0] = d[1] = d[2] = 0;
        continue;
      }
      const float inv = 1.0f / a;
      for (int c = 0; c < 3; ++c) d[c] = clamp_byte(acc[x * 4 + c] * inv);
    }
  }
  return out;
}

RgbImage flatten_over_white(const RawClipboardImage& image) {
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  out.bytes.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned a = image.bytes[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      out.bytes[i * 3 + c] = static_cast<std::uint8_t>((image.bytes[i * 4 + c] * a + 255 * (255 - a)) / 255);
    }
  }
  return out;
}

namespace {

using Error = ImageNormalizeError;

std::expected<void, Error> check_buffer(const RawClipboardImage& image) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (image.width == 0 || image.height == 0 || pixels > 4611686018427387903ULL) {
    return std::unexpected(Error::invalid_dimensions(image.width, image.height));
  }
  const std::uint64_t expected = pixels * 4;
  if (image.bytes.size() != expected) {
    Error e;
    e.kind = Error::Kind::ByteLengthMismatch;
    e.expected = expected;
    e.actual = image.bytes.size();
    return std::unexpected(std::move(e));
  }
  return {};
}

RawClipboardImage downscale(const RawClipboardImage& image, std::uint32_t max_side) {
  const auto [w, h] = downscaled_size(image.width, image.height, max_side);
  return resize_bilinear(image, w, h);
}

std::expected<std::vector<std::uint8_t>, Error> encode(const JpegEncoder& encoder, const RgbImage& rgb, int quality) {
  auto jpeg = encoder(rgb, quality);
  if (!jpeg) {
    Error e;
    e.kind = Error::Kind::EncodeFailed;
    e.message = std::move(jpeg.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*jpeg);
}

NormalizedClipboardImage result(std::vector<std::uint8_t> jpeg, const RawClipboardImage& image) {
  return NormalizedClipboardImage{"image/jpeg", std::move(jpeg), image.width, image.height};
}

Error too_large(std::size_t size, std::uint64_t limit) {
  Error e;
  e.kind = Error::Kind::ImageTooLarge;
  e.size = size;
  e.limit = limit;
  return e;
}

}  // namespace

std::expected<NormalizedClipboardImage, ImageNormalizeError> normalize_prompt_image(const RawClipboardImage& image,
                                                                                    const JpegEncoder& encoder) {
  if (auto ok = check_buffer(image); !ok) return std::unexpected(ok.error());
  const RawClipboardImage scaled = downscale(image, 2048);
  auto jpeg = encode(encoder, flatten_over_white(scaled), 85);
  if (!jpeg) return std::unexpected(jpeg.error());
  if (jpeg->size() > kPromptImageByteLimit) return std::unexpected(too_large(jpeg->size(), kPromptImageByteLimit));
  return result(std::move(*jpeg), scaled);
}

std::expected<NormalizedClipboardImage, ImageNormalizeError> normalize_feedback_screenshot(
    const RawClipboardImage& image, const JpegEncoder& encoder) {
  if (auto ok = check_buffer(image); !ok) return std::unexpected(ok.error());
  RawClipboardImage current = downscale(image, 1600);
  RgbImage flat = flatten_over_white(current);
  auto jpeg = encode(encoder, flat, 80);
  if (!jpeg) return std::unexpected(jpeg.error());
  if (jpeg->size() <= kFeedbackScreenshotByteLimit) return result(std::move(*jpeg), current);
  jpeg = encode(encoder, flat, 60);
  if (!jpeg) return std::unexpected(jpeg.error());
  for (int round = 0; round < 3 && jpeg->size() > kFeedbackScreenshotByteLimit; ++round) {
    const std::uint64_t longer = std::max(current.width, current.height);
    const std::uint64_t next = 3 * longer < 3204 ? 800 : std::min<std::uint64_t>(3 * longer / 4, 1073741823);
    if (next >= longer) break;
    current = downscale(current, static_cast<std::uint32_t>(next));
    jpeg = encode(encoder, flatten_over_white(current), 60);
    if (!jpeg) return std::unexpected(jpeg.error());
  }
  if (jpeg->size() > kFeedbackScreenshotByteLimit) {
    return std::unexpected(too_large(jpeg->size(), kFeedbackScreenshotByteLimit));
  }
  return result(std::move(*jpeg), current);
}

std::expected<NormalizedClipboardImage, std::string> capture(ClipboardImageSource& source, CaptureMode mode) {
  auto raw = source.read_image();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto normalized = mode == CaptureMode::PromptImage ? normalize_prompt_image(*raw) : normalize_feedback_screenshot(*raw);
  if (!normalized) return std::unexpected(normalized.error().display());
  return std::move(*normalized);
}

}  // namespace ow::cli::tui::clipboard_image
