#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "session_history/attachment_minter.hpp"
#include "session_history/record.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

using namespace testing;

core::SyncLineageId lineage() { return *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA"); }

core::PublicAttributionV1 captured() {
  return {"build", "model-x", core::PublicAttributionProvenanceV1::captured,
          core::PublicSecretCoverageV1::current_inventory};
}

HistoryRecordV1 record_of(core::Message message, std::uint64_t index = 3, rl::Timestamp at = {1700000000, 0},
                          core::PublicAttributionV1 attribution = captured()) {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  return capture(index, lineage(), at, attribution, inventory, minter, std::move(message));
}

TEST(HistoryRecord, LineLayout) {
  const auto unattributed = core::PublicAttributionV1{std::nullopt, std::nullopt,
                                                      core::PublicAttributionProvenanceV1::historical_unknown,
                                                      core::PublicSecretCoverageV1::historical_unknown};
  struct Case {
    std::string what;
    HistoryRecordV1 record;
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"non-public payload", record_of(non_public_message("ls")),
       R"("public_payload":{"state":"non_public","reason":"not_public"})"},
      {"attribution without facet and model", record_of(user_message("hi"), 0, {1700000000, 0}, unattributed),
       R"("attribution":{"provenance":"historical_unknown","secret_coverage":"historical_unknown"})"},
      {"whole seconds", record_of(user_message("hi"), 0, {1700000000, 0}), R"("committed_at":"2023-11-14T22:13:20Z")"},
      {"milliseconds", record_of(user_message("hi"), 0, {1700000000, 500000000}),
       R"("committed_at":"2023-11-14T22:13:20.500Z")"},
      {"microseconds", record_of(user_message("hi"), 0, {1700000000, 123456000}),
       R"("committed_at":"2023-11-14T22:13:20.123456Z")"},
      {"nanoseconds", record_of(user_message("hi"), 0, {1700000000, 1}),
       R"("committed_at":"2023-11-14T22:13:20.000000001Z")"},
      {"key order", record_of(user_message("a\nb")), R"({"index":3,"lineage":"AAAAAAAAAAAAAAAAAAAAAA","committed_at")"},
      {"escaped line feed", record_of(user_message("a\nb")), R"("content":"a\nb")"},
  };
  for (const auto& c : cases) {
    auto line = to_line(c.record);
    ASSERT_TRUE(line.has_value()) << c.what;
    EXPECT_NE(line->find(c.contains), std::string::npos) << c.what << ": " << *line;
    EXPECT_EQ(line->find('\n'), std::string::npos) << c.what;
    auto back = from_line(*line);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().display();
    EXPECT_EQ(*back, c.record) << c.what;
  }
}

TEST(HistoryRecord, PresentPayloadCarriesTheRecordsIdentity) {
  const HistoryRecordV1 r = record_of(user_message("hello"), 9);
  const auto* present = std::get_if<PublicPayloadStateV1::Present>(&r.public_payload.value);
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->item->raw_index, 9u);
  EXPECT_EQ(present->item->lineage, r.lineage);
  EXPECT_EQ(present->item->attribution, r.attribution);
  const std::string line = *to_line(r);
  EXPECT_NE(line.find(R"("public_payload":{"state":"present","item":{"raw_index":9)"), std::string::npos) << line;
}

TEST(HistoryRecord, ReadingRefusesMalformedLines) {
  const std::string good = *to_line(record_of(user_message("hi")));
  auto without = [&](std::string_view key) {
    boost::json::object o = boost::json::parse(good).as_object();
    o.erase(key);
    return std::string(boost::json::serialize(o));
  };
  struct Case {
    std::string what;
    std::string line;
    std::string error;   // prefix of the reader's text
  };
  const std::vector<Case> cases = {
      {"missing public_payload", without("public_payload"), "missing field `public_payload`"},
      {"missing index", without("index"), "missing field `index`"},
      {"second value on the line", good + " " + good, "trailing characters"},
      {"repeated key", "{\"index\":1," + good.substr(1), "duplicate field `index`"},
      {"unknown payload state",
       R"({"index":0,"lineage":"AAAAAAAAAAAAAAAAAAAAAA","committed_at":"2023-11-14T22:13:20Z","attribution":{"provenance":"captured","secret_coverage":"current_inventory"},"public_payload":{"state":"gone"},"message":)" +
           rl::to_json(user_message("x")) + "}",
       "unknown variant `gone`, expected `present` or `non_public`"},
      {"bad lineage", R"({"lineage":"short")" + good.substr(good.find(",\"committed_at\"")), "invalid"},
      {"truncated", good.substr(0, good.size() / 2), "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = from_line(c.line);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
  }
}

TEST(HistoryRecord, UnknownKeysAreDroppedOnRewrite) {
  const std::string good = *to_line(record_of(user_message("hi")));
  const std::string with_extra = R"({"future":{"nested":[1,2]},)" + good.substr(1);
  auto r = from_line(with_extra);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*to_line(*r), good);
}

TEST(HistoryRecord, CaptureStoresImagesThroughTheMinter) {
  TempDir dir;
  StoreAttachmentMinter minter(dir.path());
  core::CredentialInventory inventory;
  const HistoryRecordV1 r =
      capture(0, lineage(), {1700000000, 0}, captured(), inventory, minter, image_message("a.png", {1, 2, 3}));
  EXPECT_FALSE(minter.take_capture_failure());
  const std::string line = *to_line(r);
  const auto at = line.find(R"("availability":"available","artifact_id":")");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "attachments"), {}), 1);
}

}  // namespace
}  // namespace ow::session_history
