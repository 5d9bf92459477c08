#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"
#include "daemon/dynamic_catalog_orchestration/catalog_cache.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "daemon/dynamic_catalog_orchestration/outcomes.hpp"
#include "daemon/dynamic_catalog_orchestration/resolution.hpp"
#include "httpc/fake_server.hpp"
#include "providers/copilot/discovery.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::dynamic_catalog_orchestration {
namespace {

namespace fs = std::filesystem;
using core::ProviderError;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string copilot_account_of(const boost::json::value& raw) {
  auto account = providers::copilot::copilot_raw_record_account(raw);
  return account ? std::string(*account) : std::string("(none)");
}

base::Timestamp seconds_ago(base::Timestamp now, std::int64_t seconds) { return {now.seconds - seconds, now.nanos}; }

CatalogCacheRecord record_at(base::Timestamp fetched, base::Timestamp attempted) {
  return {1, "openrouter", "http://x", fetched, attempted, std::nullopt, boost::json::parse(R"({"data":[]})")};
}

TEST(CatalogCache, PathSharesTrailingSlashesAndSeparatesKindsAndNames) {
  const fs::path root = "/cache";
  const fs::path one = catalog_cache_path(root, "openrouter", "router", "https://openrouter.ai/api");
  EXPECT_EQ(one.parent_path(), fs::path("/cache/provider-catalogs/openrouter"));
  const std::string file = one.filename().string();
  ASSERT_EQ(file.size(), std::string("router-").size() + 16 + std::string(".json").size()) << file;
  EXPECT_TRUE(file.starts_with("router-") && file.ends_with(".json")) << file;
  EXPECT_EQ(file.substr(7, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << file;
  EXPECT_EQ(catalog_cache_path(root, "openrouter", "router", "https://openrouter.ai/api///"), one);
  EXPECT_NE(catalog_cache_path(root, "openrouter", "router2", "https://openrouter.ai/api"), one);
  EXPECT_NE(catalog_cache_path(root, "umans", "router", "https://openrouter.ai/api").filename(), one.filename());
  EXPECT_NE(catalog_cache_path(root, "openrouter", "router", "https://openrouter.ai/api/v2"), one);
}

TEST(CatalogCache, AgeRules) {
  const base::Timestamp now = base::now_utc();
  struct Row {
    std::int64_t fetched_ago, attempted_ago;
    bool fresh, retry;
  };
  const Row rows[] = {{0, 0, true, false},       {299, 29, true, false}, {300, 30, false, true},
                      {301, 31, false, true},    {-50, -50, true, false}};
  for (const Row& row : rows) {
    const CatalogCacheRecord record = record_at(seconds_ago(now, row.fetched_ago), seconds_ago(now, row.attempted_ago));
    EXPECT_EQ(is_cache_fresh(record, now), row.fresh) << row.fetched_ago;
    EXPECT_EQ(should_retry_after_failure(record, now), row.retry) << row.attempted_ago;
  }
  // 299.9 s rounds toward zero and is still fresh.
  CatalogCacheRecord almost = record_at({now.seconds - 300, now.nanos}, now);
  almost.fetched_at.nanos = now.nanos;
  const base::Timestamp later{now.seconds, now.nanos};
  almost.fetched_at = {now.seconds - 300, 0};
  EXPECT_EQ(is_cache_fresh(almost, {later.seconds, 0}), false);
  EXPECT_EQ(is_cache_fresh(almost, {later.seconds - 1, 900'000'000}), true);
}

TEST(CatalogCache, WriteReadAndSchemaVersions) {
  base::TempDir dir;
  const fs::path path = catalog_cache_path(dir.path() / "root", "openrouter", "router", "http://x");
  CatalogCacheRecord record = record_at(base::now_utc(), base::now_utc());
  record.last_error_class = "transport";
  ASSERT_TRUE(write_cache_atomic(path, record));
  EXPECT_EQ(read_cache(path), record);
  EXPECT_EQ(mode_of(path), 0600u);
  for (fs::path d = path.parent_path(); d != dir.path(); d = d.parent_path()) EXPECT_EQ(mode_of(d), 0700u) << d;
  const std::string text = slurp(path);
  EXPECT_LT(text.find("\"schema_version\""), text.find("\"provider_kind\"")) << text;
  EXPECT_NE(text.find("\n  "), std::string::npos) << "pretty JSON: " << text;

  struct Row {
    std::string text;
    bool read;
  };
  auto with_version = [&](std::string_view version) {
    std::string t = text;
    t.replace(t.find("1"), 1, version);   // schema_version is the first number
    return t;
  };
  const Row rows[] = {{with_version("0"), true}, {with_version("2"), false}, {"{not json", false}, {"{}", false}};
  for (const Row& row : rows) {
    std::ofstream(path) << row.text;
    EXPECT_EQ(read_cache(path).has_value(), row.read) << row.text;
  }
  EXPECT_FALSE(read_cache(dir.path() / "missing.json"));
}

TEST(CatalogCache, CrashBeforeRenameLeavesTheOldFile) {
  base::TempDir dir;
  const fs::path path = dir.path() / "provider-catalogs" / "openrouter" / "router-0000000000000000.json";
  const CatalogCacheRecord old = record_at(base::now_utc(), base::now_utc());
  ASSERT_TRUE(write_cache_atomic(path, old));
  CatalogCacheRecord next = old;
  next.provider_url = "http://new";
  auto crashed = write_cache_atomic_with(path, next, [] {
    return std::expected<void, base::FileError>(std::unexpect, base::FileError{"crash", {}, EIO});
  });
  EXPECT_FALSE(crashed);
  EXPECT_EQ(read_cache(path), old);
  fs::path temporary = path;
  temporary += ".tmp";
  EXPECT_TRUE(fs::exists(temporary));
  // The next write replaces both.
  ASSERT_TRUE(write_cache_atomic(path, next));
  EXPECT_EQ(read_cache(path), next);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(Outcomes, Classification) {
  const std::string long_detail(700, 'x');
  struct Row {
    std::string stage;
    ProviderError error;
    std::string code, message;
  };
  const Row rows[] = {
      {"fetch", {ProviderError::Other{"openrouter_catalog_parse", "answered HTTP 503. later HTTP 404"}},
       "openrouter_catalog_parse", "The model catalog request failed. The request answered with HTTP 503."},
      {"fetch", {ProviderError::Other{"x", "HTTP 5030 then HTTP 50"}}, "provider_error", "The model catalog request failed."},
      {"fetch", {ProviderError::Other{"x", "HTTP 5030 and HTTP 429"}}, "provider_error",
       "The model catalog request failed. The request answered with HTTP 429."},
      {"fetch", {ProviderError::RateLimited{30}}, "rate_limited",
       "The model catalog request failed. The provider rate-limited the request; retry after 30 seconds."},
      {"construction", {ProviderError::AuthFailed{}}, "auth_failed",
       "The provider could not be constructed for model discovery. Check the credentials configured for this provider."},
      {"fetch", {ProviderError::Transport{"boom", core::TransportKind::timeout, std::nullopt}}, "transport",
       "The model catalog request failed. The connection reported a timeout."},
      {"fetch", {ProviderError::Transport{"boom", core::TransportKind::connection_refused, std::nullopt}}, "transport",
       "The model catalog request failed. The connection reported a refused connection."},
      {"fetch", {ProviderError::ProtocolMalformed{"bad"}}, "other", "The model catalog request failed."},
      {"fetch", {ProviderError::Other{"copilot_runtime_io_error", ""}}, "copilot_runtime_io_error",
       "Storing the GitHub Copilot runtime failed. " + std::string(*core::copilot_remedy("copilot_runtime_io_error"))},
  };
  for (const Row& row : rows) {
    const CatalogFailure got = classify_catalog_failure(row.stage, row.error);
    EXPECT_EQ(got.code, row.code) << row.message;
    EXPECT_EQ(got.message, row.message);
  }
  // A Copilot code without a sentence of its own keeps the stage's and still gets its remedy.
  const CatalogFailure closed = classify_catalog_failure("account verification", {ProviderError::Other{"copilot_transport_closed", ""}});
  EXPECT_EQ(closed.code, "copilot_transport_closed");
  EXPECT_TRUE(closed.message.starts_with("The Copilot account could not be verified. ")) << closed.message;
  EXPECT_TRUE(closed.message.ends_with(std::string(*core::copilot_remedy("copilot_transport_closed")))) << closed.message;

  EXPECT_EQ(bound_discovery_text(long_detail).size(), 600u);
  EXPECT_EQ(bound_discovery_text(std::string(700, 'x')), std::string(600, 'x'));
  const std::string wide = std::string(598, 'a') + "\u00e9\u00e9\u00e9";   // 601 scalars
  EXPECT_EQ(bound_discovery_text(wide), std::string(598, 'a') + "\u00e9\u00e9");
}

TEST(Outcomes, NoticesAndLines) {
  using O = ProviderDiscoveryOutcome;
  const CatalogFailure transport{"transport", "The model catalog request failed."};
  struct Row {
    O outcome;
    std::optional<std::string> line;
    std::optional<bool> cached;
  };
  const Row rows[] = {
      {O::resolved("r", CatalogSource::live), std::nullopt, std::nullopt},
      {O::resolved("r", CatalogSource::fresh_cache), std::nullopt, std::nullopt},
      {O::resolved("r", CatalogSource::stale_cache, transport),
       "provider r catalog refresh failed (transport): The model catalog request failed.; cached models remain available",
       true},
      {O::resolved("r", CatalogSource::stale_cache, std::nullopt, "transport"),
       "provider r catalog refresh failed (transport): A previous model discovery attempt failed.; cached models remain "
       "available",
       true},
      {O::failed("r", {"substitution_task_failed", "m"}), "provider r model discovery failed (provider_error): m", false},
      {O::no_models("r"), "provider r returned no models", std::nullopt},
      {O::not_attempted("r"),
       "provider r model discovery was not attempted: a URL or key value could not be resolved", std::nullopt},
  };
  for (const Row& row : rows) {
    const std::vector<std::string> lines = discovery_warning_lines({row.outcome});
    EXPECT_EQ(lines.empty() ? std::nullopt : std::optional(lines.front()), row.line);
    const auto notices = provider_notice_infos({row.outcome});
    EXPECT_EQ(notices.empty() ? std::nullopt : std::optional(notices.front().cached_models_available), row.cached);
  }
  const std::string long_message(700, 'm');
  const auto line = O::failed("r", {"transport", long_message}).line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 600u);
}

TEST(Outcomes, DeferredWarningsKeepAtMost64AndTheGuardRestores) {
  (void)take_deferred_catalog_warnings();
  const CatalogFailure failure{"transport", "m"};
  report_catalog_failure("not-deferred", failure, "dynamic catalog live fetch failed");
  EXPECT_TRUE(take_deferred_catalog_warnings().empty());
  {
    DeferringCatalogWarnings outer;
    {
      DeferringCatalogWarnings inner;
    }
    for (int i = 0; i < 70; ++i) report_catalog_failure("p" + std::to_string(i), failure, "dynamic catalog live fetch failed");
  }
  const auto kept = take_deferred_catalog_warnings();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), (DeferredCatalogWarning{"p0", "transport", "m"}));
  EXPECT_EQ(kept.back().provider, "p63");
  report_catalog_failure("after", failure, "dynamic catalog live fetch failed");
  EXPECT_TRUE(take_deferred_catalog_warnings().empty());
}

// A fake OpenRouter service: /v1/models answers the scripted catalog and counts the requests.
constexpr std::string_view kTwoModels =
    R"({"data":[{"id":"anthropic/claude-x","name":"Claude X","context_length":200000,)"
    R"("supported_parameters":["tools","reasoning"]},)"
    R"({"id":"openai/gpt-y","name":"GPT Y","supported_parameters":["tools","reasoning_effort"]}]})";

class ResolutionTest : public ::testing::Test {
 protected:
  config::EffectiveConfig config_for(const std::string& url) {
    config::ProviderConfig provider;
    provider.name = "router";
    provider.url = url;
    provider.api_type = config::ApiType::OpenRouterMessages;
    provider.dynamic = true;
    provider.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::StaticKey{"k", {}}};
    config::EffectiveConfig config;
    config.config.providers.push_back(provider);
    return config;
  }
  ResolvedCatalogs resolve(const std::string& url, ResolutionLimits limits = {}, bool skip_cache_serving = false) {
    rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
    return runtime.block_on(resolve_dynamic_catalogs(dir_.path() / "cache", config_for(url), factory_, false,
                                                     skip_cache_serving, limits));
  }
  fs::path cache_file(const std::string& url) {
    return catalog_cache_path(dir_.path() / "cache", "openrouter", "router", url);
  }
  void age_record(const std::string& url, std::int64_t fetched_ago, std::int64_t attempted_ago) {
    auto record = read_cache(cache_file(url));
    ASSERT_TRUE(record);
    const base::Timestamp now = base::now_utc();
    record->fetched_at = seconds_ago(now, fetched_ago);
    record->last_attempt_at = seconds_ago(now, attempted_ago);
    ASSERT_TRUE(write_cache_atomic(cache_file(url), *record));
  }

  base::TempDir dir_;
  providers::DefaultProviderFactory factory_;
  std::atomic<int> status_{200};
  std::string body_{kTwoModels};
  FakeServer server_{[this](const Recorded&) { return providers::testing::plain_answer(status_.load(), {}, body_); }};
  const std::string url_ = server_.url("");
};

TEST_F(ResolutionTest, LiveThenFreshThenStaleAfterFailureThenBackoff) {
  using K = ProviderDiscoveryOutcome::Kind;
  ResolvedCatalogs live = resolve(url_);
  ASSERT_EQ(live.outcomes.size(), 1u);
  EXPECT_EQ(live.outcomes[0], ProviderDiscoveryOutcome::resolved("router", CatalogSource::live));
  ASSERT_EQ(live.catalogs.size(), 1u);
  EXPECT_EQ(live.catalogs[0].provider, "router");
  EXPECT_EQ(live.catalogs[0].models.size(), 2u);
  EXPECT_FALSE(live.catalogs[0].from_cache);
  EXPECT_EQ(mode_of(cache_file(url_)), 0600u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/models");

  // Fresh: served without a request.
  ResolvedCatalogs fresh = resolve(url_);
  EXPECT_EQ(fresh.outcomes[0].source, CatalogSource::fresh_cache);
  EXPECT_EQ(fresh.catalogs.at(0).models.size(), 2u);
  EXPECT_EQ(server_.requests().size(), 1u);

  // Stale and the service fails: the cached catalog with the failure, and the marker written.
  age_record(url_, 400, 400);
  status_ = 500;
  ResolvedCatalogs stale = resolve(url_);
  ASSERT_EQ(stale.outcomes.size(), 1u);
  EXPECT_EQ(stale.outcomes[0].kind, K::resolved);
  EXPECT_EQ(stale.outcomes[0].source, CatalogSource::stale_cache);
  ASSERT_TRUE(stale.outcomes[0].failure);
  EXPECT_EQ(stale.outcomes[0].failure->code, "transport");
  EXPECT_TRUE(stale.catalogs.at(0).from_cache);
  EXPECT_EQ(read_cache(cache_file(url_))->last_error_class, "transport");
  EXPECT_EQ(server_.requests().size(), 2u);

  // Inside the back-off: no request, the previous failure named.
  ResolvedCatalogs backoff = resolve(url_);
  EXPECT_EQ(backoff.outcomes[0].source, CatalogSource::stale_cache);
  EXPECT_EQ(backoff.outcomes[0].previous_failure_class, "transport");
  EXPECT_EQ(backoff.outcomes[0].line(),
            "provider router catalog refresh failed (transport): A previous model discovery attempt failed.; cached "
            "models remain available");
  EXPECT_EQ(server_.requests().size(), 2u);

  // A recorded failure is never fresh: once the back-off is over the service is asked again.
  age_record(url_, 10, 31);
  status_ = 200;
  ResolvedCatalogs again = resolve(url_);
  EXPECT_EQ(again.outcomes[0].source, CatalogSource::live);
  EXPECT_FALSE(read_cache(cache_file(url_))->last_error_class);
  EXPECT_EQ(server_.requests().size(), 3u);

  // skip_cache_serving asks the service even for a fresh record.
  (void)resolve(url_, {}, true);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(ResolutionTest, FailuresWithoutAUsableCache) {
  using K = ProviderDiscoveryOutcome::Kind;
  // A corrupt record inside its freshness window is not fetched around.
  ASSERT_TRUE(write_cache_atomic(cache_file(url_), {1, "openrouter", url_, base::now_utc(), base::now_utc(), std::nullopt,
                                                    boost::json::parse(R"({"data":7})")}));
  ResolvedCatalogs corrupt = resolve(url_);
  EXPECT_EQ(corrupt.outcomes.at(0), cache_reconstitution_failure("router", "fresh"));
  EXPECT_EQ(corrupt.outcomes[0].notice()->code, "provider_error");
  EXPECT_TRUE(corrupt.catalogs.empty());
  EXPECT_TRUE(server_.requests().empty());
  fs::remove(cache_file(url_));

  // Zero usable models: written and pushed, outcome NoModels.
  body_ = R"({"data":[]})";
  ResolvedCatalogs none = resolve(url_);
  EXPECT_EQ(none.outcomes.at(0).kind, K::no_models);
  EXPECT_EQ(discovery_warning_lines(none.outcomes), std::vector<std::string>{"provider router returned no models"});
  EXPECT_TRUE(fs::exists(cache_file(url_)));
  fs::remove(cache_file(url_));

  // Refused connection and no cache: Failed, nothing written.
  const std::string dead = "http://127.0.0.1:" + std::to_string(httpc::testing::free_port());
  ResolvedCatalogs refused = resolve(dead);
  EXPECT_EQ(refused.outcomes.at(0).kind, K::failed);
  EXPECT_EQ(refused.outcomes[0].failure->code, "transport");
  EXPECT_FALSE(fs::exists(cache_file(dead)));
}

TEST_F(ResolutionTest, AServiceThatNeverAnswersEndsAtTheTimeout) {
  FakeServer silent([](const Recorded&) { return httpc::testing::Script{{}, false, true, false}; });
  ResolvedCatalogs got = resolve(silent.url(""), {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  ASSERT_EQ(got.outcomes.size(), 1u);
  EXPECT_EQ(got.outcomes[0].kind, ProviderDiscoveryOutcome::Kind::failed);
  EXPECT_EQ(got.outcomes[0].failure->code, "transport");
  EXPECT_EQ(got.outcomes[0].failure->message, "The model catalog request failed. The connection reported a timeout.");
}

// A Copilot provider that answers a fixed login and lists one model for it, counting its calls.
struct AccountCalls {
  int constructed = 0, login_checks = 0, discoveries = 0, shutdowns = 0;
};

class FakeCopilotProvider final : public providers::Provider {
 public:
  FakeCopilotProvider(std::expected<std::optional<std::string>, ProviderError> login, AccountCalls* calls)
      : login_(std::move(login)), calls_(calls) {}
  providers::Task<std::expected<providers::TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest>) override {
    co_return std::unexpected(ProviderError{ProviderError::AuthFailed{}});
  }
  providers::Task<std::expected<std::optional<std::string>, ProviderError>> verified_account_login() override {
    ++calls_->login_checks;
    co_return login_;
  }
  providers::Task<std::expected<providers::DiscoveredCatalogListing, ProviderError>> discover_model_catalog() override {
    ++calls_->discoveries;
    const std::string login = login_ && *login_ ? **login_ : "nobody";
    const boost::json::value raw = boost::json::parse(R"({"account_login":")" + login + R"(","models":[{"id":"live-m"}]})");
    auto catalog = providers::copilot::normalize_cached_copilot_catalog("copilot", raw);
    co_return providers::DiscoveredCatalogListing{*catalog, raw};
  }
  providers::Task<void> shutdown() override {
    ++calls_->shutdowns;
    co_return;
  }

 private:
  std::expected<std::optional<std::string>, ProviderError> login_;
  AccountCalls* calls_;
};

class FakeCopilotFactory final : public providers::ProviderFactory {
 public:
  std::expected<std::optional<std::string>, ProviderError> login;
  mutable AccountCalls calls;
  std::expected<providers::ProviderHandle, ProviderError> construct(const config::ProviderConfig&) const override {
    ++calls.constructed;
    return providers::ProviderHandle(std::make_shared<FakeCopilotProvider>(login, &calls));
  }
};

std::vector<std::string> model_names(const config::DiscoveredProviderCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& model : catalog.models) out.push_back(model.config.name);
  return out;
}

TEST(CopilotCachedRecord, ServedOnlyToTheAccountItWasListedFor) {
  struct Row {
    const char* name;
    std::optional<std::string> recorded;  // absent: no "account_login"
    std::expected<std::optional<std::string>, ProviderError> login;
    std::vector<std::string> served;     // catalog names pushed
    CatalogSource source;
    int constructed, login_checks, discoveries;
  } rows[] = {
      {"the same account", "octo", std::optional<std::string>("octo"), {"copilot/cached-m"}, CatalogSource::fresh_cache, 1, 1, 0},
      {"another account", "octo", std::optional<std::string>("other"), {"copilot/live-m"}, CatalogSource::live, 1, 1, 1},
      {"no account signed in", "octo", std::optional<std::string>(), {"copilot/live-m"}, CatalogSource::live, 1, 1, 1},
      {"a record without an account", std::nullopt, std::optional<std::string>("octo"), {"copilot/live-m"}, CatalogSource::live, 1, 0, 1},
      {"a record with an empty account", "", std::optional<std::string>("octo"), {"copilot/live-m"}, CatalogSource::live, 1, 0, 1},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir dir;
    FakeCopilotFactory factory;
    factory.login = row.login;
    config::ProviderConfig provider;
    provider.name = "gh";
    provider.api_type = config::ApiType::Copilot;
    provider.dynamic = true;
    config::EffectiveConfig config;
    config.config.providers.push_back(provider);
    boost::json::object raw{{"models", boost::json::parse(R"([{"id":"cached-m"}])")}};
    if (row.recorded) raw["account_login"] = *row.recorded;
    const fs::path file = catalog_cache_path(dir.path(), "copilot", "gh", "");
    ASSERT_TRUE(write_cache_atomic(file, {1, "copilot", "", base::now_utc(), base::now_utc(), std::nullopt, raw}));
    rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
    ResolvedCatalogs resolved = runtime.block_on(resolve_dynamic_catalogs(dir.path(), config, factory, false, false));
    ASSERT_EQ(resolved.outcomes.size(), 1u);
    EXPECT_EQ(resolved.outcomes[0], ProviderDiscoveryOutcome::resolved("gh", row.source));
    ASSERT_EQ(resolved.catalogs.size(), 1u);
    EXPECT_EQ(model_names(resolved.catalogs[0]), row.served);
    EXPECT_EQ(factory.calls.constructed, row.constructed);
    EXPECT_EQ(factory.calls.login_checks, row.login_checks);
    EXPECT_EQ(factory.calls.discoveries, row.discoveries);
    EXPECT_EQ(factory.calls.shutdowns, 1);
    if (row.discoveries) {
      EXPECT_EQ(copilot_account_of(read_cache(file)->raw), row.login->value_or("nobody"));
    }
  }
}

TEST(CopilotCachedRecord, AFailedAccountCheckFailsTheProviderWithoutServingTheCache) {
  base::TempDir dir;
  FakeCopilotFactory factory;
  factory.login = std::unexpected(ProviderError{ProviderError::Other{"copilot_transport_closed", "gone"}});
  config::ProviderConfig provider;
  provider.name = "gh";
  provider.api_type = config::ApiType::Copilot;
  provider.dynamic = true;
  config::EffectiveConfig config;
  config.config.providers.push_back(provider);
  ASSERT_TRUE(write_cache_atomic(catalog_cache_path(dir.path(), "copilot", "gh", ""),
                                 {1, "copilot", "", base::now_utc(), base::now_utc(), std::nullopt,
                                  boost::json::parse(R"({"account_login":"octo","models":[{"id":"m"}]})")}));
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
  ResolvedCatalogs resolved = runtime.block_on(resolve_dynamic_catalogs(dir.path(), config, factory, false, false));
  ASSERT_EQ(resolved.outcomes.size(), 1u);
  EXPECT_EQ(resolved.outcomes[0].kind, ProviderDiscoveryOutcome::Kind::failed);
  EXPECT_EQ(resolved.outcomes[0].failure->code, "copilot_transport_closed");
  EXPECT_TRUE(resolved.outcomes[0].failure->message.starts_with("The Copilot account could not be verified. "));
  EXPECT_TRUE(resolved.catalogs.empty());
  EXPECT_EQ(factory.calls.discoveries, 0);
  EXPECT_EQ(factory.calls.shutdowns, 1);
}

TEST(Loading, ValidationFailureGetsTheDiscoveryLines) {
  const std::vector<ProviderDiscoveryOutcome> outcomes = {
      ProviderDiscoveryOutcome::failed("router", {"transport", "The model catalog request failed."})};
  LoadResult invalid(std::unexpect, config::Error{config::error::EffectiveConfigInvalid{"default model x is unknown", false}});
  LoadResult got = append_discovery_warnings_to_blocking_error(std::move(invalid), outcomes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "effective config validation failed: default model x is unknown\n"
            "provider router model discovery failed (transport): The model catalog request failed.");
  LoadResult io(std::unexpect, config::Error{config::error::Io{"gone"}});
  EXPECT_EQ(append_discovery_warnings_to_blocking_error(std::move(io), outcomes).error().display(), "i/o error: gone");
}

}  // namespace
}  // namespace ow::daemon::dynamic_catalog_orchestration
