// The Codex refresh grant and refresh manager against a fake token endpoint on 127.0.0.1 and
// real token files: the JWT readers, when a token is current, the forced fetch, the account
// check, one request for many callers and adoption after a lock time-out.
#include <gtest/gtest.h>

#include <thread>

#include "account_files/testing/account_fixtures.hpp"
#include "base/base64.hpp"
#include "codex_auth/refresh.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"

namespace ow::codex_auth {
namespace {

using account_testing::FakeTokenEndpoint;
using account_testing::ScopedDataRoot;
using namespace std::chrono_literals;

constexpr std::string_view kClaim = "https://api.codex.invalid/auth";

std::string jwt(std::string_view payload) {
  return base::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." + base::base64url_encode(payload) + ".sig";
}

TEST(CodexJwt, ExpiryAndClaimsAreReadOrNothing) {
  EXPECT_EQ(parse_jwt_exp(jwt(R"({"exp":1700000000})")), (base::Timestamp{1'700'000'000, 0}));
  EXPECT_EQ(parse_jwt_exp(jwt(R"({"exp":-5})")), (base::Timestamp{-5, 0}));
  struct Row {
    std::string name;
    std::string token;
  };
  const std::vector<Row> none = {
      {"one segment", base::base64url_encode(std::string_view(R"({"exp":1})"))},
      {"padded segment", "e30." + base::base64_encode(std::string_view(R"({"exp":17})")) + ".s"},
      {"fraction", jwt(R"({"exp":1.5})")},
      {"string", jwt(R"({"exp":"1"})")},
      {"beyond 64 bits", jwt(R"({"exp":18446744073709551616})")},
      {"not json", "a." + base::base64url_encode(std::string_view("{")) + ".b"},
  };
  for (const Row& row : none) EXPECT_FALSE(parse_jwt_exp(row.token)) << row.name;
  EXPECT_FALSE(parse_id_token_claims(none[1].token, kClaim)) << "padding";

  const std::string nested = std::string(R"({"exp":1700000000,"chatgpt_plan_type":"pro",")") + std::string(kClaim) +
                             R"(":{"chatgpt_account_id":"acct-1","plan_type":"team","chatgpt_account_is_fedramp":true}})";
  auto claims = parse_id_token_claims(jwt(nested), kClaim);
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims, (IdTokenClaims{"acct-1", "pro", base::Timestamp{1'700'000'000, 0}, true}));
  // A present value that is not a string moves on without falling back to the auth claim.
  const std::string numeric = std::string(R"({"chatgpt_account_id":7,")") + std::string(kClaim) +
                              R"(":{"chatgpt_account_id":"acct-1"},"chatgpt_account_is_fedramp":"true"})";
  auto odd = parse_id_token_claims(jwt(numeric), kClaim);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->account_id);
  EXPECT_FALSE(odd->is_fedramp_account);
}

TEST(CodexTokenCurrency, TwoMinutesBeforeExpiry) {
  const base::Timestamp now = base::now_utc();
  struct Row {
    std::optional<std::int64_t> expires_in;
    bool current;
  };
  for (const Row& row : {Row{180, true}, Row{120, false}, Row{60, false}, Row{std::nullopt, false}}) {
    CodexTokenRecord record = account_testing::codex_record("a");
    record.access_token_expires_at.reset();
    if (row.expires_in) record.access_token_expires_at = base::Timestamp{now.seconds + *row.expires_in, now.nanos};
    EXPECT_EQ(token_is_current(record, now), row.current) << row.expires_in.value_or(-1);
  }
  CodexTokenRecord early = account_testing::codex_record("a");
  early.access_token_expires_at = base::Timestamp{INT64_MIN, 0};
  EXPECT_FALSE(token_is_current(early, now));
}

class CodexRefresh : public ::testing::Test {
 protected:
  RefreshManager manager(const FakeTokenEndpoint& endpoint, LockTiming timing = {}) {
    return RefreshManager(DeviceAuthService{endpoint.origin(), "app_test", std::string(kClaim), httpc::Client()},
                          RefreshManagerOptions{timing, nullptr});
  }
  static FakeTokenEndpoint::Answer answer(std::string access, std::string account = "acct-1") {
    const std::string id = jwt(std::string(R"({"chatgpt_account_id":")") + account + R"(","exp":4102444800})");
    return {200, R"({"access_token":")" + access + R"(","refresh_token":"codex-refresh-2","id_token":")" + id + "\"}"};
  }
  CodexTokenRecord expired(std::string access) {
    CodexTokenRecord record = account_testing::codex_record(std::move(access));
    record.access_token_expires_at = base::Timestamp{base::now_utc().seconds - 60, 0};
    return record;
  }
  void SetUp() override { core::set_auth_dir_override(root_.data_root() / "auth"); }

  ScopedDataRoot root_;
  rt::Runtime runtime_;
};

TEST_F(CodexRefresh, ExpiredTokenIsRenewedWithTheJsonBodyAndWrittenBack) {
  FakeTokenEndpoint endpoint(answer("access-2"));
  ASSERT_TRUE(write("work", expired("access-1")));
  RefreshManager m = manager(endpoint);
  EXPECT_FALSE(m.known_account("work"));
  auto got = runtime_.block_on(m.fresh_access_token("work"));
  ASSERT_TRUE(got) << got.error()->display();
  EXPECT_EQ(got->access_token, "access-2");
  EXPECT_EQ(got->access_token_expires_at, (base::Timestamp{4'102'444'800, 0}));   // the ID token's expiry
  const auto posts = endpoint.refreshes();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/oauth/token");
  EXPECT_EQ(posts[0].body, R"({"grant_type":"refresh_token","client_id":"app_test","refresh_token":"codex-refresh-1"})");
  EXPECT_EQ((*read("work"))->refresh_token, "codex-refresh-2");
  EXPECT_EQ(m.known_account("work"), "acct-1");
}

TEST_F(CodexRefresh, AnotherAccountLeavesTheFileByteIdentical) {
  FakeTokenEndpoint endpoint(answer("access-2", "acct-2"));
  ASSERT_TRUE(write("work", expired("access-1")));
  const std::filesystem::path file = root_.data_root() / "auth" / "codex" / "work.json";
  const std::string before = account_testing::slurp_file(file);
  RefreshManager m = manager(endpoint);
  auto got = runtime_.block_on(m.fresh_access_token("work"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->display(), R"(codex account changed from "acct-1" to "acct-2")");
  EXPECT_EQ(account_testing::slurp_file(file), before);
}

TEST_F(CodexRefresh, ForcedFetchRowsAndAForcedCallerJoiningARunningFetch) {
  FakeTokenEndpoint endpoint(answer("access-2"));
  ASSERT_TRUE(write("work", account_testing::codex_record("access-1")));
  {
    RefreshManager fresh = manager(endpoint);
    auto forced = runtime_.block_on(fresh.force_refresh("work"));   // a new manager always requests
    ASSERT_TRUE(forced);
    EXPECT_EQ(endpoint.refreshes().size(), 1u);
  }
  RefreshManager m = manager(endpoint);
  ASSERT_TRUE(runtime_.block_on(m.fresh_access_token("work")));   // hands out access-2
  ASSERT_TRUE(write("work", account_testing::codex_record("access-b")));
  auto other = runtime_.block_on(m.force_refresh("work"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->access_token, "access-b");   // renewed elsewhere: no request
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
  ASSERT_TRUE(runtime_.block_on(m.force_refresh("work")));   // still the hint: a request
  EXPECT_EQ(endpoint.refreshes().size(), 2u);

  ASSERT_TRUE(write("work", expired("access-3")));
  endpoint.set_answer({200, answer("access-4").body, 400ms});
  auto both = [&]() -> rt::Task<std::vector<RefreshResult>> {
    rt::JoinSet<RefreshResult> set;
    set.spawn(m.fresh_access_token("work"));
    for (int i = 0; i < 9; ++i) set.spawn(i == 4 ? m.force_refresh("work") : m.fresh_access_token("work"));
    std::vector<RefreshResult> out;
    while (true) {
      auto joining = set.join_next();
      auto next = co_await std::move(joining);
      if (!next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  };
  const auto results = runtime_.block_on(both());
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token, "access-4");
  }
  EXPECT_EQ(endpoint.refreshes().size(), 3u);
}

TEST_F(CodexRefresh, AfterALockTimeOutACurrentRecordIsAdoptedOrTheFirstTimeOutReported) {
  FakeTokenEndpoint endpoint(answer("access-2"));
  for (const auto& [hold, adopted] : {std::pair{700ms, true}, std::pair{2500ms, false}}) {
    ASSERT_TRUE(write("work", expired("access-1")));
    std::atomic<bool> inside{false};
    std::thread holder([&, hold = hold] {
      (void)with_profile_lock_with_timing("work", [&](LockedStore& store) {
        inside = true;
        std::this_thread::sleep_for(hold);
        return store.write(account_testing::codex_record("access-elsewhere"));
      });
    });
    while (!inside) std::this_thread::yield();
    RefreshManager m = manager(endpoint, LockTiming{500ms, 20ms});
    auto got = runtime_.block_on(m.fresh_access_token("work"));
    holder.join();
    if (adopted) {
      ASSERT_TRUE(got) << got.error()->display();
      EXPECT_EQ(got->access_token, "access-elsewhere");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error()->display(), "token store error: profile lock error: timed out acquiring profile lock for work");
    }
  }
  EXPECT_TRUE(endpoint.refreshes().empty());
}

TEST_F(CodexRefresh, WithoutAnIssuerOnlyACurrentTokenServes) {
  RefreshManager m(DeviceAuthService{std::nullopt, "app_test", std::string(kClaim), httpc::Client()});
  auto missing = runtime_.block_on(m.fresh_access_token("work"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->display(), "codex profile is not logged in");
  ASSERT_TRUE(write("work", account_testing::codex_record("access-1")));
  m.prime("work");
  EXPECT_EQ(m.known_account("work"), "acct-1");
  EXPECT_TRUE(runtime_.block_on(m.fresh_access_token("work")));
  ASSERT_TRUE(write("work", expired("access-1")));
  auto stale = runtime_.block_on(m.fresh_access_token("work"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(std::holds_alternative<RefreshError::NotLoggedIn>(stale.error()->v));
}

}  // namespace
}  // namespace ow::codex_auth
