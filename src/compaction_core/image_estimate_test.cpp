#include "compaction_core/image_estimate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction_core/token_estimate.hpp"

namespace ow::compaction_core {
namespace {

using Data = std::vector<std::uint8_t>;

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Data text(std::string_view s) { return Data(s.begin(), s.end()); }
Data be16(std::uint32_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Data be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
Data le16(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Data le24(std::uint32_t v) { return le16(v & 0xFFFF) + Data{static_cast<std::uint8_t>(v >> 16)}; }
Data le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
Data zeros(std::size_t n) { return Data(n, 0); }
Data first(Data d, std::size_t n) {
  d.resize(n);
  return d;
}

// Signature, IHDR length and type, width, height, then the rest of IHDR and its CRC: 33 bytes.
Data png(std::uint32_t w, std::uint32_t h) {
  return text("\x89PNG\r\n\x1A\n") + be32(13) + text("IHDR") + be32(w) + be32(h) + Data{8, 6, 0, 0, 0} + zeros(4);
}
Data gif(std::uint32_t w, std::uint32_t h) { return text("GIF89a") + le16(w) + le16(h) + Data{0xF7, 0, 0}; }

Data segment(std::uint8_t marker, const Data& body) { return Data{0xFF, marker} + be16(body.size() + 2) + body; }
// A start-of-frame segment: precision, height, width, the component count and 3 bytes each.
Data sof(std::uint8_t marker, std::uint32_t w, std::uint32_t h, std::uint8_t components) {
  return segment(marker, Data{8} + be16(h) + be16(w) + Data{components} + zeros(3 * components));
}
const Data kJpegStart = {0xFF, 0xD8};
const Data kApp0 = segment(0xE0, text("JFIF") + zeros(10));

Data chunk(std::string_view code, const Data& payload) {
  Data c = text(code) + le32(payload.size()) + payload;
  if (payload.size() % 2 == 1) c.push_back(0);
  return c;
}
Data webp(const Data& chunks) { return text("RIFF") + le32(4 + chunks.size()) + text("WEBP") + chunks; }
Data vp8x(std::uint32_t w_minus_1, std::uint32_t h_minus_1) { return chunk("VP8X", zeros(4) + le24(w_minus_1) + le24(h_minus_1)); }
Data vp8(Data start_code, std::uint32_t w, std::uint32_t h) {
  return chunk("VP8 ", zeros(3) + start_code + le16(w) + le16(h));
}
// 800 × 600: 799 = 0x31F, 599 = 0x257, packed into 14-bit fields.
Data vp8l_800x600() { return chunk("VP8L", Data{0x2F, 0x1F, 0xC3, 0x95, 0x00}); }

TEST(ImageEstimate, SizesFromHeaders) {
  struct Row {
    const char* name;
    Data data;
    std::uint64_t tokens;
  };
  const Row rows[] = {
      {"png 1920 x 1080", png(1920, 1080), 2764},
      {"png 100 x 100 is raised to the floor", png(100, 100), 64},
      {"png 10000 x 10000 is capped", png(10000, 10000), 16384},
      {"png 100000 x 1", png(100000, 1), 133},
      {"png width 0", png(0, 100), 16384},
      {"png width 100001", png(100001, 1), 16384},
      {"png of 32 bytes", first(png(1920, 1080), 32), 16384},
      {"png without IHDR first", text("\x89PNG\r\n\x1A\n") + be32(13) + text("IDAT") + zeros(21), 16384},
      {"gif 800 x 600", gif(800, 600), 640},
      {"gif of 12 bytes", first(gif(800, 600), 12), 16384},
      {"gif height 0", gif(800, 0), 16384},
      {"jpeg baseline after APP0", kJpegStart + kApp0 + sof(0xC0, 1920, 1080, 3), 2764},
      {"jpeg with fill bytes and stand-alone markers", kJpegStart + kApp0 + Data{0xFF, 0xFF, 0xFF, 0xD3, 0xFF, 0x01} +
                                                          sof(0xC2, 1024, 768, 1),
       1048},
      {"jpeg: a table segment is no frame", kJpegStart + segment(0xC4, zeros(20)) + sof(0xC1, 800, 600, 3), 640},
      {"jpeg start-of-frame length not 8 + 3 x components",
       kJpegStart + segment(0xC0, Data{8} + be16(600) + be16(800) + Data{3} + zeros(8)), 16384},
      {"jpeg with no components", kJpegStart + sof(0xC0, 800, 600, 0), 16384},
      {"jpeg with a byte other than FF where a marker belongs", kJpegStart + kApp0 + Data{0x00} + sof(0xC0, 800, 600, 3),
       16384},
      {"jpeg with a segment past the end", kJpegStart + Data{0xFF, 0xE1} + be16(400) + zeros(10), 16384},
      {"jpeg ending before a frame", kJpegStart + kApp0, 16384},
      {"jpeg end-of-image before a frame", kJpegStart + Data{0xFF, 0xD9} + sof(0xC0, 800, 600, 3), 16384},
      {"webp VP8X with W - 1 = 99999", webp(vp8x(99999, 0)), 133},
      {"webp VP8X with W - 1 = 100000", webp(vp8x(100000, 0)), 16384},
      {"webp VP8 without its start code is skipped", webp(vp8(zeros(3), 640, 480) + vp8l_800x600()), 640},
      {"webp VP8 with its scale bits masked", webp(vp8(Data{0x9D, 0x01, 0x2A}, 0xC000 | 640, 480)), 409},
      {"webp after an odd chunk and its pad byte", webp(chunk("ICCP", zeros(3)) + vp8x(1919, 1079)), 2764},
      {"webp chunk past the RIFF size", text("RIFF") + le32(4 + 10) + text("WEBP") + vp8x(1919, 1079) + zeros(8), 16384},
      {"webp RIFF size past the data", text("RIFF") + le32(400) + text("WEBP") + vp8x(1919, 1079), 16384},
      {"webp without a recognised chunk", webp(chunk("ALPH", zeros(6))), 16384},
      {"riff that is not webp", text("RIFF") + le32(4) + text("WAVE"), 16384},
      {"empty", {}, 16384},
      {"text", text("not an image at all"), 16384},
  };
  for (const Row& row : rows) EXPECT_EQ(image_token_estimate(row.data), row.tokens) << row.name;
}

TEST(ImageEstimate, PricesImageEntriesAndImageResults) {
  core::Message::ImageReference reference;
  reference.data.data = png(1920, 1080);
  EXPECT_EQ(estimate_message_tokens({std::move(reference)}, config::ModelVariant::claude), 2764u);
  core::ToolResult result;
  result.content = core::ToolResultContent::image({"image/gif", {gif(800, 600)}, "an image"});
  EXPECT_EQ(estimate_tool_result_tokens(result, config::ModelVariant::openai), 640u);
}

}  // namespace
}  // namespace ow::compaction_core
