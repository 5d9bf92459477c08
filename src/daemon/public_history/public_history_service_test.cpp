// PublicHistoryService over real session directories and real spool files: capture, paging by
// cursor, expiry and eviction, the refusals with their statuses, and the private spool root.
#include "daemon/public_history/public_history_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "session_history/manifest.hpp"
#include "session_history/record.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::public_history {
namespace {

namespace fs = std::filesystem;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::user_message;

const core::SessionId kSession = *core::SessionId::parse("0k3a9z-amber");
const base::Timestamp kNow{1'700'000'000, 500'000'000};

base::Timestamp after(std::int64_t seconds) { return {kNow.seconds + seconds, kNow.nanos}; }

// A legacy session directory: bare messages, one per line.
fs::path legacy_session(const base::TempDir& dir, std::size_t users, const std::string& text = "m") {
  const fs::path session = dir / "session";
  fs::create_directories(session);
  std::string log;
  for (std::size_t i = 0; i < users; ++i) log += rl::to_json(user_message(text + std::to_string(i))) + "\n";
  spit(session / "log.jsonl", log);
  return session;
}

// A v1 session directory whose records carry the given public items' bodies.
fs::path v1_session(const base::TempDir& dir, const std::vector<boost::json::value>& bodies) {
  const fs::path session = dir / "v1";
  fs::create_directories(session);
  session_history::SessionFormatManifest manifest{1, kSession, kNow, kNow};
  spit(session / session_history::kManifestFileName, session_history::to_bytes(manifest).value());
  core::CredentialInventory none;
  core::LegacyAttachmentMinter minter;
  std::string log;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    auto record = session_history::capture(i, core::SyncLineageId::random(), kNow, core::PublicAttributionV1{}, none,
                                           minter, user_message("u"));
    boost::json::value line = boost::json::parse(session_history::to_line(record).value());
    line.at("public_payload").at("item").as_object()["body"] = bodies[i];
    log += boost::json::serialize(line) + "\n";
  }
  spit(session / "log.jsonl", log);
  return session;
}

std::vector<std::uint64_t> page_sizes(PublicHistoryService& service, PageResult first, base::Timestamp now) {
  std::vector<std::uint64_t> sizes;
  for (PageResult page = std::move(first);;) {
    if (!page) {
      sizes.push_back(999999);
      return sizes;
    }
    sizes.push_back(page->items.size());
    if (!page->next_page) return sizes;
    page = service.page_for_token(page->next_page->as_str(), kSession, now);
  }
}

class PublicHistoryServiceTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
  PublicHistoryService service_{dir_ / "spool"};
};

TEST_F(PublicHistoryServiceTest, PagesOfAHistoryByCursor) {
  const fs::path session = legacy_session(dir_, 450);
  auto first = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), kNow);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->total_items, 450u);
  EXPECT_EQ(first->expires_at, after(600));
  EXPECT_EQ(page_sizes(service_, first, after(1)), (std::vector<std::uint64_t>{200, 200, 50}));
  // The spool: 0700 directory, one line per item.
  const fs::path spool = dir_ / "spool" / kSession.as_str() / (first->checkpoint_id.as_str() + ".jsonl");
  EXPECT_EQ(session_history::testing::mode_of(spool.parent_path()) & 0777, 0700u);
  EXPECT_EQ(session_history::testing::lines_of(slurp(spool)).size(), 450u);
  EXPECT_EQ(service_.spooled_bytes(), fs::file_size(spool));

  // An empty history is one page with no items.
  const fs::path empty = legacy_session(dir_, 0);
  auto none = service_.capture_checkpoint(empty, kSession, core::CredentialInventory(), kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_FALSE(none->next_page);
}

TEST_F(PublicHistoryServiceTest, ScrubsAConfiguredSecretFromALegacyLog) {
  const fs::path session = legacy_session(dir_, 1, "key sk-live-0123456789abcdef here ");
  core::CredentialInventory secrets;
  secrets.add_secret("sk-live-0123456789abcdef");
  auto page = service_.capture_checkpoint(session, kSession, secrets, kNow);
  ASSERT_TRUE(page);
  const std::string json = rl::to_json(*page);
  EXPECT_EQ(json.find("sk-live-0123456789abcdef"), std::string::npos) << json;
  EXPECT_NE(json.find("key "), std::string::npos) << json;
}

TEST_F(PublicHistoryServiceTest, AnItemOverTheByteBudgetIsAloneOnItsPage) {
  const std::string big(1'100'000, 'x');
  const boost::json::value small = {{"type", "future_kind"}, {"blob", "s"}};
  const boost::json::value large = {{"type", "future_kind"}, {"blob", big}};
  const fs::path session = v1_session(dir_, {small, large, small});
  auto first = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), kNow);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(page_sizes(service_, first, kNow), (std::vector<std::uint64_t>{1, 1, 1}));
}

TEST_F(PublicHistoryServiceTest, Refusals) {
  const fs::path session = legacy_session(dir_, 450);
  auto page = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), kNow);
  ASSERT_TRUE(page && page->next_page);
  const std::string token = page->next_page->as_str();
  const std::string spool =
      (dir_ / "spool" / kSession.as_str() / (page->checkpoint_id.as_str() + ".jsonl")).string();

  PublicHistoryService previous_run(dir_ / "other-spool");
  const core::SessionId other = *core::SessionId::parse("1k3a9z-birch");
  struct Row {
    std::string name;
    std::function<PageResult()> call;
    std::uint16_t status;
    std::string code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"token of a previous daemon", [&] { return previous_run.page_for_token(token, kSession, kNow); }, 400,
       "invalid_cursor", "invalid token or cursor"},
      {"token of another session", [&] { return service_.page_for_token(token, other, kNow); }, 400,
       "cursor_wrong_session", "cursor belongs to a different session"},
      {"not a token", [&] { return service_.page_for_token("abc", kSession, kNow); }, 400, "invalid_cursor",
       "invalid token or cursor"},
      {"used after 600 s", [&] { return service_.page_for_token(token, kSession, after(600)); }, 410,
       "checkpoint_expired", "checkpoint expired"},
      {"no log", [&] { return service_.capture_checkpoint(dir_ / "nothing", kSession, {}, kNow); }, 404,
       "history_unavailable", "history unavailable"},
  };
  for (const Row& r : rows) {
    const PageResult result = r.call();
    ASSERT_FALSE(result) << r.name;
    EXPECT_EQ(result.error().status(), r.status) << r.name;
    EXPECT_EQ(result.error().code(), r.code) << r.name;
    EXPECT_EQ(result.error().display(), r.message) << r.name;
  }

  // A spool edited one line short.
  auto lines = session_history::testing::lines_of(slurp(spool));
  lines.pop_back();
  std::string shorter;
  for (const auto& l : lines) shorter += l + "\n";
  spit(spool, shorter);
  const PageResult corrupt = service_.page_for_token(token, kSession, kNow);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().status(), 422);
  EXPECT_EQ(corrupt.error().code(), "history_corrupt");
  EXPECT_EQ(corrupt.error().display(), "history corrupt: spool item count 449 != captured 450");
}

TEST_F(PublicHistoryServiceTest, TheNinthCaptureEvictsTheOldestAndExpiredOnesAreSwept) {
  const fs::path session = legacy_session(dir_, 250);
  std::vector<core::PublicHistoryPageV1> pages;
  for (int i = 0; i < 9; ++i) {
    auto page = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), after(i));
    ASSERT_TRUE(page);
    pages.push_back(*page);
  }
  const fs::path dir = dir_ / "spool" / kSession.as_str();
  EXPECT_FALSE(fs::exists(dir / (pages[0].checkpoint_id.as_str() + ".jsonl")));
  const PageResult evicted = service_.page_for_token(pages[0].next_page->as_str(), kSession, after(10));
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().status(), 410);
  EXPECT_EQ(evicted.error().code(), "checkpoint_expired");
  EXPECT_TRUE(service_.page_for_token(pages[1].next_page->as_str(), kSession, after(10)));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 8u);

  // A capture after they all expired sweeps them first.
  ASSERT_TRUE(service_.capture_checkpoint(session, kSession, core::CredentialInventory(), after(700)));
  files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(service_.spooled_bytes(), fs::file_size(fs::directory_iterator(dir)->path()));

  ASSERT_TRUE(service_.remove_session_spool(kSession));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(service_.spooled_bytes(), 0u);
  EXPECT_TRUE(service_.remove_session_spool(kSession)) << "a missing directory is success";
}

// A daemon run never learns of an earlier run's spool files (their cursors carry that run's key):
// its first capture for the session removes them, and later captures keep this run's own.
TEST_F(PublicHistoryServiceTest, TheFirstCaptureOfARunRemovesAnEarlierRunsSpools) {
  const fs::path session = legacy_session(dir_, 3);
  const fs::path dir = dir_ / "spool" / kSession.as_str();
  {
    PublicHistoryService earlier{dir_ / "spool"};
    ASSERT_TRUE(earlier.capture_checkpoint(session, kSession, core::CredentialInventory(), after(0)));
    ASSERT_TRUE(earlier.capture_checkpoint(session, kSession, core::CredentialInventory(), after(1)));
  }
  spit(dir / "notes.txt", "kept");
  auto count = [&] {
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".jsonl" ? 1 : 0;
    return files;
  };
  ASSERT_EQ(count(), 2u);
  auto first = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), after(2));
  ASSERT_TRUE(first);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(fs::exists(dir / (first->checkpoint_id.as_str() + ".jsonl")));
  EXPECT_TRUE(fs::exists(dir / "notes.txt")) << "only checkpoint files go";
  ASSERT_TRUE(service_.capture_checkpoint(session, kSession, core::CredentialInventory(), after(3)));
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(service_.spooled_bytes(), 2 * fs::file_size(dir / (first->checkpoint_id.as_str() + ".jsonl")));
}

// The spool root must be ours and no link: someone who made it first could read or redirect
// the export.
TEST_F(PublicHistoryServiceTest, ASpoolRootReachedThroughALinkIsRefused) {
  const fs::path session = legacy_session(dir_, 3);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  PublicHistoryService linked(dir_ / "linked");
  const PageResult refused = linked.capture_checkpoint(session, kSession, core::CredentialInventory(), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 500);
  EXPECT_EQ(refused.error().code(), "public_history_io");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));

  // A session directory planted as a link inside a good root is refused too.
  fs::create_directories(dir_ / "spool");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "spool" / kSession.as_str());
  EXPECT_FALSE(service_.capture_checkpoint(session, kSession, core::CredentialInventory(), kNow));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST(PrivateSpoolRoot, BesideTheSessionTrees) {
  EXPECT_EQ(private_spool_root(""), std::nullopt);
  EXPECT_EQ(private_spool_root("/data/ow/sessions"), fs::path("/data/ow/sessions-public-spool"));
  EXPECT_EQ(private_spool_root("/data/ow/sessions/"), fs::path("/data/ow/sessions-public-spool"));
}

}  // namespace
}  // namespace ow::daemon::public_history
