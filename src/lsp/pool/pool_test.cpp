#include "lsp/pool/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ow::lsp::pool {
namespace {

using namespace std::chrono_literals;

// A launcher the test opens and closes: launches wait at the gate, then succeed or fail.
struct Launches {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  bool fail = false;
  int started = 0;
  int stopped = 0;
  std::chrono::milliseconds stop_takes{0};

  ClientLauncher launcher() {
    return [this](ClientSpawnSpec spec, const CallWatch& watch) -> std::expected<ClientHandle, LspError> {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return open || watch.is_abandoned(); });
      if (fail) return std::unexpected(LspError(LspError::Spawn{"no such program"}));
      return std::make_shared<Client>(std::move(spec));
    };
  }
  ClientStopper stopper() {
    return [this](const ClientHandle&) {
      std::this_thread::sleep_for(stop_takes);
      std::lock_guard lock(mutex);
      ++stopped;
    };
  }
  void set_open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    cv.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started >= n; });
  }
};

CatalogSelection selection(std::string id, std::vector<std::string> args = {}) {
  CatalogSelection s;
  s.id = id;
  s.command = id;
  s.args = std::move(args);
  return s;
}

struct Fixture {
  explicit Fixture(PoolConfig config = {}) {
    pool = LspPool::make(std::move(config), clock, nullptr, launches.launcher(), launches.stopper());
  }
  ~Fixture() { pool->shutdown(std::chrono::steady_clock::now() + 5s); }
  std::optional<EntryView> entry(const std::string& id, const std::filesystem::path& root) const {
    for (auto& e : pool->status_view().entries)
      if (e.key == ServerKey::make(id, root)) return e;
    return std::nullopt;
  }
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  Launches launches;
  std::shared_ptr<LspPool> pool;
};

TEST(LspPoolAcquire, ConcurrentCallersShareOneLaunch) {
  Fixture f;
  f.launches.set_open(false);
  std::unique_ptr<ClientLease> a, b;
  std::thread first([&] { a = std::move(*f.pool->acquire(selection("clangd"), "/w/p", "clangd", 30s)); });
  f.launches.wait_started(1);
  std::thread second([&] { b = std::move(*f.pool->acquire(selection("clangd"), "/w/p/", "clangd", 30s)); });
  std::this_thread::sleep_for(20ms);
  f.launches.set_open(true);
  first.join();
  second.join();
  EXPECT_EQ(f.launches.started, 1);
  EXPECT_EQ(a->client(), b->client());
  EXPECT_EQ(f.entry("clangd", "/w/p")->leases, 2u);
  a.reset();
  b.reset();
  EXPECT_EQ(f.entry("clangd", "/w/p")->leases, 0u);
}

TEST(LspPoolAcquire, ChangedConfigurationWhileLeasedHandsTheWaiterTheNewClient) {
  Fixture f;
  auto old_lease = std::move(*f.pool->acquire(selection("clangd"), "/w/p", "clangd", 30s));
  const ClientHandle old_client = old_lease->client();
  std::unique_ptr<ClientLease> fresh;
  std::thread waiter([&] { fresh = std::move(*f.pool->acquire(selection("clangd", {"--x"}), "/w/p", "clangd", 30s)); });
  for (int i = 0; i < 1000 && f.entry("clangd", "/w/p")->state != EntryState::retiring; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.entry("clangd", "/w/p")->state, EntryState::retiring);
  EXPECT_TRUE(f.entry("clangd", "/w/p")->replacement.has_value());
  old_lease.reset();   // the grace ends with the lease
  waiter.join();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->client(), old_client);
  EXPECT_EQ(f.entry("clangd", "/w/p")->fingerprint.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(f.launches.started, 2);
  EXPECT_EQ(f.launches.stopped, 1);
}

TEST(LspPoolAcquire, StaleLaunchShutsItsClientDownAndBooksNothing) {
  Fixture f;
  f.launches.set_open(false);
  std::thread caller([&] { (void)f.pool->acquire(selection("clangd"), "/w/p", "clangd", 200ms); });
  f.launches.wait_started(1);
  f.pool->retire_server(ServerKey::make("clangd", "/w/p"));
  for (int i = 0; i < 1000 && f.entry("clangd", "/w/p"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(f.entry("clangd", "/w/p"));
  f.clock->advance(1s);   // the caller's wait ends
  caller.join();
  f.launches.set_open(true);
  f.pool->wait_idle_tasks();
  EXPECT_FALSE(f.entry("clangd", "/w/p"));
  EXPECT_EQ(f.launches.stopped, 1);
}

TEST(LspPoolAcquire, FailedLaunchIsNegativeCachedUntilReload) {
  Fixture f;
  f.launches.fail = true;
  auto first = f.pool->acquire(selection("clangd"), "/w/p", "clangd", 30s);
  ASSERT_FALSE(first);
  // The caller whose launch failed sees why; the next one meets the cache.
  EXPECT_EQ(first.error().display(), LspError(LspError::Spawn{"no such program"}).display());
  auto second = f.pool->acquire(selection("clangd"), "/w/p", "clangd", 30s);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().display().find("language server negative-cached until SystemTime { tv_sec: "), std::string::npos)
      << second.error().display();
  EXPECT_NE(second.error().display().find("no such program"), std::string::npos);
  EXPECT_EQ(f.launches.started, 1);
  const auto view = f.pool->status_view();
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].second[0].phase, FailurePhase::initialize);
  EXPECT_EQ(view.failures[0].second[0].kind, FailureKind::spawn);

  f.launches.fail = false;
  f.pool->reload(std::nullopt);
  auto third = f.pool->acquire(selection("clangd"), "/w/p", "clangd", 30s);
  EXPECT_TRUE(third) << third.error().display();
  EXPECT_EQ(f.launches.started, 2);
}

TEST(LspPoolAcquire, RefusedLaunchIsNegativeCachedAndReloadForgetsIt) {
  struct Row {
    const char* name;
    std::function<void(Fixture&)> end_cache;
  };
  const std::vector<Row> rows = {
      {"the cache window passes", [](Fixture& f) { f.clock->advance(f.pool->config().negative_cache_ttl + 1s); }},
      {"reload of every server", [](Fixture& f) { f.pool->reload(std::nullopt); }},
      {"reload of the server", [](Fixture& f) { f.pool->reload(ServerKey::make("pyls", "/w/p")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    const LspError refused = LspError::Spawn{"language server command from the project was not approved: ./pyls"};
    f.pool->record_refused_launch(selection("pyls"), "/w/p", "./pyls", refused);

    auto cached = f.pool->cached_failure(selection("pyls"), "/w/p");
    ASSERT_TRUE(cached);
    EXPECT_NE(cached->display().find("language server negative-cached until SystemTime { tv_sec: "), std::string::npos);
    EXPECT_NE(cached->display().find("was not approved: ./pyls"), std::string::npos) << cached->display();
    auto again = f.pool->acquire(selection("pyls"), "/w/p", "./pyls", 30s);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().as<LspError::NegativeCached>()) << again.error().display();
    EXPECT_FALSE(f.pool->cached_failure(selection("pyls", {"--other"}), "/w/p"));
    const auto view = f.pool->status_view();
    ASSERT_EQ(view.failures.size(), 1u);
    EXPECT_EQ(view.failures[0].second.at(0).phase, FailurePhase::initialize);
    EXPECT_EQ(view.failures[0].second.at(0).kind, FailureKind::spawn);

    row.end_cache(f);
    f.pool->wait_idle_tasks();
    EXPECT_FALSE(f.pool->cached_failure(selection("pyls"), "/w/p"));
    EXPECT_EQ(f.launches.started, 0);   // a refusal is never launched behind the developer's back
  }
}

TEST(LspPoolAcquire, RefusalLeavesARunningServerInPlace) {
  Fixture f;
  auto lease = f.pool->acquire(selection("pyls"), "/w/p", "./pyls", 30s);
  ASSERT_TRUE(lease);
  f.pool->record_refused_launch(selection("pyls", {"--x"}), "/w/p", "./pyls", LspError::Spawn{"not approved"});
  EXPECT_EQ(f.entry("pyls", "/w/p")->state, EntryState::active);
  EXPECT_EQ(f.pool->status_view().failures.size(), 1u);
}

TEST(LspPoolAcquire, NewKeyAtTheCapFailsAtOnceWithOneLedgerEvent) {
  PoolConfig config;
  config.max_live = 1;
  Fixture f(config);
  auto held = f.pool->acquire(selection("clangd"), "/w/a", "clangd", 30s);
  ASSERT_TRUE(held);
  auto refused = f.pool->acquire(selection("clangd"), "/w/b", "clangd", 30s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<LspError::PoolCapacity>());
  const auto view = f.pool->status_view();
  ASSERT_EQ(view.failures.size(), 1u);
  EXPECT_EQ(view.failures[0].first.root(), "/w/b");
  EXPECT_EQ(view.failures[0].second.size(), 1u);
  EXPECT_EQ(view.failures[0].second[0].kind, FailureKind::pool_capacity);
  EXPECT_EQ(view.failures[0].second[0].operation, FailureOperation::acquire);
}

TEST(LspPoolRetirement, UncleanRetirementOrphansLeasesAndDeferredAdmissionTakesTheSmallestKey) {
  PoolConfig config;
  config.max_live = 2;
  config.shutdown_timeout = 20ms;
  Fixture f(config);
  auto pyright = std::move(*f.pool->acquire(selection("pyright-langserver"), "/w/a", "pyright-langserver", 30s));
  auto clangd = std::move(*f.pool->acquire(selection("clangd"), "/w/b", "clangd", 30s));
  f.launches.stop_takes = 60ms;   // every shutdown overruns its bound
  f.pool->reload(std::nullopt);
  // The grace runs on the pool's clock; let it pass.
  for (int i = 0; i < 2000 && !f.pool->status_view().entries.empty(); ++i) {
    f.clock->advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  f.pool->wait_idle_tasks();
  auto view = f.pool->status_view();
  EXPECT_TRUE(view.entries.empty());
  EXPECT_EQ(view.orphaned_leases, 2u);
  f.launches.stop_takes = 0ms;

  pyright.reset();   // room for one: clangd sorts first
  f.pool->wait_idle_tasks();
  for (int i = 0; i < 1000 && !f.entry("clangd", "/w/b"); ++i) std::this_thread::sleep_for(1ms);
  f.pool->wait_idle_tasks();
  EXPECT_TRUE(f.entry("clangd", "/w/b"));
  EXPECT_FALSE(f.entry("pyright-langserver", "/w/a"));
  EXPECT_EQ(f.pool->status_view().orphaned_leases, 1u);
  clangd.reset();
  EXPECT_EQ(f.pool->status_view().orphaned_leases, 0u);
}

TEST(LspPoolRetirement, ShutdownStopsEveryClientAndRefusesNewWork) {
  Fixture f;
  ASSERT_TRUE(f.pool->acquire(selection("clangd"), "/w/a", "clangd", 30s));
  ASSERT_TRUE(f.pool->acquire(selection("gopls"), "/w/a", "gopls", 30s));
  f.pool->shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(f.launches.stopped, 2);
  EXPECT_TRUE(f.pool->status_view().entries.empty());
  auto refused = f.pool->acquire(selection("clangd"), "/w/a", "clangd", 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "language server pool is shutting down");
}

TEST(LspPoolRetirement, IdleReapingRetiresOneServerPerStep) {
  PoolConfig config;
  config.idle_timeout = 60s;
  Fixture f(config);
  ASSERT_TRUE(f.pool->acquire(selection("clangd"), "/w/a", "clangd", 30s));
  ASSERT_TRUE(f.pool->acquire(selection("gopls"), "/w/a", "gopls", 30s));
  f.pool->reap_idle();
  f.pool->wait_idle_tasks();
  EXPECT_EQ(f.pool->status_view().entries.size(), 2u);   // not idle long enough
  f.clock->advance(61s);
  f.pool->reap_idle();
  f.pool->wait_idle_tasks();
  EXPECT_EQ(f.pool->status_view().entries.size(), 1u);
  f.pool->reap_idle();
  f.pool->wait_idle_tasks();
  EXPECT_EQ(f.pool->status_view().entries.size(), 0u);
}

TEST(LspPoolValues, FingerprintsAndKeys) {
  auto a = selection("clangd", {"--a", "--b"});
  auto aliased = a;
  aliased.command_aliases = {"clangd-17"};
  aliased.weight = 9;
  EXPECT_EQ(ClientFingerprint::from_selection(a, "/w/p"), ClientFingerprint::from_selection(aliased, "/w/p"));
  auto swapped = selection("clangd", {"--b", "--a"});
  EXPECT_FALSE(ClientFingerprint::from_selection(a, "/w/p") == ClientFingerprint::from_selection(swapped, "/w/p"));
  auto disabled = ClientFingerprint::from_selection(a, "/w/p");
  disabled.disabled = true;
  EXPECT_FALSE(ClientFingerprint::from_selection(a, "/w/p") == disabled);
  EXPECT_EQ(ClientFingerprint::from_selection(a, "/w//p/"), ClientFingerprint::from_selection(a, "/w/p"));
  EXPECT_EQ(ServerKey::make("clangd", "/w//p/"), ServerKey::make("clangd", "/w/p"));
  EXPECT_EQ(ServerKeyHash{}(ServerKey::make("clangd", "/w//p/")), ServerKeyHash{}(ServerKey::make("clangd", "/w/p")));
  auto empty_language = a;
  empty_language.language_id = "";
  EXPECT_FALSE(ClientFingerprint::from_selection(a, "/w/p") == ClientFingerprint::from_selection(empty_language, "/w/p"));
  EXPECT_TRUE(ServerKey::make("clangd", "/z") < ServerKey::make("pyright-langserver", "/a"));
  EXPECT_TRUE(ServerKey::make("clangd", "/a/b") < ServerKey::make("clangd", "/a/c"));
}

TEST(FailureLedger, BoundsIdentitiesAndEvents) {
  FailureLedger ledger;
  const FailureEvent event{std::nullopt, WallTime{}, FailurePhase::request, FailureKind::timeout,
                           FailureOperation::definition};
  for (int i = 0; i < 129; ++i) ledger.record(FailureIdentity("s", "c", "/r" + std::to_string(i)), event);
  auto snap = ledger.snapshot();
  ASSERT_EQ(snap.size(), 128u);
  EXPECT_EQ(snap.front().first.root(), "/r1");   // /r0 failed longest ago
  for (int i = 0; i < 9; ++i) ledger.record(FailureIdentity("s", "c", "/r1"), event);
  snap = ledger.snapshot();
  EXPECT_EQ(snap.back().first.root(), "/r1");
  EXPECT_EQ(snap.back().second.size(), 8u);
}

TEST(FailureLedger, CapIdentityText) {
  const std::string root(600, 'a');
  const std::string capped = cap_identity_text(root);
  EXPECT_EQ(capped.size(), 495u + 1 + 16);
  EXPECT_EQ(capped.substr(0, 495), root.substr(0, 495));
  EXPECT_EQ(capped[495], '~');
  // A two-byte character straddling byte 495 is left out whole.
  std::string wide(494, 'a');
  while (wide.size() < 600) wide += "\xC3\xA9";
  const std::string cut = cap_identity_text(wide);
  EXPECT_EQ(cut.find('~'), 494u);
  EXPECT_EQ(cap_identity_text(std::string(512, 'b')), std::string(512, 'b'));
}

TEST(FailureLedger, ClassificationAndLabels) {
  EXPECT_EQ(classify_failure(LspError(LspError::Unsupported{"m", "s", "x"})),
            (std::pair<FailureKind, std::optional<std::int64_t>>{FailureKind::server_error, -32601}));
  EXPECT_EQ(classify_failure(LspError(LspError::Spawn{"x"})).first, FailureKind::spawn);
  EXPECT_FALSE(records_as_request_failure(LspError(LspError::Cancelled{})));
  EXPECT_TRUE(records_as_request_failure(LspError(LspError::Timeout{1s})));
  EXPECT_EQ(operation_from_action_label("document-symbols"), FailureOperation::document_symbol);
  EXPECT_EQ(operation_from_action_label("symbols"), FailureOperation::document_symbol);
  EXPECT_EQ(operation_from_action_label("Definition"), FailureOperation::other);
}

TEST(LspPoolRequests, FailuresOfAGoneGenerationOrCancelledAreNotRecorded) {
  Fixture f;
  auto lease = std::move(*f.pool->acquire(selection("clangd"), "/w/a", "clangd", 30s));
  f.pool->record_request_failure(lease->key(), lease->generation(), LspError(LspError::Cancelled{}),
                                 FailureOperation::definition);
  f.pool->record_request_failure(lease->key(), lease->generation() + 1, LspError(LspError::Timeout{1s}),
                                 FailureOperation::definition);
  EXPECT_TRUE(f.pool->status_view().failures.empty());
  f.pool->record_request_failure(lease->key(), lease->generation(), LspError(LspError::Timeout{1s}),
                                 FailureOperation::references);
  ASSERT_EQ(f.pool->status_view().failures.size(), 1u);
  EXPECT_EQ(f.pool->status_view().failures[0].second[0].phase, FailurePhase::request);
}

}  // namespace
}  // namespace ow::lsp::pool
