// A damaged session log and the way out, with the real binary: `continue` refuses it naming the
// file, the line and `ostrawind sessions repair <id>`; the repair keeps every record before the
// damage (a line that is not a record, a torn last line) or renumbers a duplicated last line,
// keeps the log as it was beside it, and the session then resumes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

class history_repair : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", scripted_config({}, {}, "{ignore: {text: \"done\"}}"));
  }
  void TearDown() override {
    for (const auto& record : daemon::registry::list_and_cleanup(data_sessions())) stop_process(static_cast<pid_t>(record.pid));
  }
  fs::path data_sessions() const { return dir_.path() / "xdg/data/ostrawind/sessions"; }
  CommandResult ostrawind(const std::string& args) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 150 " + OW_BINARY + " " + args + " 2>&1");
  }
  fs::path log_of(const std::string& id) const { return dir_.path() / "xdg/data/ostrawind/sessions-v1" / id / "log.jsonl"; }
  // A session with one turn, stopped.
  std::string stopped_session() {
    auto session = CliSession::start(project(), data_sessions());
    if (!session) {
      ADD_FAILURE() << session.error();
      return {};
    }
    EXPECT_EQ(session->request(dir_.path() / "body", "POST", "/prompt", R"({"content":"hello"})").status, 202);
    for (int i = 0; i < 1500 && slurp(log_of(session->id)).find("turn_outcome_v1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto record = daemon::registry::read_for_session(data_sessions(), *core::SessionId::parse(session->id));
    stop_process(static_cast<pid_t>(record->pid));
    return session->id;
  }
  // `continue --no-attach` until it no longer reports the daemon's recent exit.
  CommandResult resume(const std::string& id) const {
    CommandResult run;
    for (int i = 0; i < 100; ++i) {
      run = ostrawind("continue --no-attach " + id);
      if (run.out.find("exited recently") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return run;
  }
  void stop(const std::string& id) {
    const auto record = daemon::registry::read_for_session(data_sessions(), *core::SessionId::parse(id));
    if (record) stop_process(static_cast<pid_t>(record->pid));
  }
};

TEST_F(history_repair, ADamagedTailIsNamedCutByTheRepairAndTheSessionResumes) {
  struct Row {
    std::string name;
    std::string appended;   // to the intact log
    std::string repaired;   // the repair's report, after "... session <id> history"
  };
  const std::vector<Row> rows = {
      {"a line that is not a record", "this is not json\n", ": kept the {n} records before line {line} and cut 1 line"},
      {"a record cut short", "{\"index\": 99, \"lineage\": \"x\"\n", ": kept the {n} records before line {line} and cut 1 line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = stopped_session();
    ASSERT_FALSE(id.empty());
    const fs::path log = log_of(id);
    const std::string intact = slurp(log);
    const std::size_t records = lines_of(intact).size();
    spit(log, intact + row.appended);

    const CommandResult refused = resume(id);
    EXPECT_EQ(refused.status, 1) << refused.out;
    const std::string line = std::to_string(records + 1);
    EXPECT_NE(refused.out.find("v1 history is corrupt at " + log.string() + ": history corrupt at line " + line),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("run `ostrawind sessions repair " + id + "`"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("config resolution"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("/using-ostrawind/"), std::string::npos) << refused.out;

    const CommandResult repaired = ostrawind("sessions repair " + id);
    EXPECT_EQ(repaired.status, 0) << repaired.out;
    std::string expected = "Recovered session " + id + " history" + row.repaired;
    expected = std::regex_replace(expected, std::regex("\\{n\\}"), std::to_string(records));
    expected = std::regex_replace(expected, std::regex("\\{line\\}"), line);
    EXPECT_NE(repaired.out.find(expected), std::string::npos) << repaired.out;
    EXPECT_EQ(slurp(log), intact) << "every record before the damage is kept, nothing else";
    std::size_t backups = 0;
    for (const auto& entry : fs::directory_iterator(log.parent_path()))
      if (entry.path().filename().string().starts_with("log.jsonl.corrupt-")) {
        ++backups;
        EXPECT_EQ(slurp(entry.path()), intact + row.appended) << "the damaged log is kept whole";
      }
    EXPECT_EQ(backups, 1u);

    const CommandResult resumed = resume(id);
    EXPECT_EQ(resumed.status, 0) << resumed.out;
    EXPECT_TRUE(resumed.out.starts_with("session_id=" + id + " port=")) << resumed.out;
    stop(id);
  }
}

// A log cut short in its last record resumes without it, and the user is told what was dropped.
TEST_F(history_repair, AResumeThatDropsATornLastRecordSaysSo) {
  const std::string id = stopped_session();
  ASSERT_FALSE(id.empty());
  const fs::path log = log_of(id);
  const std::string intact = slurp(log);
  spit(log, intact + R"({"index":99,"lineage":"cut)");
  const CommandResult resumed = resume(id);
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  EXPECT_NE(resumed.out.find("warning: the history of session " + id + " ends in an incomplete record (26 bytes), "
                             "which is dropped; the complete records before it are kept"),
            std::string::npos)
      << resumed.out;
  stop(id);
  EXPECT_TRUE(slurp(log).starts_with(intact));
}

TEST_F(history_repair, ADuplicatedLastLineIsRenumberedAndARepairOfASoundLogChangesNothing) {
  const std::string id = stopped_session();
  ASSERT_FALSE(id.empty());
  const fs::path log = log_of(id);
  const std::vector<std::string> lines = lines_of(slurp(log));
  spit(log, slurp(log) + lines.back() + "\n");

  const CommandResult refused = resume(id);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("duplicate index at line " + std::to_string(lines.size() + 1)), std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("run `ostrawind sessions repair " + id + "`"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("/using-ostrawind/"), std::string::npos) << refused.out;

  const CommandResult repaired = ostrawind("sessions repair " + id);
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_NE(repaired.out.find("Repaired session " + id + " history; original log backed up to "), std::string::npos)
      << repaired.out;
  const CommandResult again = ostrawind("sessions repair " + id);
  EXPECT_NE(again.out.find("Session " + id + " history is already valid; no changes made."), std::string::npos)
      << again.out;
  const CommandResult resumed = resume(id);
  EXPECT_EQ(resumed.status, 0) << resumed.out;
  const CommandResult busy = ostrawind("sessions repair " + id);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.out.find("sessions repair refused for " + id + ": session is owned by a live daemon (pid "),
            std::string::npos)
      << busy.out;
  stop(id);
}

}  // namespace
}  // namespace ow::e2e
