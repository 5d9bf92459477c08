// The Kimi Code refresh manager against a fake token endpoint on 127.0.0.1 and real token files:
// when a token counts as current, the refresh request and the record it writes, one request for
// many concurrent callers, the forced fetch, the errors, and adoption after a lock time-out.
#include <gtest/gtest.h>

#include <thread>

#include "account_files/testing/account_fixtures.hpp"
#include "kimi_auth/refresh.hpp"
#include "rt/clock.hpp"
#include "rt/join_set.hpp"
#include "rt/runtime.hpp"

namespace ow::kimi_auth {
namespace {

using account_testing::FakeTokenEndpoint;
using account_testing::ScopedDataRoot;
using namespace std::chrono_literals;

TEST(KimiTokenCurrency, MarginIsTheLargerOfFiveMinutesAndHalfTheLifetime) {
  struct Row {
    std::string name;
    std::optional<std::int64_t> lifetime_seconds;
    rt::Duration elapsed;
    bool current;
  };
  const std::vector<Row> rows = {
      {"1 h at 29 min", 3600, 29min, true},   {"1 h at 31 min", 3600, 31min, false},
      {"8 min at 2 min", 480, 2min, true},    {"8 min with 5 min left", 480, 3min, false},
      {"4 min at issue", 240, 0s, false},     {"no expiry, a year on", std::nullopt, 24h * 365, true},
  };
  for (const Row& row : rows) {
    rt::ManualClock clock;
    const base::Timestamp issued = base::Timestamp::from_system(clock.utc_now());
    const KimiTokenRecord record = account_testing::kimi_record("a", issued, row.lifetime_seconds);
    clock.advance(row.elapsed);
    EXPECT_EQ(token_is_current(record, base::Timestamp::from_system(clock.utc_now())), row.current) << row.name;
  }
  // Instants far outside any real range neither overflow nor count as current.
  KimiTokenRecord extreme = account_testing::kimi_record("a", base::Timestamp{INT64_MIN / 2, 0}, std::nullopt);
  extreme.access_token_expires_at = base::Timestamp{INT64_MAX / 2, 0};
  EXPECT_FALSE(token_is_current(extreme, base::now_utc()));
}

class KimiRefresh : public ::testing::Test {
 protected:
  KimiRefreshManager manager(const FakeTokenEndpoint& endpoint, LockTiming timing = {}) {
    return KimiRefreshManager(KimiDeviceAuthService{endpoint.origin(), "client-test", httpc::Client()},
                              RefreshManagerOptions{timing, nullptr});
  }
  RefreshResult fetch(KimiRefreshManager& m, bool force = false) {
    return runtime_.block_on(force ? m.force_refresh("work") : m.fresh_access_token("work"));
  }
  KimiTokenRecord stored() {
    auto got = read("work");
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : KimiTokenRecord{};
  }

  ScopedDataRoot root_;
  rt::Runtime runtime_;
};

TEST_F(KimiRefresh, ExpiredTokenIsRenewedOnceWithTheFormInOrderAndWrittenBack) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2", "refresh-2"));
  ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1", "refresh-1")));
  KimiRefreshManager m = manager(endpoint);
  auto got = fetch(m);
  ASSERT_TRUE(got) << got.error()->display();
  EXPECT_EQ(got->access_token, "access-2");
  const auto posts = endpoint.refreshes();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/api/oauth/token");
  EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].body, "grant_type=refresh_token&client_id=client-test&refresh_token=refresh-1");
  const KimiTokenRecord now_stored = stored();
  EXPECT_EQ(now_stored, *got);
  EXPECT_EQ(now_stored.refresh_token, "refresh-2");
  EXPECT_EQ(now_stored.issuer, "https://auth.kimi.invalid/");   // kept, whatever host renewed it
  EXPECT_TRUE(token_is_current(now_stored, base::now_utc()));
  EXPECT_EQ(m.issued_token("work"), "access-2");
  // Current now: served from the file without a request.
  ASSERT_TRUE(fetch(m));
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

TEST_F(KimiRefresh, AnswerFieldsThatAreMissingKeepTheStoredOnes) {
  FakeTokenEndpoint endpoint({200, R"({"access_token":"access-2","expires_in":3600,"unknown":true})"});
  KimiTokenRecord old = account_testing::expired_kimi_record("access-1", "refresh-1");
  old.scope = "kept-scope";
  old.token_type = "Custom";
  ASSERT_TRUE(write("work", old));
  KimiRefreshManager m = manager(endpoint);
  auto got = fetch(m);
  ASSERT_TRUE(got) << got.error()->display();
  EXPECT_EQ(got->refresh_token, "refresh-1");
  EXPECT_EQ(got->scope, "kept-scope");
  EXPECT_EQ(got->token_type, "Bearer");
  ASSERT_TRUE(got->access_token_expires_at);
  EXPECT_GE(got->access_token_expires_at->seconds - got->last_refresh.seconds, 3599);
}

TEST_F(KimiRefresh, TenConcurrentCallersShareOneRequest) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  endpoint.set_answer({200, FakeTokenEndpoint::tokens("access-2").body, 300ms});
  ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1")));
  KimiRefreshManager m = manager(endpoint);
  auto all = [&]() -> rt::Task<std::vector<RefreshResult>> {
    rt::JoinSet<RefreshResult> set;
    for (int i = 0; i < 10; ++i) set.spawn(m.fresh_access_token("work"));
    std::vector<RefreshResult> out;
    while (true) {
      auto joining = set.join_next();
      auto next = co_await std::move(joining);
      if (!next) break;
      out.push_back(std::move(**next));
    }
    co_return out;
  };
  const auto results = runtime_.block_on(all());
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->access_token, "access-2");
  }
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

TEST_F(KimiRefresh, ForcedFetchTakesATokenRenewedElsewhereAndOtherwiseRequests) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  ASSERT_TRUE(write("work", account_testing::current_kimi_record("access-1")));
  KimiRefreshManager m = manager(endpoint);
  ASSERT_TRUE(fetch(m));   // hands out access-1
  // A token without expiry is never renewed by the plain fetch.
  KimiTokenRecord forever = account_testing::kimi_record("access-9", base::now_utc(), std::nullopt);
  ASSERT_TRUE(write("work", forever));
  auto plain = fetch(m);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->access_token, "access-9");
  // Another process renewed it since the last hand-out: taken as it is.
  ASSERT_TRUE(write("work", account_testing::current_kimi_record("access-5")));
  auto adopted = fetch(m, true);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->access_token, "access-5");
  EXPECT_TRUE(endpoint.refreshes().empty());
  // The stored token is the one handed out: renewed although still current.
  auto renewed = fetch(m, true);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->access_token, "access-2");
  EXPECT_EQ(endpoint.refreshes().size(), 1u);
}

TEST_F(KimiRefresh, FailuresLeaveTheFileAndNeverShowATokenOfAMalformedAnswer) {
  ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1")));
  const KimiTokenRecord before = stored();
  struct Row {
    std::string name;
    FakeTokenEndpoint::Answer answer;
    std::string display;
  };
  const std::vector<Row> rows = {
      {"rejected", {401, R"({"error":"invalid_grant"})"},
       R"(device auth error: token refresh endpoint returned HTTP 401 Unauthorized: {"error":"invalid_grant"})"},
      {"malformed 2xx", {200, R"({"access_token":"secret-token-text","expires_in":"soon"})"},
       "device auth error: token refresh endpoint returned a response body that was not valid JSON: malformed token answer"},
  };
  for (const Row& row : rows) {
    FakeTokenEndpoint endpoint(row.answer);
    KimiRefreshManager m = manager(endpoint);
    auto got = fetch(m);
    ASSERT_FALSE(got) << row.name;
    EXPECT_TRUE(got.error()->display().starts_with(row.display)) << got.error()->display();
    EXPECT_EQ(got.error()->display().find("secret-token-text"), std::string::npos) << got.error()->display();
    EXPECT_EQ(stored(), before) << row.name;
    EXPECT_FALSE(m.issued_token("work")) << row.name;
  }
}

TEST_F(KimiRefresh, NotLoggedInAndAManagerWithoutAuthHost) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  KimiRefreshManager m = manager(endpoint);
  auto missing = fetch(m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->display(), "kimi code profile is not logged in");

  KimiRefreshManager offline(KimiDeviceAuthService{std::nullopt, "client-test", httpc::Client()});
  ASSERT_TRUE(write("work", account_testing::current_kimi_record("access-1")));
  auto current = runtime_.block_on(offline.fresh_access_token("work"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->access_token, "access-1");
  auto forced = runtime_.block_on(offline.force_refresh("work"));
  ASSERT_FALSE(forced);
  EXPECT_TRUE(std::holds_alternative<RefreshError::NotLoggedIn>(forced.error()->v));
  ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1")));
  auto expired = runtime_.block_on(offline.fresh_access_token("work"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(std::holds_alternative<RefreshError::NotLoggedIn>(expired.error()->v));
  EXPECT_TRUE(endpoint.refreshes().empty());
}

TEST_F(KimiRefresh, AfterALockTimeOutACurrentRecordIsAdoptedOrTheFirstTimeOutReported) {
  FakeTokenEndpoint endpoint(FakeTokenEndpoint::tokens("access-2"));
  ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1")));
  const LockTiming timing{500ms, 20ms};
  struct Row {
    std::string name;
    std::chrono::milliseconds hold;
    bool adopted;
  };
  for (const Row& row : {Row{"released within the second wait", 700ms, true}, Row{"held past both waits", 2500ms, false}}) {
    ASSERT_TRUE(write("work", account_testing::expired_kimi_record("access-1")));
    std::atomic<bool> inside{false};
    std::thread holder([&] {
      (void)with_profile_lock_with_timing("work", [&](LockedStore& store) {
        inside = true;
        std::this_thread::sleep_for(row.hold);
        return store.write(account_testing::current_kimi_record("access-elsewhere"));
      });
    });
    while (!inside) std::this_thread::yield();
    KimiRefreshManager m = manager(endpoint, timing);
    auto got = fetch(m);
    holder.join();
    if (row.adopted) {
      ASSERT_TRUE(got) << row.name << ": " << got.error()->display();
      EXPECT_EQ(got->access_token, "access-elsewhere");
    } else {
      ASSERT_FALSE(got) << row.name;
      EXPECT_EQ(got.error()->display(), "token store error: profile lock error: timed out acquiring profile lock for work");
    }
    EXPECT_TRUE(endpoint.refreshes().empty()) << row.name;
  }
}

}  // namespace
}  // namespace ow::kimi_auth
