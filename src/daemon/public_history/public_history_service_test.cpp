// PublicHistoryService over real session directories and real spool files: capture, paging by
// cursor, expiry and eviction, the refusals with their statuses, and the private spool root.
#include "daemon/public_history/public_history_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/public_spool.hpp"
#include "session_history/legacy.hpp"
#include "session_history/reader.hpp"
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

// Captures of one session that start together in a new run: the first one's removal of the
// earlier run's files lists the directory while the others create theirs, and must keep them.
TEST_F(PublicHistoryServiceTest, ConcurrentFirstCapturesKeepEachOthersFiles) {
  const fs::path session = legacy_session(dir_, 250);
  const fs::path dir = dir_ / "spool" / kSession.as_str();
  {
    PublicHistoryService earlier{dir_ / "spool"};
    ASSERT_TRUE(earlier.capture_checkpoint(session, kSession, core::CredentialInventory(), after(0)));
  }
  constexpr int kCaptures = 6;
  std::vector<PageResult> pages(kCaptures, std::unexpected(PublicHistoryError::history_unavailable()));
  {
    std::vector<std::jthread> captures;
    for (int i = 0; i < kCaptures; ++i)
      captures.emplace_back([&, i] { pages[i] = service_.capture_checkpoint(session, kSession, core::CredentialInventory(), after(1)); });
  }
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".jsonl" ? 1 : 0;
  EXPECT_EQ(files, std::size_t{kCaptures}) << "the earlier run's file goes, this run's stay";
  for (auto& page : pages) {
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page_sizes(service_, page, after(2)), (std::vector<std::uint64_t>{200, 50}));
  }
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

// What a capture read before it streamed: the whole log decoded at once, every item serialised.
struct WholeLogCapture {
  std::string spool;
  std::vector<core::PublicHistoryItemV1> items;
  std::optional<std::string> error;
};

WholeLogCapture capture_whole_log(const fs::path& session, const core::CredentialInventory& inventory,
                                  const core::SyncLineageId& legacy_lineage) {
  WholeLogCapture out;
  const fs::path log = session / "log.jsonl";
  if (fs::exists(session / session_history::kManifestFileName)) {
    auto v1 = session_history::read_v1_history(log);
    if (!v1) {
      out.error = PublicHistoryError::history_corrupt(v1.error().display()).display();
      return out;
    }
    for (auto& record : v1->records)
      if (auto* present = std::get_if<session_history::PublicPayloadStateV1::Present>(&record.public_payload.value))
        out.items.push_back(std::move(*present->item));
  } else {
    auto legacy = session_history::read_legacy_history(log);
    if (!legacy) {
      out.error = PublicHistoryError::history_corrupt(legacy.error().display()).display();
      return out;
    }
    core::LegacyAttachmentMinter minter;
    out.items = session_history::project_legacy_public_items(legacy->messages, legacy_lineage, inventory, minter);
  }
  for (const auto& item : out.items) out.spool += rl::to_json(item) + "\n";
  return out;
}

// Streaming the spool a block at a time on several threads must not change what clients read:
// the same spool bytes, first page and counts as decoding the whole log at once, and the same
// error, with no spool file left, for a corrupt log. Some logs are long enough for several
// threads (over 1 MiB) and several blocks (over 16 MiB), with a corrupt line past the first.
TEST_F(PublicHistoryServiceTest, AStreamedCaptureSpoolsWhatTheWholeLogReadsAs) {
  const std::string secret = "sk-live-0123456789abcdef";
  core::CredentialInventory secrets;
  secrets.add_secret(secret);
  const std::string filler(2000, 'f');
  auto legacy_log = [&](std::size_t lines, std::optional<std::size_t> corrupt_at, std::string tail) {
    std::string log;
    for (std::size_t i = 0; i < lines; ++i) {
      if (corrupt_at && i == *corrupt_at) log += "{\"not\": a message}\n";
      else if (i % 50 == 7) log += "   \n";   // blank lines count in line numbers
      else if (i % 50 == 9)
        log += rl::to_json(user_message("two " + std::to_string(i))) + rl::to_json(user_message("values")) + "\n";
      else if (i % 50 == 11) log += rl::to_json(session_history::testing::non_public_message("ls")) + "\n";
      else if (i % 50 == 13)
        log += rl::to_json(session_history::testing::image_message("a.png", {1, 2, 3})) + "\n";
      else if (i % 50 == 17) {   // invalid UTF-8 is replaced, not refused
        std::string line = rl::to_json(user_message("bad @@ utf8"));
        line.replace(line.find("@@"), 2, "\xff\xfe");
        log += line + "\n";
      }
      else log += rl::to_json(user_message("key " + secret + " line " + std::to_string(i) + " " + filler)) + "\n";
    }
    return log + tail;
  };
  const std::string big(1'100'000, 'x');
  auto v1_log = [&](std::size_t records, std::optional<std::size_t> repeat_index_at, std::string tail) {
    core::LegacyAttachmentMinter minter;
    const auto lineage = core::SyncLineageId::random();
    std::string log;
    for (std::size_t i = 0; i < records; ++i) {
      const std::uint64_t index = repeat_index_at && i == *repeat_index_at ? i - 1 : i;
      core::Message m = i % 10 == 3    ? session_history::testing::non_public_message("ls")
                        : i % 500 == 5 ? user_message(big.substr(0, 40'000))
                                      : user_message("key " + secret + " record " + std::to_string(i) + " " + filler);
      auto record = session_history::capture(index, lineage, kNow, core::PublicAttributionV1{}, secrets, minter,
                                             std::move(m));
      if (i == 1) {   // one item over the page byte budget
        boost::json::value line = boost::json::parse(session_history::to_line(record).value());
        line.at("public_payload").at("item").as_object()["body"] = {{"type", "future_kind"}, {"blob", big}};
        log += boost::json::serialize(line) + "\n";
      } else {
        log += session_history::to_line(record).value() + "\n";
      }
      if (i % 40 == 20) log += "\n";
    }
    return log + tail;
  };
  struct Row {
    std::string name;
    bool v1;
    std::string log;
    bool corrupt = false;
  };
  const std::vector<Row> rows = {
      {"legacy, short", false, legacy_log(60, std::nullopt, "")},
      {"legacy, torn tail", false, legacy_log(60, std::nullopt, rl::to_json(user_message("kept")) + "{\"User\":")},
      {"legacy, empty", false, ""},
      {"legacy, several blocks", false, legacy_log(9000, std::nullopt, "")},
      {"legacy, corrupt in a later block", false, legacy_log(9000, 8500, ""), true},
      {"legacy, corrupt last line with its line feed", false, legacy_log(60, std::nullopt, "{\"User\":\n"), true},
      {"v1, short", true, v1_log(30, std::nullopt, "")},
      {"v1, torn tail", true, v1_log(30, std::nullopt, "{\"index\":")},
      {"v1, several blocks", true, v1_log(4000, std::nullopt, "")},
      {"v1, index not increasing in a later block", true, v1_log(4000, 3900, ""), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path session = dir_ / ("case-" + std::to_string(&r - rows.data()));
    fs::create_directories(session);
    if (r.v1) {
      session_history::SessionFormatManifest manifest{1, kSession, kNow, kNow};
      spit(session / session_history::kManifestFileName, session_history::to_bytes(manifest).value());
    }
    spit(session / "log.jsonl", r.log);
    PublicHistoryService service{dir_ / ("spool-" + std::to_string(&r - rows.data()))};
    auto page = service.capture_checkpoint(session, kSession, secrets, kNow);
    const fs::path spool_dir = service.spool_root() / kSession.as_str();
    ASSERT_EQ(!page, r.corrupt) << (page ? "captured" : page.error().display());
    if (!page) {
      const WholeLogCapture expected = capture_whole_log(session, secrets, core::SyncLineageId::random());
      ASSERT_TRUE(expected.error) << page.error().display();
      EXPECT_EQ(page.error().display(), *expected.error);
      EXPECT_EQ(page.error().code(), "history_corrupt");
      EXPECT_TRUE(fs::is_empty(spool_dir)) << "no spool left behind";
      continue;
    }
    const std::string spool = slurp(spool_dir / (page->checkpoint_id.as_str() + ".jsonl"));
    EXPECT_EQ(spool.find(secret), std::string::npos);
    // A legacy capture mints a lineage of its own; the old path is given the same one.
    const core::SyncLineageId lineage = page->items.empty() ? core::SyncLineageId::random() : page->items[0].lineage;
    const WholeLogCapture expected = capture_whole_log(session, secrets, lineage);
    ASSERT_FALSE(expected.error) << *expected.error;
    EXPECT_TRUE(spool == expected.spool) << "spool differs: " << spool.size() << " vs " << expected.spool.size();
    EXPECT_EQ(page->total_items, expected.items.size());
    EXPECT_EQ(service.spooled_bytes(), expected.spool.size());
    // Every page, read back through cursors, holds the whole log's items in order.
    std::vector<core::PublicHistoryItemV1> paged;
    std::vector<std::size_t> page_lengths;
    for (PageResult p = page;;) {
      ASSERT_TRUE(p) << p.error().display();
      paged.insert(paged.end(), p->items.begin(), p->items.end());
      page_lengths.push_back(p->items.size());
      if (!p->next_page) break;
      p = service.page_for_token(p->next_page->as_str(), kSession, kNow);
    }
    ASSERT_EQ(paged.size(), expected.items.size());
    for (std::size_t i = 0; i < paged.size(); ++i) ASSERT_EQ(rl::to_json(paged[i]), rl::to_json(expected.items[i])) << i;
    // The first page from the capture and a re-read of the same spool agree.
    EXPECT_EQ(page->items.size(), page_lengths.front());
    if (r.v1 && expected.items.size() > 2) {
      EXPECT_EQ(page_lengths[0], 1u) << "the item after the first is over the byte budget";
      EXPECT_EQ(page_lengths[1], 1u);
    }
  }
}

// The start-up capture takes the spool the resume's load wrote while judging each record and
// reads only what was appended since: it must be the spool the log reads as, with the same
// error for a bad appended line, and a log replaced or changed in place is read again. The
// load's part of the file is filled beside the capture; pages wait for it.
TEST_F(PublicHistoryServiceTest, ACaptureAfterTheLoadSpoolsWhatTheLogReadsAs) {
  const std::string secret = "sk-live-0123456789abcdef";
  core::CredentialInventory secrets;
  secrets.add_secret(secret);
  const std::string filler(2000, 'f');
  const auto lineage = core::SyncLineageId::random();
  core::LegacyAttachmentMinter minter;
  auto record_line = [&](std::uint64_t index) {
    core::Message m = index % 10 == 3 ? session_history::testing::non_public_message("ls")
                                      : user_message("key " + secret + " record " + std::to_string(index) + " " + filler);
    return session_history::to_line(
               session_history::capture(index, lineage, kNow, core::PublicAttributionV1{}, secrets, minter, std::move(m)))
               .value();
  };
  auto v1_log = [&](std::size_t records) {
    std::string log;
    for (std::size_t i = 0; i < records; ++i) log += record_line(i) + (i % 40 == 20 ? "\n\n" : "\n");
    return log;
  };
  auto append = [](const fs::path& log, const std::string& bytes) { spit(log, slurp(log) + bytes); };
  struct Row {
    std::string name;
    std::string log;
    std::function<void(const fs::path&)> after;   // between the load and the capture
    bool reused = true;                            // the capture takes the load's spool
    bool corrupt = false;
  };
  const std::vector<Row> rows = {
      {"short", v1_log(30), nullptr},
      {"empty", "", nullptr},
      {"torn tail, cut by the load", v1_log(30) + "{\"index\":", nullptr},
      {"several parts", v1_log(4000), nullptr},
      {"appended after the load", v1_log(4000),
       [&](const fs::path& log) { append(log, record_line(4000) + "\n\n" + record_line(4001) + "\n"); }},
      {"torn tail cut, then appended", v1_log(30) + "{\"index\":",
       [&](const fs::path& log) { append(log, record_line(30) + "\n"); }},
      {"a torn piece appended", v1_log(30), [&](const fs::path& log) { append(log, "{\"index\":"); }},
      {"a last record without its line feed", v1_log(30) + record_line(30), nullptr},
      {"a last record without its line feed, then appended", v1_log(30) + record_line(30),
       [&](const fs::path& log) { append(log, "\n" + record_line(31) + "\n"); }, false},
      {"a last record without its line feed, then continued", v1_log(30) + record_line(30),
       [&](const fs::path& log) { append(log, record_line(31) + "\n"); }, false, true},
      {"a corrupt line appended", v1_log(30), [&](const fs::path& log) { append(log, "{\"index\": 1}\n\n"); },
       true, true},
      {"an index appended out of order", v1_log(30),
       [&](const fs::path& log) { append(log, record_line(5) + "\n"); }, true, true},
      {"rewritten after the load", v1_log(30),
       [&](const fs::path& log) {
         spit(log.string() + ".new", v1_log(20));
         fs::rename(log.string() + ".new", log);
       },
       false},
      {"changed in place after the load", v1_log(4000),
       [&](const fs::path& log) {
         std::string bytes = slurp(log);
         const std::size_t at = bytes.find("record 2500 ");
         bytes.replace(at, 12, "record 9999 ");
         const int fd = ::open(log.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       },
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path session = dir_ / ("loaded-" + std::to_string(&r - rows.data()));
    fs::create_directories(session);
    session_history::SessionFormatManifest manifest{1, kSession, kNow, kNow};
    spit(session / session_history::kManifestFileName, session_history::to_bytes(manifest).value());
    const fs::path log = session / "log.jsonl";
    spit(log, r.log);
    ASSERT_TRUE(history::load_history_log(session));
    if (r.after) r.after(log);
    if (r.reused) {   // held until the capture takes it
      const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      auto held = history::take_prepared_public_spool(fd);
      ::close(fd);
      ASSERT_TRUE(held);
      history::offer_prepared_public_spool(std::move(*held));
    }
    PublicHistoryService service{dir_ / ("loaded-spool-" + std::to_string(&r - rows.data()))};
    auto page = service.capture_checkpoint(session, kSession, secrets, kNow);
    {
      const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_FALSE(history::take_prepared_public_spool(fd)) << "handed over once";
      ::close(fd);
    }
    const WholeLogCapture expected = capture_whole_log(session, secrets, lineage);
    ASSERT_EQ(!page, r.corrupt) << (page ? "captured" : page.error().display());
    if (!page) {
      ASSERT_TRUE(expected.error);
      EXPECT_EQ(page.error().display(), *expected.error);
      EXPECT_TRUE(fs::is_empty(service.spool_root() / kSession.as_str())) << "no spool left behind";
      continue;
    }
    // The load's spool is copied in beside the capture; reading a page waits for it.
    auto cursor = service.mint_cursor(kSession, page->checkpoint_id.as_str(), 0, page->expires_at.seconds);
    ASSERT_TRUE(cursor);
    ASSERT_TRUE(service.page_for_token(cursor->as_str(), kSession, kNow));
    const std::string spool =
        slurp(service.spool_root() / kSession.as_str() / (page->checkpoint_id.as_str() + ".jsonl"));
    ASSERT_FALSE(expected.error) << *expected.error;
    EXPECT_TRUE(spool == expected.spool) << "spool differs: " << spool.size() << " vs " << expected.spool.size();
    EXPECT_EQ(spool.find(secret), std::string::npos);
    EXPECT_EQ(page->total_items, expected.items.size());
    EXPECT_EQ(service.spooled_bytes(), expected.spool.size());
    std::size_t paged = 0;
    for (PageResult p = page;;) {
      ASSERT_TRUE(p) << p.error().display();
      for (const auto& item : p->items) {
        ASSERT_LT(paged, expected.items.size());
        ASSERT_EQ(rl::to_json(item), rl::to_json(expected.items[paged])) << paged;
        ++paged;
      }
      if (!p->next_page) break;
      p = service.page_for_token(p->next_page->as_str(), kSession, kNow);
    }
    EXPECT_EQ(paged, expected.items.size());
  }
}

TEST(PrivateSpoolRoot, BesideTheSessionTrees) {
  EXPECT_EQ(private_spool_root(""), std::nullopt);
  EXPECT_EQ(private_spool_root("/data/ow/sessions"), fs::path("/data/ow/sessions-public-spool"));
  EXPECT_EQ(private_spool_root("/data/ow/sessions/"), fs::path("/data/ow/sessions-public-spool"));
}

}  // namespace
}  // namespace ow::daemon::public_history

namespace ow::daemon::public_history {
namespace {

// The chunks of one attachment: sizes, offsets and the bytes decoded back; and what is never
// served. Each row names the file under attachments/ and what asking for it at `offset` gives.
TEST(AttachmentChunk, ServesBoundedChunksAndRefusesWhatIsNoAttachment) {
  base::TempDir dir;
  const fs::path attachments = dir.path() / "attachments";
  fs::create_directories(attachments);
  const std::string big_id = core::PublicArtifactId::random().as_str();
  std::string big(20'000'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  spit(attachments / (big_id + ".bin"), big);
  const std::string empty_id = core::PublicArtifactId::random().as_str();
  spit(attachments / (empty_id + ".bin"), "");
  const std::string link_id = core::PublicArtifactId::random().as_str();
  fs::create_symlink(attachments / (big_id + ".bin"), attachments / (link_id + ".bin"));
  const std::string fifo_id = core::PublicArtifactId::random().as_str();
  ASSERT_EQ(::mkfifo((attachments / (fifo_id + ".bin")).c_str(), 0600), 0);
  const std::string dir_id = core::PublicArtifactId::random().as_str();
  fs::create_directory(attachments / (dir_id + ".bin"));
  const std::string missing_id = core::PublicArtifactId::random().as_str();

  PublicHistoryService service;
  std::string joined;
  std::vector<std::size_t> sizes;
  for (std::uint64_t offset = 0; offset < big.size();) {
    auto chunk = service.attachment_chunk(dir.path(), big_id, offset, std::nullopt);
    ASSERT_TRUE(chunk.has_value()) << offset;
    EXPECT_EQ(chunk->artifact_id.as_str(), big_id);
    EXPECT_EQ(chunk->media_type, "application/octet-stream");
    EXPECT_EQ(chunk->total_length, big.size());
    EXPECT_EQ(chunk->offset, offset);
    const std::vector<std::uint8_t> decoded = base::base64_decode(chunk->data_base64).value();
    const std::string bytes(decoded.begin(), decoded.end());
    sizes.push_back(bytes.size());
    joined += bytes;
    offset += bytes.size();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8'388'608, 8'388'608, 3'222'784}));
  EXPECT_TRUE(joined == big);
  EXPECT_EQ(service.attachment_chunk(dir.path(), big_id, 0, "image/png")->media_type, "image/png");

  struct Row {
    const char* name;
    std::string id;
    std::uint64_t offset;
  };
  const std::vector<Row> refused = {
      {"offset equal to the length", big_id, big.size()},
      {"offset past the length", big_id, big.size() + 1},
      {"an empty attachment", empty_id, 0},
      {"no such attachment", missing_id, 0},
      {"a symbolic link", link_id, 0},
      {"a FIFO, without waiting for a writer", fifo_id, 0},
      {"a directory", dir_id, 0},
      {"a name holding ..", "../" + big_id, 0},
      {"dots only", "..", 0},
      {"not a minted id", "not-an-id", 0},
  };
  for (const Row& row : refused) {
    auto chunk = service.attachment_chunk(dir.path(), row.id, row.offset, std::nullopt);
    ASSERT_FALSE(chunk.has_value()) << row.name;
    EXPECT_EQ(chunk.error(), PublicHistoryError::history_unavailable()) << row.name;
    EXPECT_EQ(chunk.error().status(), 404) << row.name;
  }
}

}  // namespace
}  // namespace ow::daemon::public_history
