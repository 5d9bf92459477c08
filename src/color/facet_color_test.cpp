#include "color/facet_color.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "color/oklab.hpp"
#include "core/catalog/catalog.hpp"

namespace ow::color {
namespace {

TEST(FacetColor, ToHexIsLowerCaseWithTwoDigitsPerChannel) {
  EXPECT_EQ((FacetColor{120, 200, 255}).to_hex(), "#78c8ff");
  EXPECT_EQ((FacetColor{0, 10, 1}).to_hex(), "#000a01");
}

TEST(FacetColor, FromHex) {
  struct Row {
    std::string text;
    std::expected<FacetColor, std::string> want;
  };
  const auto bad = [](const char* why) { return std::unexpected(std::string(why)); };
  const std::vector<Row> rows = {
      {" #78C8FF\n", FacetColor{120, 200, 255}},
      {"#000000", FacetColor{0, 0, 0}},
      {"\xE3\x80\x80#0a0B0c\xE3\x80\x80", FacetColor{10, 11, 12}},   // U+3000 around it
      {"78c8ff", bad("must be a #RRGGBB string")},
      {"#78c8f", bad("must be a #RRGGBB string")},
      {"#78c8ff0", bad("must be a #RRGGBB string")},
      {"", bad("must be a #RRGGBB string")},
      {"x78c8ff", bad("must be a #RRGGBB string")},
      {"#78c8fg", bad("must contain only hexadecimal digits after #")},
      {"#+8c8ff", bad("must contain only hexadecimal digits after #")},
      {"#78c8 f", bad("must contain only hexadecimal digits after #")},
  };
  for (const Row& row : rows) EXPECT_EQ(FacetColor::from_hex(row.text), row.want) << row.text;
}

TEST(FacetColor, WireFormKeepsTheChannelsAndTheOrderOfThePair) {
  const FacetColorPair pair{.light = {1, 2, 3}, .dark = {250, 251, 252}};
  const core::CatalogFacetColorsV1 wire = pair.to_wire();
  EXPECT_EQ(wire.light.rgb, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(wire.dark.rgb, (std::array<std::uint8_t, 3>{250, 251, 252}));
  EXPECT_EQ(FacetColorPair::from_wire(wire), pair);
}

TEST(GenerateAccent, SameSeedSamePairAndTheLightMemberIsDarker) {
  EXPECT_EQ(generate_accent("plan"), generate_accent(std::string("pl") + "an"));
  for (int i = 0; i < 360; ++i) {
    const std::string seed = "seed " + std::to_string(i);
    const FacetColorPair pair = generate_accent(seed);
    const Oklab light = srgb_to_oklab(pair.light.red, pair.light.green, pair.light.blue);
    const Oklab dark = srgb_to_oklab(pair.dark.red, pair.dark.green, pair.dark.blue);
    EXPECT_LT(light.l, dark.l) << seed;
  }
}

}  // namespace
}  // namespace ow::color
