// What a compaction carries across, through the real daemon that `ostrawind new --no-attach`
// starts in a fresh HOME with the model in the user layer: after a resume that replays an active
// plan, flags and a todo, a pushd and a running background job, POST /compact appends the
// fencepost with the flagged files and todos, the AGENTS.md state, the plan carrier and the
// working-directory and running-jobs reminders, announces the reminders in that order, and the
// next iteration brings back the AGENTS.md body the compaction selected outside the current
// chain exactly once, across iterations and restarts. An empty plan file ends the compaction.
#include <gtest/gtest.h>

#include "base/timestamp.hpp"
#include "reminder_session.hpp"
#include "session_history/record.hpp"

namespace ow::e2e {
namespace {

using namespace reminders;

class compaction_reattach : public ReminderSession {
 protected:
  void SetUp() override {
    ReminderSession::SetUp();
    if (::testing::Test::IsSkipped()) return;
    spit(tree_.project() / ".ostrawind" / "permissions.yaml",
         "version: 2\nallow: [{tool: glob}, {tool: file_read}, {tool: pushd}, {tool: shell_exec}]\n");
    spit(project() / "AGENTS.md", "ROOT-RULES: keep it tidy\n");
    spit(project() / "src" / "AGENTS.md", "SRC-RULES: tests first\n");
    spit(project() / "src" / "lib.txt", "library\n");
    spit(project() / "src" / "more.txt", "more\n");
    spit(project() / "docs" / "guide.txt", "guide\n");
    spit(project() / "notes.txt", "FLAGGED-NOTES\n");
  }
  fs::path project() const { return tree_.project(); }
  std::string log() const { return read_or_empty(log_path()); }
  std::vector<core::Message> logged() const {
    std::vector<core::Message> out;
    for (const std::string& line : lines_of(log()))
      if (auto record = session_history::from_line(line)) out.push_back(std::move(record->message));
    return out;
  }
  void append_record(core::Message message) {
    std::string text = slurp(log_path());
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    auto last = session_history::from_line(lines.back());
    ASSERT_TRUE(last) << lines.back();
    session_history::HistoryRecordV1 record = *last;
    record.index = last->index + 1;
    record.committed_at = base::now_utc();
    record.public_payload = {session_history::PublicPayloadStateV1::NonPublic{std::string(session_history::kNotPublicReason)}};
    record.message = std::move(message);
    ASSERT_TRUE(session_history::append_line(text, record));
    spit(log_path(), text);
  }
  void append_delta(core::StateDelta delta) {
    append_record(core::Message{core::Message::StateUpdate{std::move(delta), base::now_utc()}});
  }
  void post_compact() {
    const fs::path body = tree_.dir_.path() / "compact.json";
    spit(body, "{}");
    const std::string status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/compact")
                                   .out;
    ASSERT_EQ(status, "202");
  }
  // The discovery reminders of the log that re-inject `path`.
  std::size_t discoveries_of(const fs::path& path) const {
    std::size_t n = 0;
    for (const core::Message& m : logged()) {
      const auto* r = std::get_if<core::Message::SystemReminder>(&m.value);
      if (!r || !r->reminder.reason.known()) continue;
      const auto* d = std::get_if<core::KnownSystemReminderReason::AgentsMdDiscoveryInjected>(&r->reminder.reason.known()->value);
      if (d && d->file.path == path) ++n;
    }
    return n;
  }
};

// The records from the last fencepost on, state updates by key and reminders by slug.
std::vector<std::string> kinds_from_fencepost(const std::vector<core::Message>& all) {
  std::size_t at = all.size();
  for (std::size_t i = all.size(); i > 0; --i)
    if (std::holds_alternative<core::Message::CompactionFencepost>(all[i - 1].value)) {
      at = i - 1;
      break;
    }
  std::vector<std::string> out;
  for (std::size_t i = at; i < all.size(); ++i) {
    const auto& v = all[i].value;
    if (std::holds_alternative<core::Message::CompactionFencepost>(v)) {
      out.push_back("fencepost");
    } else if (const auto* u = std::get_if<core::Message::StateUpdate>(&v)) {
      const auto* w = std::get_if<core::StateDelta::ScratchWrite>(&u->delta.v);
      out.push_back("state_update:" + (w ? w->key : std::string("other")));
    } else if (const auto* r = std::get_if<core::Message::SystemReminder>(&v)) {
      out.push_back(r->reminder.slug);
    } else {
      out.push_back("other");
    }
  }
  return out;
}

TEST_F(compaction_reattach, ACompactionCarriesThePlanFilesTodosDirectoryJobsAndAgentsMdAcross) {
  const fs::path plan = project() / "plans" / "plan.md";
  spit(plan, "1. parse\n2. test\n");
  start();
  // The first read in src/ shows its AGENTS.md; the second makes it a hit of the ledger.
  turn("read the library [calls=1] [call file_read {\"path\": \"src/lib.txt\"}]");
  turn("read more [calls=1] [call file_read {\"path\": \"src/more.txt\"}]");
  stop();
  append_delta(core::StateDelta{core::StateDelta::ActivePlanSet{plan.string()}});
  append_delta(core::StateDelta{core::StateDelta::FlagImportant{"notes.txt", core::FlagMode::included}});
  append_delta(core::StateDelta{core::StateDelta::FlagImportant{"missing.txt", core::FlagMode::referenced}});
  append_delta(core::StateDelta{core::StateDelta::TodoCreate{1, "write tests", "cover the carriers", {}}});

  resume();
  turn("move and wait [calls=2] [call pushd {\"path\": \"docs\"}] "
       "[call shell_exec {\"command\": \"sleep 120\", \"background\": true}]");
  const std::size_t events_before = lines_of(events()).size();
  post_compact();
  ASSERT_TRUE(wait_until([&] { return count_of(log(), "\"compaction_fencepost\"") == 1; }, 120))
      << tail_of(log()) << daemon_problems();
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "reminder post-compaction-running-jobs") == 1; }))
      << events() << daemon_problems();

  const std::vector<core::Message> all = logged();
  EXPECT_EQ(kinds_from_fencepost(all),
            (std::vector<std::string>{"fencepost", "state_update:builtin.agents_md.hits",
                                      "state_update:builtin.agents_md.post_boundary", "active-plan-update",
                                      "post-compaction-cwd", "post-compaction-running-jobs"}));
  const core::Message* fencepost = nullptr;
  for (const core::Message& m : all)
    if (std::holds_alternative<core::Message::CompactionFencepost>(m.value)) fencepost = &m;
  ASSERT_NE(fencepost, nullptr);
  const auto& reattachment = std::get<core::Message::CompactionFencepost>(fencepost->value).reattachment;
  ASSERT_EQ(reattachment.included_files.size(), 1u);
  EXPECT_EQ(reattachment.included_files[0].path, "notes.txt");
  EXPECT_EQ(reattachment.included_files[0].content, "FLAGGED-NOTES\n");
  EXPECT_EQ(reattachment.referenced_paths, (std::vector<fs::path>{"missing.txt"}));
  ASSERT_EQ(reattachment.todos.size(), 1u);
  EXPECT_EQ(reattachment.todos[0].title, "write tests");

  const std::string log_text = log();
  EXPECT_NE(log_text.find("pushd"), std::string::npos);
  EXPECT_NE(log_text.find("sleep 120"), std::string::npos);
  // Announced in order, each already in the log when its event arrived.
  std::vector<std::string> announced;
  const std::vector<std::string> event_lines = lines_of(events());
  for (std::size_t i = events_before; i < event_lines.size(); ++i)
    if (event_lines[i].starts_with("reminder post-compaction")) announced.push_back(event_lines[i]);
  EXPECT_EQ(announced, (std::vector<std::string>{"reminder post-compaction-cwd logged=1",
                                                  "reminder post-compaction-running-jobs logged=1"}));

  // The next iteration brings src/AGENTS.md back once; the root file is the current chain's.
  const fs::path src_rules = fs::canonical(project() / "src" / "AGENTS.md");
  const fs::path root_rules = fs::canonical(project() / "AGENTS.md");
  const std::size_t root_before = discoveries_of(root_rules);
  const std::size_t src_before = discoveries_of(src_rules);
  ASSERT_EQ(src_before, 1u) << "shown once by the first read in src/";
  turn("after the compaction [calls=0]");
  EXPECT_EQ(discoveries_of(src_rules), 2u) << tail_of(log());
  turn("once more [calls=0]");
  EXPECT_EQ(discoveries_of(src_rules), 2u);
  restart();
  turn("after a restart [calls=0]");
  EXPECT_EQ(discoveries_of(src_rules), 2u);
  EXPECT_EQ(discoveries_of(root_rules), root_before) << "a body of the current chain is not re-injected";
}

TEST_F(compaction_reattach, AnEmptyPlanFileEndsTheCompactionAndLeavesTheLog) {
  const fs::path plan = project() / "plans" / "plan.md";
  spit(plan, "  \n");
  start();
  turn("hello [calls=0]");
  stop();
  append_delta(core::StateDelta{core::StateDelta::ActivePlanSet{plan.string()}});
  resume();
  const std::string before = log();
  post_compact();
  ASSERT_TRUE(wait_until([&] { return count_of(events(), "compaction_failed ") == 1; })) << events();
  EXPECT_NE(events().find("active plan file " + plan.string() + " is empty; compaction cannot carry the plan"),
            std::string::npos)
      << events();
  EXPECT_EQ(log(), before);
}

}  // namespace
}  // namespace ow::e2e
