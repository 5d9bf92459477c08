// The adapter's mapping of one tools/call answer: the image checks in their order, the three
// modes and the save failures.
#include "mcp/tool_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/base64.hpp"
#include "rt/rt.hpp"

namespace ow::mcp {
namespace {

namespace json = boost::json;

// Saves into memory; fails every save when `fail` is set.
class MemoryPersistence final : public core::ToolResultImagePersistence {
 public:
  explicit MemoryPersistence(bool fail = false) : fail_(fail) {}
  rt::Task<std::expected<std::filesystem::path, std::string>> persist_image(std::uint64_t, std::string media_type,
                                                                          std::vector<std::uint8_t> bytes) override {
    if (fail_) co_return std::unexpected(std::string("disk full"));
    saved.emplace_back(std::move(media_type), bytes.size());
    co_return std::filesystem::path("/s/tool-results/mcp-image-" + std::to_string(saved.size()) + ".png");
  }
  std::vector<std::pair<std::string, std::size_t>> saved;

 private:
  bool fail_;
};

json::object image_block(std::string_view media_type, std::string data) {
  return json::object{{"type", "image"}, {"mimeType", media_type}, {"data", std::move(data)}};
}

std::string png_of(std::size_t bytes) { return base::base64_encode(std::string(bytes, '\x01')); }

std::string mapped_text(const core::ToolOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output.content.value)) return *text;
  if (const auto* image = std::get_if<core::ToolResultContent::Image>(&output.content.value)) return image->text_fallback;
  return "<blocks>";
}

core::ToolOutput map(json::array content, int mode, std::shared_ptr<core::ToolResultImagePersistence> persistence) {
  rt::Runtime runtime;
  return runtime.block_on(map_call_result(json::object{{"content", std::move(content)}}, mode, std::move(persistence)));
}

struct ImageRow {
  const char* name;
  std::function<json::array()> content;
  int mode;
  bool failing_store;
  std::string expected_text;
  std::size_t expected_saved;
};

class ImageLimits : public ::testing::TestWithParam<ImageRow> {};

TEST_P(ImageLimits, NotesAndSavesFollowTheChecksInOrder) {
  const ImageRow& row = GetParam();
  auto store = std::make_shared<MemoryPersistence>(row.failing_store);
  const core::ToolOutput output = map(row.content(), row.mode, store);
  EXPECT_EQ(mapped_text(output), row.expected_text);
  EXPECT_EQ(store->saved.size(), row.expected_saved);
  EXPECT_FALSE(output.is_error);
}

std::string saved_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i)
    out += (out.empty() ? "" : "\n") + std::string("MCP image saved at: /s/tool-results/mcp-image-") + std::to_string(i) + ".png";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ImageLimits,
    ::testing::Values(
        ImageRow{"TwentyOneSmallImages",
                 [] {
                   json::array a{json::object{{"type", "text"}, {"text", "shots"}}};
                   for (int i = 0; i < 21; ++i) a.push_back(image_block("image/png", png_of(8)));
                   return a;
                 },
                 1, false, "shots\n" + saved_lines(20) + "\nimage 21 not processed: result exceeds 20 images", 20},
        ImageRow{"FourImagesOverTheSizeLimitAreRefusedFromTheEstimate",
                 [] {
                   json::array a;
                   // Not valid base64 at all: the estimate refuses it before any decoding.
                   for (int i = 0; i < 4; ++i) a.push_back(image_block("image/png", std::string(8000000, '!')));
                   return a;
                 },
                 1, false,
                 "image 1 exceeds the 5000000-byte limit\nimage 2 exceeds the 5000000-byte limit\n"
                 "image 3 exceeds the 5000000-byte limit\nimage 4 exceeds the 5000000-byte limit",
                 0},
        ImageRow{"FifthLargeImageExceedsTheResultTotal",
                 [] {
                   json::array a;
                   const std::string big = png_of(4500000);
                   for (int i = 0; i < 5; ++i) a.push_back(image_block("image/png", big));
                   return a;
                 },
                 1, false, saved_lines(4) + "\nimage 5 not processed: result exceeds the 20000000-byte image limit", 4},
        ImageRow{"UnsupportedTypeKeepsItsIndexAndSaveFailuresCountAcceptedImages",
                 [] {
                   return json::array{image_block("image/bmp", png_of(4)), image_block("image/png", png_of(4))};
                 },
                 1, true,
                 "image 1 not processed: unsupported media type image/bmp\nimage 1 could not be saved: disk full", 0},
        ImageRow{"MediaTypesAreExact",
                 [] { return json::array{image_block("IMAGE/PNG", png_of(4)), image_block("image/svg+xml", png_of(4))}; },
                 1, false,
                 "image 1 not processed: unsupported media type IMAGE/PNG\n"
                 "image 2 not processed: unsupported media type image/svg+xml",
                 0},
        ImageRow{"EmptyImageData", [] { return json::array{image_block("image/gif", "")}; }, 1, false,
                 "image 1 not processed: image data is empty", 0},
        ImageRow{"ModeTwoSavesAndTellsTheModel", [] { return json::array{image_block("image/webp", png_of(3))}; }, 2,
                 false, saved_lines(1) + "\nThis model cannot see or process images.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageLimitsText, AnInvalidImageInModeTwoIsNamedAfterTheCannotSeeLine) {
  auto store = std::make_shared<MemoryPersistence>();
  const core::ToolOutput output =
      map(json::array{json::object{{"type", "text"}, {"text", "look"}}, image_block("image/png", "ab$d")}, 2, store);
  const std::string text = mapped_text(output);
  EXPECT_TRUE(text.starts_with("look\nThis model cannot see or process images.\nimage 1 not processed: invalid base64 data ("))
      << text;
}

TEST(ImageLimitsText, ModeZeroHandsTheFirstImageOverAndListsTheRest) {
  auto store = std::make_shared<MemoryPersistence>();
  const core::ToolOutput output = map(json::array{image_block("image/png", png_of(5)), image_block("image/bmp", png_of(2)),
                                                  image_block("image/jpeg", png_of(6)), image_block("image/png", png_of(7))},
                                      0, store);
  const auto* image = std::get_if<core::ToolResultContent::Image>(&output.content.value);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(image->data.data.size(), 5u);
  EXPECT_EQ(image->text_fallback,
            "image 2 not processed: unsupported media type image/bmp\n"
            "Additional MCP image saved at: /s/tool-results/mcp-image-1.png\n"
            "Additional MCP image saved at: /s/tool-results/mcp-image-2.png");
}

TEST(ImageLimitsText, NoPersistenceIsASaveFailure) {
  const core::ToolOutput output = map(json::array{image_block("image/png", png_of(5)), image_block("image/png", png_of(5))}, 0, nullptr);
  EXPECT_EQ(mapped_text(output), "additional image 2 could not be saved: image persistence is unavailable");
  const core::ToolOutput listed = map(json::array{image_block("image/png", png_of(5))}, 2, nullptr);
  EXPECT_EQ(mapped_text(listed), "This model cannot see or process images.\nimage 1 could not be saved: image persistence is unavailable");
}

TEST(ImageLimitsText, OtherBlocksAreDroppedAndTheErrorFlagIsTheServers) {
  rt::Runtime runtime;
  const core::ToolOutput output = runtime.block_on(map_call_result(
      json::parse(R"({"isError":true,"content":[{"type":"text","text":"a"},{"type":"audio","data":"AAAA"},{"type":"text","text":"b"}]})"),
      2, nullptr));
  EXPECT_EQ(mapped_text(output), "a\nb");
  EXPECT_TRUE(output.is_error);
}

TEST(ImageLimitsText, DecodedLengthEstimate) {
  const std::pair<std::string_view, std::uint64_t> rows[] = {{"", 0}, {"AAAA", 3}, {"AA==", 1}, {"AAA=", 2},
                                                             {"A===", 1}, {"==", 0},  {"AAAAA", 3}};
  for (const auto& [text, expected] : rows) EXPECT_EQ(encoded_image_decoded_len(text), expected) << text;
}

TEST(ImageMode, ComesFromTheImageCapability) {
  EXPECT_EQ(image_result_mode(core::ImageCapability::inline_image), 0);
  EXPECT_EQ(image_result_mode(core::ImageCapability::text_fallback), 2);
  EXPECT_EQ(image_result_mode(core::ImageCapability::undetermined), 2);
}

}  // namespace
}  // namespace ow::mcp
