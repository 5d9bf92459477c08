#include "core/ids/uuid_ids.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/sync/sync_ids.hpp"

namespace ow::core {
namespace {

TEST(UuidIds, NewV7IsVersion7AndIncreasing) {
  PromptId last = PromptId::new_v7();
  for (int i = 0; i < 1000; ++i) {
    const PromptId next = i % 2 ? PromptId::new_v7() : PromptId::synthetic_for_extension_load();
    EXPECT_EQ(next.uuid().version(), 7u);
    EXPECT_LT(last, next);
    last = next;
  }
  // One generator serves every identifier type.
  const auto a = CompactionId::new_v7();
  const auto b = NotificationId::new_v7();
  EXPECT_LT(a.uuid(), b.uuid());
}

TEST(UuidIds, TextFormsReadAsTheSameId) {
  const std::string canonical = "0192f0c1-7e2a-7b3c-8d4e-5f6a7b8c9d0e";
  const auto id = *TuiAttachmentLeaseId::parse(canonical);
  EXPECT_EQ(id.to_string(), canonical);
  for (const std::string& form :
       {std::string("0192F0C1-7E2A-7B3C-8D4E-5F6A7B8C9D0E"), std::string("0192f0c17e2a7b3c8d4e5f6a7b8c9d0e"),
        "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto parsed = rl::try_from_json<PromptId>("\"" + form + "\"");
    ASSERT_TRUE(parsed.has_value()) << form;
    EXPECT_EQ(parsed->to_string(), canonical);
    EXPECT_EQ(rl::to_json(*parsed), "\"" + canonical + "\"");
  }
  EXPECT_FALSE(rl::try_from_json<PromptId>("\"" + canonical.substr(1) + "\"").has_value());
  auto not_string = rl::try_from_json<PromptId>("5");
  ASSERT_FALSE(not_string.has_value());
  EXPECT_EQ(not_string.error().message, "invalid type: integer `5`, expected a string");
}

TEST(UuidIds, JsonRoundTrip) {
  const auto id = InterrogativeId::new_v7();
  EXPECT_EQ(rl::from_json<InterrogativeId>(rl::to_json(id)), id);
}

TEST(UuidIds, Schema) {
  rl::SchemaGen gen(rl::Dialect::openapi);
  gen.define(rl::ops_of<PendingTurnInputId>());
  ASSERT_EQ(gen.definitions().size(), 1u);
  EXPECT_EQ(gen.definitions()[0].first, "PendingTurnInputId");
  EXPECT_EQ(rl::schema_text(gen.definitions()[0].second, false),
            R"({"type":"string","format":"uuid","description":"Identifier for one daemon-accepted pending input )"
            R"(submission while an agent\nturn is already running."})");
}

TEST(ClientOperationId, UpperCaseAndSimpleForms) {
  auto upper = rl::try_from_json<ClientOperationId>(R"("A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D")");
  auto simple = rl::try_from_json<ClientOperationId>(R"("a1b2c3d4e5f64a7b8c9d0e1f2a3b4c5d")");
  ASSERT_TRUE(upper.has_value());
  ASSERT_TRUE(simple.has_value());
  EXPECT_EQ(*upper, *simple);
  EXPECT_EQ(rl::to_json(*upper), R"("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")");
}

}  // namespace
}  // namespace ow::core
