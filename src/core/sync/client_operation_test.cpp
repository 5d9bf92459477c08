#include "core/sync/client_operation.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

const std::string kEpoch = std::string(21, 'A') + "Q";
const std::string kWindow = std::string(21, 'B') + "A";
const std::string kOp = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

std::string result_head() {
  return R"({"daemon_epoch":")" + kEpoch + R"(","window_id":")" + kWindow + R"(","operation":")" + kOp + R"(",)";
}

TEST(ClientOperationResult, WritesOnlyPresentFields) {
  auto r = rl::try_from_json<ClientOperationResultV1>(result_head() + R"("status":"admitted","outcome":null})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_FALSE(r->outcome.has_value());
  EXPECT_EQ(rl::to_json(*r), result_head() + R"("status":"admitted"})");

  ClientOperationResultV1 failed = *r;
  failed.status = KnownClientOperationStatus::failed;
  failed.committed_cursor = RevisionString::from_counter(17);
  failed.outcome = boost::json::value(nullptr);  // a null payload is never written
  failed.error = ClientProtocolError(ClientProtocolError::Kind::OperationExpired).to_body();
  EXPECT_EQ(rl::to_json(failed), result_head() + R"("status":"failed","committed_cursor":"17",)" +
                                     R"("error":{"code":"operation_expired","message":"operation window expired"}})");
  failed.outcome = boost::json::object{{"b", 1}, {"a", 2}};
  auto back = rl::try_from_json<ClientOperationResultV1>(rl::to_json(failed));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, failed);
  EXPECT_NE(rl::to_json(failed).find(R"("outcome":{"b":1,"a":2})"), std::string::npos);
}

TEST(ClientOperationStatus, OpenVocabulary) {
  struct Row {
    const char* json;
    bool known;
  };
  for (const Row& row : {Row{R"("admitted")", true}, Row{R"("in_progress")", true}, Row{R"("completed")", true},
                         Row{R"("failed")", true}, Row{R"("Completed")", false}, Row{R"("queued_v2")", false},
                         Row{R"("")", false}}) {
    auto s = rl::try_from_json<ClientOperationStatus>(row.json);
    ASSERT_TRUE(s.has_value()) << row.json;
    EXPECT_EQ(s->is_known(), row.known) << row.json;
    EXPECT_EQ(rl::to_json(*s), row.json);
  }
  EXPECT_FALSE(rl::try_from_json<ClientOperationStatus>("3").has_value());
  EXPECT_FALSE(rl::try_from_json<ClientOperationStatus>("{}").has_value());
}

TEST(ClientOperationStatus, SchemaDescribesKnownValues) {
  rl::SchemaGen gen(rl::Dialect::openapi);
  gen.define(rl::ops_of<ClientOperationStatus>());
  EXPECT_EQ(rl::schema_text(gen.definitions().at(0).second, false),
            R"({"type":"string","description":"The lifecycle status of a correlated client operation. Known values )"
            R"((open set; other strings are forward-compatible): admitted, in_progress, completed, failed."})");
}

TEST(ClientOperationContext, ReadRules) {
  const std::string token = "e30." + std::string(42, 'A') + "A";
  const std::string ok = R"({"extra":true,"operation":")" + kOp + R"(","window":")" + token + R"(","daemon_epoch":")" +
                         kEpoch + R"("})";
  auto c = rl::try_from_json<ClientOperationContextV1>(ok);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(rl::to_json(*c), R"({"daemon_epoch":")" + kEpoch + R"(","window":")" + token + R"(","operation":")" + kOp +
                                 R"("})");
  struct Row {
    std::string json;
    const char* message;
  };
  const Row rows[] = {
      {R"({"daemon_epoch":")" + kEpoch + R"(","window":")" + token + R"("})", "missing field `operation`"},
      {R"({"daemon_epoch":")" + kEpoch + R"(","daemon_epoch":")" + kEpoch + R"("})", "duplicate field `daemon_epoch`"},
      {R"({"daemon_epoch":"short","window":")" + token + R"(","operation":")" + kOp + R"("})",
       "invalid opaque identifier (length 5)"},
      {"7", "invalid type: integer `7`, expected struct ClientOperationContextV1"},
  };
  for (const auto& row : rows) {
    auto r = rl::try_from_json<ClientOperationContextV1>(row.json);
    ASSERT_FALSE(r.has_value()) << row.json;
    EXPECT_EQ(r.error().message, row.message) << row.json;
  }
}

TEST(ClientProtocolErrorBody, ReadRules) {
  auto unknown = rl::try_from_json<ClientProtocolErrorBody>(R"({"code":"brand_new","message":"m","x":1})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->code, "brand_new");
  EXPECT_FALSE(unknown->detail.has_value());
  auto null_detail = rl::try_from_json<ClientProtocolErrorBody>(R"({"code":"c","message":"m","detail":null})");
  ASSERT_TRUE(null_detail.has_value());
  EXPECT_FALSE(null_detail->detail.has_value());
  auto missing = rl::try_from_json<ClientProtocolErrorBody>(R"({"code":"c"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `message`");
  auto wrong = rl::try_from_json<ClientProtocolErrorBody>("[]");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message.find("struct ClientProtocolErrorBody"), std::string::npos) << wrong.error().message;
  ClientProtocolErrorBody with_detail{"c", "m", boost::json::object{{"k", 1}}};
  EXPECT_EQ(rl::to_json(with_detail), R"({"code":"c","message":"m","detail":{"k":1}})");
}

TEST(PublicOperationWindow, Written) {
  PublicOperationWindowV1 w;
  w.window_id = *OperationWindowId::parse(kWindow);
  w.token = *OpaqueClientToken::parse("e30." + std::string(42, 'A') + "A");
  w.expires_at = base::Timestamp{1777766400, 500000000};
  EXPECT_EQ(rl::to_json(w), R"({"window_id":")" + kWindow + R"(","token":")" + w.token.as_str() +
                                R"(","expires_at":"2026-05-03T00:00:00.500Z"})");
}

}  // namespace
}  // namespace ow::core
