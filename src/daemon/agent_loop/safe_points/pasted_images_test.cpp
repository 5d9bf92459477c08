#include "daemon/agent_loop/safe_points/pasted_images.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::agent_loop::safe_points {
namespace {

using services::PromptError;

core::PromptImagePart image(std::string media_type, std::size_t size) {
  return {std::move(media_type), rl::Bytes{std::vector<std::uint8_t>(size, 7)}};
}
std::vector<core::PromptImagePart> images(std::size_t n, std::size_t size, std::string media_type = "image/png") {
  return std::vector<core::PromptImagePart>(n, image(media_type, size));
}

TEST(PastedImageAdmission, ChecksEachImageInOrderTypeBeforeSize) {
  struct Row {
    std::string name;
    std::vector<core::PromptImagePart> images;
    std::optional<PromptError> refusal;
  };
  using E = PromptError;
  const Row rows[] = {
      {"none", {}, std::nullopt},
      {"the four types, exactly at the limit", {image("image/png", 5'000'000), image("image/jpeg", 1), image("image/gif", 1),
                                                image("image/webp", 1)}, std::nullopt},
      {"one byte over", {image("image/gif", 5'000'001)}, E{E::PastedImageTooLarge{0, 5'000'001, 5'000'000}}},
      {"letter case counts", {image("image/PNG", 1)}, E{E::UnsupportedImageMediaType{"image/PNG"}}},
      {"the first failing image decides", {image("image/png", 5'000'001), image("image/bmp", 1)},
       E{E::PastedImageTooLarge{0, 5'000'001, 5'000'000}}},
      {"type before size", {image("image/png", 1), image("text/plain", 9'000'000)}, E{E::UnsupportedImageMediaType{"text/plain"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto admitted = validate_pasted_image_admission(row.images);
    ASSERT_EQ(admitted.has_value(), !row.refusal.has_value());
    if (row.refusal) {
      EXPECT_EQ(admitted.error(), *row.refusal);
    }
  }
}

TEST(PastedImageMinting, LabelsFromTheCounterAndKeepsThePromptWithinItsBudget) {
  struct Row {
    std::string name;
    std::vector<core::PromptImagePart> images;
    prompt::ImageCounters counters;
    std::uint64_t next_label = 1;
    bool vision = true;
    std::optional<PromptError> refusal;
    std::vector<std::string> labels;
  };
  using E = PromptError;
  std::vector<std::string> twenty_labels;
  for (int n = 1; n <= 20; ++n) twenty_labels.push_back("pasted-image-" + std::to_string(n) + ".png");
  const Row rows[] = {
      {"admission first", {image("image/png", 3), image("image/webp", 3), image("image/bmp", 3)}, {}, 5, true,
       E{E::UnsupportedImageMediaType{"image/bmp"}}, {}},
      {"labels by type", {image("image/png", 3), image("image/gif", 3), image("image/jpeg", 3)}, {}, 5, true,
       std::nullopt, {"pasted-image-5.png", "pasted-image-6.gif", "pasted-image-7.jpeg"}},
      {"no vision names the first label", images(2, 3), {}, 9, false,
       E{E::ImageRequiresVision{"tiny", "pasted-image-9.png"}}, {}},
      {"20 small images", images(20, 10), {}, 1, true, std::nullopt, twenty_labels},
      {"21 small images", images(21, 10), {}, 1, true, E{E::ImageRefCountLimit{21, 20}}, {}},
      {"four at the size limit", images(4, 5'000'000), {}, 1, true, std::nullopt,
       {"pasted-image-1.png", "pasted-image-2.png", "pasted-image-3.png", "pasted-image-4.png"}},
      {"five at the size limit", images(5, 5'000'000), {}, 1, true, E{E::ImageRefAggregateLimit{25'000'000, 20'000'000}}, {}},
      // The budget continues from what the prompt counted before.
      {"counted earlier", images(2, 10), {19, 10}, 1, true, E{E::ImageRefCountLimit{21, 20}}, {}},
  };
  const core::PromptId prompt = core::PromptId::new_v7();
  const CheckedPastedImageMinting minting;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    prompt::ImageCounters counters = row.counters;
    std::uint64_t next = row.next_label;
    auto minted = minting.validate_and_mint_pasted_images_with_counter(row.images, prompt, row.vision, "tiny", counters,
                                                                       next, base::now_utc());
    if (row.refusal) {
      ASSERT_FALSE(minted);
      EXPECT_EQ(minted.error(), *row.refusal);
      EXPECT_EQ(next, row.next_label) << "a refusal consumes no numbers";
      EXPECT_EQ(counters, row.counters);
      continue;
    }
    ASSERT_TRUE(minted) << minted.error().display();
    std::vector<std::string> labels;
    std::uint64_t bytes = 0;
    for (const core::Message& m : *minted) {
      const auto& reference = std::get<core::Message::ImageReference>(m.value);
      labels.push_back(reference.path);
      bytes += reference.file_size_bytes;
      EXPECT_EQ(reference.prompt_id, prompt);
    }
    EXPECT_EQ(labels, row.labels);
    EXPECT_EQ(next, row.next_label + row.images.size());
    EXPECT_EQ(counters, (prompt::ImageCounters{row.counters.count + row.images.size(), row.counters.bytes + bytes}));
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
