#include "extensions/sigstore/der.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "extensions/sigstore/log_proofs.hpp"

namespace ow::extensions::sigstore {
namespace {

using B = std::vector<std::uint8_t>;

TEST(DerReader, LengthsAreDefiniteAndInsideTheInput) {
  B long_content(300, 0x41);
  B long_form{0x04, 0x82, 0x01, 0x2C};
  long_form.insert(long_form.end(), long_content.begin(), long_content.end());
  const struct {
    const char* what;
    B bytes;
    std::optional<std::size_t> content_size;
  } rows[] = {
      {"short form", {0x04, 0x02, 0xAA, 0xBB}, 2},
      {"long form, two length bytes", long_form, 300},
      {"long form, one byte", {0x04, 0x81, 0x01, 0xAA}, 1},
      {"eight length bytes", {0x04, 0x88, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAA}, 1},
      {"nine length bytes", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xAA}, {}},
      {"indefinite form", {0x30, 0x80, 0x00, 0x00}, {}},
      {"content past the end", {0x04, 0x05, 0xAA}, {}},
      {"length bytes past the end", {0x04, 0x82, 0x01}, {}},
      {"a multi-byte tag", {0x1F, 0x01, 0x00}, {}},
  };
  for (const auto& row : rows) {
    auto tlv = der::read(row.bytes);
    ASSERT_EQ(tlv.has_value(), row.content_size.has_value()) << row.what;
    if (tlv) {
      EXPECT_EQ(tlv->content.size(), *row.content_size) << row.what;
    }
  }
  // A value must fill its parent exactly.
  EXPECT_FALSE(der::read_only(B{0x04, 0x01, 0xAA, 0x00}));
  EXPECT_FALSE(der::read_children(B{0x04, 0x01, 0xAA, 0x04}));
}

TEST(DerReader, ObjectIdentifiersAsDottedText) {
  const struct {
    B content;
    std::optional<std::string> text;
  } rows[] = {
      {{0x55, 0x1D, 0x25}, "2.5.29.37"},
      {{0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6, 0x79, 0x02, 0x04, 0x02}, "1.3.6.1.4.1.11129.2.4.2"},
      {{0x27}, "0.39"},
      {{0x28}, "1.0"},
      {{0x4F}, "1.39"},
      {{0x50}, "2.0"},
      {{0x88, 0x37}, "2.999"},
      {{0x2B, 0x86}, {}},  // an arc cut short
      {{}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(der::oid_text(row.content), row.text);
}

TEST(DerReader, TimesInBothForms) {
  const auto at = [](std::uint8_t tag, std::string_view text) {
    return der::time_value(der::Tlv{tag, as_bytes(text), {}});
  };
  EXPECT_EQ(at(der::kUtcTime, "210112115327Z"), 1610452407);
  EXPECT_EQ(at(der::kUtcTime, "491231235959Z"), 2524607999);  // 2049
  EXPECT_EQ(at(der::kUtcTime, "500101000000Z"), -631152000);  // 1950
  EXPECT_EQ(at(der::kGeneralizedTime, "20210112115327Z"), 1610452407);
  EXPECT_EQ(at(der::kGeneralizedTime, "20210112115327.25Z"), 1610452407);
  EXPECT_FALSE(at(der::kGeneralizedTime, "20210230000000Z"));
  EXPECT_FALSE(at(der::kUtcTime, "210112115327+0100"));
}

TEST(InclusionProofs, LengthFollowsTheTreeShape) {
  const struct {
    std::uint64_t index, size;
    std::size_t length;
  } rows[] = {{0, 1, 0}, {0, 2, 1}, {5, 7, 3}, {6, 7, 2}, {3, 8, 3}, {0, 1u << 20, 20}};
  for (const auto& row : rows) EXPECT_EQ(inclusion_proof_length(row.index, row.size), row.length) << row.index << "/" << row.size;
}

TEST(Checkpoints, SignedNotesParseOrAreRefused) {
  const std::string good = "rekor.example - 42\n7\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n\n\xE2\x80\x94 rekor.example AQIDBAUG\n";
  auto parsed = parse_checkpoint(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->origin, "rekor.example - 42");
  EXPECT_EQ(parsed->tree_size, 7u);
  EXPECT_EQ(parsed->root_hash.size(), 32u);
  EXPECT_EQ(parsed->signed_body, good.substr(0, good.find("\n\n") + 1));
  ASSERT_EQ(parsed->signatures.size(), 1u);
  EXPECT_EQ(parsed->signatures[0].key_hint, (Blob{1, 2, 3, 4}));
  EXPECT_EQ(parsed->signatures[0].signature, (Blob{5, 6}));
  for (const char* bad : {"rekor.example - 42\n7\nAAAA\n",                                  // no signature block
                          "rekor.example - 42\nseven\nAAAA\n\n\xE2\x80\x94 r AQIDBAUG\n",    // size not a number
                          "rekor.example - 42\n7\nAAAA\n\n- r AQIDBAUG\n",                    // no em dash
                          "rekor.example - 42\n7\nAAAA\n\n\xE2\x80\x94 r AQID\n"})            // no room for a hint
    EXPECT_FALSE(parse_checkpoint(bad)) << bad;
}

}  // namespace
}  // namespace ow::extensions::sigstore
