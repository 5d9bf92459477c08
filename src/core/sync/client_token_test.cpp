#include "core/sync/client_token.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/record/api.hpp"

namespace ow::core {
namespace {

using K = ClientProtocolError::Kind;

constexpr std::int64_t kExpiry = 1'800'000'000;

ClientTokenClaimsV1 cursor_claims(const SessionId& session, const SyncEpochId& epoch) {
  ClientTokenClaimsV1 c;
  c.scope = KnownClientTokenScope::sync_cursor;
  c.session_id = session;
  c.epoch_id = epoch;
  c.expires_at_unix = kExpiry;
  c.payload = boost::json::object{{"revision", 42}};
  return c;
}

std::string decode_part(std::string_view part) {
  auto bytes = base::base64url_decode(part);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad>";
}

// A token over `claims_text` signed with `key`, bypassing the claims writer.
OpaqueClientToken sign(const std::array<std::uint8_t, 32>& key, std::string_view claims_text) {
  const auto mac = base::hmac_sha256(key, std::span(reinterpret_cast<const std::uint8_t*>(claims_text.data()),
                                                    claims_text.size()));
  return *OpaqueClientToken::parse(base::base64url_encode(claims_text) + "." +
                                   base::base64url_encode(std::span<const std::uint8_t>(mac)));
}

K kind_of(const std::expected<ClientTokenClaimsV1, ClientProtocolError>& r) { return r ? K::Internal : r.error().kind(); }

class ClientTokenTest : public ::testing::Test {
 protected:
  ClientTokenCodec codec = ClientTokenCodec::generate_key();
  SessionId session = *SessionId::parse("0k3a9z-amber");
  SyncEpochId epoch = SyncEpochId::random();
};

TEST_F(ClientTokenTest, MintThenValidate) {
  const auto claims = cursor_claims(session, epoch);
  auto token = codec.mint(claims);
  ASSERT_TRUE(token.has_value());
  auto ok = codec.validate(*token, KnownClientTokenScope::sync_cursor, session, epoch, base::Timestamp{kExpiry - 1, 999'999'999});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, claims);
  auto expired = codec.validate(*token, KnownClientTokenScope::sync_cursor, session, epoch, base::Timestamp{kExpiry, 0});
  EXPECT_EQ(kind_of(expired), K::CheckpointExpired);
  EXPECT_EQ(expired.error().display(), "checkpoint expired");
}

TEST_F(ClientTokenTest, MintedTextShape) {
  auto token = codec.mint(cursor_claims(session, epoch));
  ASSERT_TRUE(token.has_value());
  const std::string& text = token->as_str();
  const auto dot = text.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(text.size() - dot - 1, 43u);
  const std::string claims = decode_part(std::string_view(text).substr(0, dot));
  EXPECT_EQ(claims, R"({"version":1,"scope":"sync_cursor","session_id":"0k3a9z-amber","epoch_id":")" + epoch.as_str() +
                        R"(","expires_at_unix":1800000000,"payload":{"revision":42}})");
  ClientTokenClaimsV1 bare;
  bare.scope = KnownClientTokenScope::operation_window;
  auto bare_token = codec.mint(bare);
  ASSERT_TRUE(bare_token.has_value());
  EXPECT_EQ(decode_part(bare_token->as_str().substr(0, bare_token->as_str().find('.'))),
            R"({"version":1,"scope":"operation_window","expires_at_unix":0})");
}

TEST_F(ClientTokenTest, OtherCodecAndTamperingAreInvalidCursor) {
  auto token = codec.mint(cursor_claims(session, epoch));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(kind_of(ClientTokenCodec::generate_key().decode(*token)), K::InvalidCursor);
  const std::string text = token->as_str();
  int tried = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') continue;
    for (char c : {'A', 'B', 'g', 'w'}) {
      if (c == text[i]) continue;
      std::string changed = text;
      changed[i] = c;
      auto parsed = OpaqueClientToken::parse(changed);
      if (!parsed) continue;  // only parseable changes reach the codec
      ++tried;
      EXPECT_EQ(kind_of(codec.decode(*parsed)), K::InvalidCursor) << "position " << i;
    }
  }
  EXPECT_GT(tried, 100);
}

TEST_F(ClientTokenTest, SessionAndEpochChecks) {
  auto no_session = cursor_claims(session, epoch);
  no_session.session_id.reset();
  auto token = *codec.mint(no_session);
  EXPECT_EQ(kind_of(codec.validate(token, KnownClientTokenScope::sync_cursor, session, std::nullopt, {})),
            K::CursorWrongSession);
  EXPECT_TRUE(codec.validate(token, KnownClientTokenScope::sync_cursor, std::nullopt, std::nullopt, {}).has_value());

  auto full = *codec.mint(cursor_claims(session, epoch));
  EXPECT_EQ(kind_of(codec.validate(full, KnownClientTokenScope::sync_cursor, *SessionId::parse("0k3a9z-ambe"),
                                   std::nullopt, {})),
            K::CursorWrongSession);
  EXPECT_EQ(kind_of(codec.validate(full, KnownClientTokenScope::sync_cursor, session, SyncEpochId::random(), {})),
            K::EpochMismatch);
  EXPECT_TRUE(codec.validate(full, KnownClientTokenScope::sync_cursor, session, std::nullopt, {}).has_value());
  EXPECT_EQ(kind_of(codec.validate(full, KnownClientTokenScope::history_page, session, epoch, {})), K::InvalidCursor);
  // Session is checked before epoch, epoch before expiry.
  EXPECT_EQ(kind_of(codec.validate(full, KnownClientTokenScope::sync_cursor, *SessionId::parse("000000-x"),
                                   SyncEpochId::random(), base::Timestamp{kExpiry + 5, 0})),
            K::CursorWrongSession);
}

TEST(ClientTokenClaims, HandMadeClaims) {
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  const auto codec = ClientTokenCodec::from_key(key);
  struct Row {
    std::string claims;
    bool decodes;
  };
  const Row rows[] = {
      {R"({"version":1,"scope":"sync_cursor","expires_at_unix":5})", true},
      {R"({"version":2,"scope":"sync_cursor","expires_at_unix":5})", false},
      {R"({"scope":"sync_cursor","expires_at_unix":5,"extra":{"a":[1]},"version":1})", true},
      {R"({"version":1,"scope":"sync_cursor","session_id":null,"payload":null,"expires_at_unix":5})", true},
      {R"({"version":1,"version":1,"scope":"sync_cursor","expires_at_unix":5})", false},
      {R"({"version":1,"scope":"sync_cursor"})", false},
      {R"({"version":1,"scope":7,"expires_at_unix":5})", false},
      {R"({"version":1,"scope":"sync_cursor","expires_at_unix":5} x)", false},
      {R"({"version":1,"scope":"sync_cursor","expires_at_unix":5} )", true},
      {R"([1,"sync_cursor",null,null,5,null])", false},
  };
  for (const auto& row : rows) {
    auto r = codec.decode(sign(key, row.claims));
    EXPECT_EQ(r.has_value(), row.decodes) << row.claims;
    if (!r) {
      EXPECT_EQ(r.error().display(), "invalid token or cursor");
    }
  }
  auto extra = codec.decode(sign(key, rows[2].claims));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(rl::to_json(*extra), R"({"version":1,"scope":"sync_cursor","expires_at_unix":5})");
}

TEST(ClientTokenClaims, UnknownScopeRoundTripsAndNeverValidates) {
  auto claims = rl::try_from_json<ClientTokenClaimsV1>(R"({"version":1,"scope":"fleet_future","expires_at_unix":9})");
  ASSERT_TRUE(claims.has_value());
  EXPECT_FALSE(claims->scope.is_known());
  EXPECT_EQ(as_str(claims->scope), "fleet_future");
  EXPECT_EQ(rl::to_json(*claims), R"({"version":1,"scope":"fleet_future","expires_at_unix":9})");
  const auto codec = ClientTokenCodec::generate_key();
  const auto token = *codec.mint(*claims);
  for (auto scope : {KnownClientTokenScope::sync_cursor, KnownClientTokenScope::history_page,
                     KnownClientTokenScope::operation_window, KnownClientTokenScope::fleet_cursor,
                     KnownClientTokenScope::fleet_snapshot}) {
    EXPECT_EQ(kind_of(codec.validate(token, scope, std::nullopt, std::nullopt, {})), K::InvalidCursor);
  }
  auto bad = rl::try_from_json<ClientTokenClaimsV1>(R"({"version":1,"scope":3,"expires_at_unix":9})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum ClientTokenScope");
  auto known = rl::try_from_json<KnownClientTokenScope>(R"("fleet")");
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error().message,
            "unknown variant `fleet`, expected one of `sync_cursor`, `history_page`, `operation_window`, "
            "`fleet_cursor`, `fleet_snapshot`");
}

TEST(OpaqueClientToken, Parse) {
  const std::string tag = base::base64url_encode(std::string(32, 'k'));
  const std::string tag31 = base::base64url_encode(std::string(31, 'k'));
  const std::string tag33 = base::base64url_encode(std::string(33, 'k'));
  const std::string malformed = "malformed opaque client token";
  struct Row {
    std::string text;
    std::string result;  // "ok" or the error text
  };
  const std::string first_2004 = base::base64url_encode(std::string(1503, 'c'));
  ASSERT_EQ(first_2004.size(), 2004u);
  const Row rows[] = {
      {"e30." + tag, "ok"},
      {first_2004 + "." + tag, "ok"},  // exactly 2048 bytes
      {std::string(2049, 'A'), "opaque client token too long (2049 > 2048)"},
      {"e30" + tag, malformed},
      {"e30." + tag + "." + tag, malformed},
      {"." + tag, malformed},
      {"e30.", malformed},
      {"e30=." + tag, malformed},
      {"e30." + tag + "=", malformed},
      {"e3+." + tag, malformed},
      {"e30." + tag31, malformed},
      {"e30." + tag33, malformed},
      {"e31." + tag, malformed},  // non-zero leftover bits
  };
  for (const auto& row : rows) {
    auto r = OpaqueClientToken::parse(row.text);
    EXPECT_EQ(r ? "ok" : r.error().display(), row.result) << row.text.substr(0, 40);
    if (r) {
      EXPECT_EQ(r->as_str(), row.text);
    }
  }
  EXPECT_EQ(OpaqueClientToken::parse(std::string(2049, 'A')).error(),
            (OpaqueClientTokenError{OpaqueClientTokenError::TooLong{2049, 2048}}));
}

TEST(OpaqueClientToken, JsonForm) {
  const std::string text = "e30." + base::base64url_encode(std::string(32, 'k'));
  auto token = rl::try_from_json<OpaqueClientToken>("\"" + text + "\"");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(rl::to_json(*token), "\"" + text + "\"");
  auto bad = rl::try_from_json<OpaqueClientToken>(R"("abc")");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "malformed opaque client token");
}

TEST(ClientTokenCodec, OversizedPayloadFailsToMint) {
  const auto codec = ClientTokenCodec::generate_key();
  ClientTokenClaimsV1 claims;
  claims.scope = KnownClientTokenScope::history_page;
  claims.payload = boost::json::string(std::string(1600, 'x'));
  auto r = codec.mint(claims);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "internal");
  EXPECT_EQ(r.error().display(), "minted token invalid");
}

}  // namespace
}  // namespace ow::core
