#include "daemon/agents_ledger/agents_ledger.hpp"

#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "daemon/agents_context/app_state_fixture_testing.hpp"

namespace ow::daemon::agents_ledger {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

AgentsMdLedgerEntry entry(std::string path, std::string hash, std::optional<std::string> read = std::nullopt) {
  return AgentsMdLedgerEntry{std::move(path), std::move(hash), read.has_value(), std::move(read)};
}

TEST(ApplyHit, PlacesNewAndRefreshedHitsLast) {
  struct Row {
    const char* name;
    Ledger before;
    std::string path, hash;
    bool preserve;
    Ledger after;
  };
  const Ledger two{entry("/a", "1", "1"), entry("/b", "2")};
  const std::vector<Row> rows{
      {"a new path is appended", two, "/c", "3", false, {entry("/a", "1", "1"), entry("/b", "2"), entry("/c", "3")}},
      {"unchanged and preserved: untouched", two, "/a", "1", true, two},
      {"unchanged, not preserved: moved last, read mark gone", two, "/a", "1", false, {entry("/b", "2"), entry("/a", "1")}},
      {"changed hash clears the read mark even when preserving", two, "/a", "9", true, {entry("/b", "2"), entry("/a", "9")}},
      {"paths compare byte-wise", two, "/a/", "1", true, {entry("/a", "1", "1"), entry("/b", "2"), entry("/a/", "1")}},
  };
  for (const Row& row : rows) {
    Ledger ledger = row.before;
    apply_hit(ledger, row.path, row.hash, row.preserve);
    EXPECT_EQ(ledger, row.after) << row.name;
  }
}

TEST(LedgerValue, SerialisesInFieldOrderAndReadsLeniently) {
  EXPECT_EQ(json::serialize(ledger_to_value({entry("/a", "h1"), entry("/b", "h2", "h2")})),
            R"([{"path":"/a","hash":"h1","complete_read":false},{"path":"/b","hash":"h2","complete_read":true,"read_hash":"h2"}])");
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    Ledger want;
  };
  const std::vector<Row> rows{
      {"absent", std::nullopt, {}},
      {"null", "null", {}},
      {"an object", R"({"path":"/a","hash":"h"})", {}},
      {"a string", R"("x")", {}},
      {"malformed elements among good ones are dropped, order kept",
       R"([{"path":"/a","hash":"1"},{"path":"/x"},7,{"path":"/b","hash":"2","complete_read":"yes"},)"
       R"({"path":"/c","hash":"3","read_hash":3},{"path":"/d","hash":"4","complete_read":true,"read_hash":"4"}])",
       {entry("/a", "1"), entry("/d", "4", "4")}},
      {"missing complete_read reads as false", R"([{"hash":"h","path":"/a","extra":1}])", {entry("/a", "h")}},
  };
  for (const Row& row : rows) {
    std::optional<json::value> value;
    if (row.stored) value = json::parse(*row.stored);
    EXPECT_EQ(parse_ledger(value), row.want) << row.name;
  }
  // A path that is not UTF-8 cannot be written: the whole value becomes an empty array.
  EXPECT_EQ(json::serialize(ledger_to_value({entry("/ok", "1"), entry("/bad\xff", "2")})), "[]");
}

// Entries whose compact array is exactly `bytes` long.
Ledger ledger_of_size(std::size_t bytes, std::size_t count) {
  Ledger ledger;
  for (std::size_t i = 0; i < count; ++i) ledger.push_back(entry("/p" + std::to_string(i), "0123456789abcdef"));
  const std::size_t base = json::serialize(ledger_to_value(ledger)).size();
  ledger.back().path = ledger.back().path.string() + std::string(bytes - base, 'x');
  return ledger;
}

TEST(ByteValve, KeepsTheArrayWithinTheLimit) {
  struct Row {
    const char* name;
    Ledger ledger;
    std::size_t evicted;
  };
  const std::vector<Row> rows{
      {"exactly the limit keeps everything", ledger_of_size(kLedgerByteValve, 3), 0},
      {"one byte more evicts the oldest", ledger_of_size(kLedgerByteValve + 1, 3), 1},
      {"one entry is never evicted", ledger_of_size(kLedgerByteValve + 5000, 1), 0},
      {"evicts until it fits", ledger_of_size(kLedgerByteValve + 70, 3), 2},
  };
  for (Row row : rows) {
    const Ledger before = row.ledger;
    EXPECT_EQ(enforce_byte_valve(row.ledger), row.evicted) << row.name;
    EXPECT_EQ(row.ledger.size(), before.size() - row.evicted) << row.name;
    EXPECT_EQ(row.ledger.back(), before.back()) << row.name;   // the newest stays
    if (row.ledger.size() > 1) {
      EXPECT_LE(json::serialize(ledger_to_value(row.ledger)).size(), kLedgerByteValve) << row.name;
    }
  }
  // Many small entries: evicted one by one from the front until it fits.
  Ledger many;
  for (int i = 0; i < 1000; ++i) many.push_back(entry("/project/dir/" + std::to_string(i) + "/AGENTS.md", "0123456789abcdef"));
  const std::size_t evicted = enforce_byte_valve(many);
  EXPECT_GT(evicted, 0u);
  EXPECT_EQ(many.front().path, fs::path("/project/dir/" + std::to_string(evicted) + "/AGENTS.md"));
}

class RecordHit : public agents_context::testing::AppStateFixture {
 protected:
  Ledger live() const {
    return app_->session.session_state.with([](const core::DurableSessionState& s) {
      auto found = s.session_scratch.find(std::string(kLedgerKey));
      return parse_ledger(found == s.session_scratch.end() ? std::nullopt : std::optional<json::value>(found->second));
    });
  }
  std::size_t ledger_writes() const {
    std::size_t n = 0;
    for (const core::Message& m : on_disk()) {
      const auto* update = std::get_if<core::Message::StateUpdate>(&m.value);
      if (!update) continue;
      const auto* write = std::get_if<core::StateDelta::ScratchWrite>(&update->delta.v);
      if (write && write->key == kLedgerKey && write->pad == core::ScratchPad::session) ++n;
    }
    return n;
  }
  bool hit(const fs::path& p, std::string hash, bool preserve, bool with_read = false,
           std::optional<state::LoadedAgentsMd> loaded = std::nullopt) {
    return block_on(record_agents_md_hit_with_read(app_, p, std::move(hash), std::move(loaded), preserve, with_read));
  }
};

TEST_F(RecordHit, PersistsThenApplies) {
  const fs::path a = project_ / "AGENTS.md";
  const fs::path b = project_ / "sub" / "AGENTS.md";
  fs::create_directories(b.parent_path());
  for (const fs::path& p : {a, b}) std::ofstream(p) << "x";   // canonicalised only when they exist
  EXPECT_TRUE(hit(a, "h1", true, false, state::LoadedAgentsMd{"body", "h1"}));
  EXPECT_TRUE(hit(b, "h2", false, true));
  EXPECT_EQ(ledger_writes(), 2u);
  EXPECT_EQ(live(), (Ledger{entry(a.string(), "h1"), entry(b.string(), "h2", "h2")}));
  EXPECT_EQ(app_->agents_md.loaded_agents_md.get().at(a), (state::LoadedAgentsMd{"body", "h1"}));

  // Unchanged and preserved: nothing written, the read mark stays.
  EXPECT_TRUE(hit(b, "h2", true));
  EXPECT_EQ(ledger_writes(), 2u);
  EXPECT_EQ(live().back(), entry(b.string(), "h2", "h2"));
  // A read of a file already there: one entry, last, marked.
  EXPECT_TRUE(hit(a, "h1", false, true));
  EXPECT_EQ(live(), (Ledger{entry(b.string(), "h2", "h2"), entry(a.string(), "h1", "h1")}));
  // Not preserved: moved last, mark cleared; a path spelled another way is the same entry.
  EXPECT_TRUE(hit(project_ / "sub" / ".." / "sub" / "AGENTS.md", "h2", false));
  EXPECT_EQ(live(), (Ledger{entry(a.string(), "h1", "h1"), entry(b.string(), "h2")}));
  EXPECT_EQ(ledger_writes(), 4u);
}

TEST_F(RecordHit, AFailedAppendChangesNothing) {
  const fs::path a = project_ / "AGENTS.md";
  EXPECT_TRUE(hit(a, "h1", true));
  base::log::Capture log;
  {
    auto faulty = std::make_shared<history::testing::FaultyFileSystem>(
        std::vector<history::testing::FsFault>{{history::testing::FsOp::write, "log.jsonl", 1}});
    base::ScopedFileSystem scoped(*faulty);
    EXPECT_FALSE(hit(a, "h2", true, false, state::LoadedAgentsMd{"new", "h2"}));
  }
  EXPECT_EQ(live(), (Ledger{entry(a.string(), "h1")}));
  EXPECT_TRUE(app_->agents_md.loaded_agents_md.get().empty());
  const auto lines = log.lines_with_message("failed to persist agents-md hit ledger delta; live state unchanged");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"err\":"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"key\":\"builtin.agents_md.hits\""), std::string::npos) << lines[0];
}

TEST_F(RecordHit, TheValveWarnsWithTheCount) {
  // Nine entries of about 4 KiB: the tenth pushes the array over the valve.
  base::log::Capture log;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hit(project_ / (std::string(4000, 'a' + i)), "0123456789abcdef", false));
  const auto lines = log.lines_with_message("agents-md hit ledger exceeded the byte-safety valve; dropped the oldest entries");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("\"dropped\":1"), std::string::npos) << lines[0];
  EXPECT_LT(live().size(), 10u);
  EXPECT_EQ(live().back().path, project_ / std::string(4000, 'j'));
}

TEST_F(RecordHit, ASingleOversizedEntryIsRefusedByTheScratchPad) {
  base::log::Capture log;
  EXPECT_FALSE(hit(project_ / std::string(70000, 'x'), "h", false));
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(ledger_writes(), 0u);
  EXPECT_EQ(log.lines_with_message("agents-md hit ledger write rejected by scratch validation; live state unchanged").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::agents_ledger
