// The reminders that restate durable state and outside changes, through the real daemon that
// `ostrawind new --no-attach` starts over a real git repository, its model the recording Chat
// Completions server: the repository status once at session start, a file the model read and
// then changed from outside named before the next turn (twenty at most), a commit made outside
// reported once, the pre-turn reminders latched off in a directory of another kind, and after a
// SIGTERM and a resume the resumed-session, goal and different-directory reminders and the
// active plan carried again once a compaction hid its earlier carrier.
#include <gtest/gtest.h>

#include "base/timestamp.hpp"
#include "reminder_session.hpp"
#include "session_history/record.hpp"

namespace ow::e2e {
namespace {

using namespace reminders;

constexpr std::string_view kTouchedSlug = "recently-touched-files-changed";
constexpr std::string_view kMetadataSlug = "repository-metadata-changed";
constexpr std::string_view kStatusHead = "Reminder: repository-status (";
constexpr std::string_view kResumedHead = "This session has been resumed from saved history.";
constexpr std::string_view kGoalHead = "This is the complete authoritative current goal state";
constexpr std::string_view kElsewhereHead = "This session was resumed from a different directory";

bool have_git() { return run_shell("git --version >/dev/null 2>&1 && echo yes").out == "yes\n"; }

// Every system reminder text the request carries, unescaped enough for the names tested here.
void collect_reminders(const boost::json::value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    const std::string_view text = v.get_string();
    static constexpr std::string_view kOpen = "<system-reminder>";
    static constexpr std::string_view kClose = "</system-reminder>";
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
      const std::size_t begin = at + kOpen.size();
      const std::size_t end = text.find(kClose, begin);
      out.emplace_back(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    }
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) collect_reminders(e, out);
  } else if (v.is_object()) {
    for (const auto& [key, e] : v.get_object()) collect_reminders(e, out);
  }
}

// The bodies of the catalogue reminders of `slug` in the request, in order.
std::vector<std::string> bodies_of(const Request& r, std::string_view slug) {
  std::vector<std::string> all;
  collect_reminders(r.body, all);
  std::vector<std::string> out;
  const std::string head = "Reminder: " + std::string(slug) + " (";
  for (std::string& body : all)
    if (body.starts_with(head)) out.push_back(std::move(body));
  return out;
}

// The "- " lines of a reminder body.
std::vector<std::string> listed(const std::string& body) {
  std::vector<std::string> out;
  for (const std::string& line : all_lines_of(body))
    if (line.starts_with("- ")) out.push_back(line);
  return out;
}

// `[call file_read {"path": ...}]` for each name.
std::string reads(const std::vector<std::string>& names) {
  std::string out = "[calls=" + std::to_string(names.size()) + "]";
  for (const std::string& name : names) out += " [call file_read {\"path\": \"" + name + "\"}]";
  return out;
}

class reminder_carriers : public ReminderSession {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_git(), "git");
    ReminderSession::SetUp();
    spit(tree_.project() / ".ostrawind" / "permissions.yaml",
         "version: 2\nallow: [{tool: glob}, {tool: file_read}, {tool: pushd}]\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m one");
  }
  fs::path project() const { return tree_.project(); }
  void git(const std::string& args) {
    const CommandResult ran = run_shell("cd " + quoted(project()) +
                                        " && git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " +
                                        args + " >/dev/null 2>&1; echo $?");
    ASSERT_EQ(ran.out, "0\n") << "git " << args;
  }
  void append(const fs::path& relative, std::string_view text) {
    std::ofstream(project() / relative, std::ios::binary | std::ios::app) << text;
  }
  std::string log() const { return read_or_empty(log_path()); }
  // The records of the log whose message is a reminder of `slug`. Parsed: a compaction's
  // records quote the reminders they summarise.
  std::size_t logged_reminders(std::string_view slug) const {
    std::size_t n = 0;
    for (const std::string& line : lines_of(log())) {
      auto record = session_history::from_line(line);
      if (!record) continue;
      const auto* reminder = std::get_if<core::Message::SystemReminder>(&record->message.value);
      if (reminder && reminder->reminder.slug == slug) ++n;
    }
    return n;
  }
  // The one request of a turn that made no call.
  Request only_request_of(std::string_view plan) const {
    std::vector<Request> found = requests_of(plan);
    EXPECT_EQ(found.size(), 1u) << plan;
    return found.empty() ? Request{} : std::move(found.front());
  }
  // Appends `message` to the stopped session's log as its next record, as an earlier daemon
  // would have written it.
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
  void compact() {
    const fs::path body = tree_.dir_.path() / "compact.json";
    spit(body, R"({"guidance":"keep the plan"})");
    const std::string status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/compact")
                                   .out;
    ASSERT_EQ(status, "202");
    ASSERT_TRUE(wait_until([&] { return count_of(log(), "\"compaction_fencepost\"") == 1; }, 120))
        << tail_of(log()) << daemon_problems();
  }
};

TEST_F(reminder_carriers, RepositoryStatusOnceTouchedFileAndMetadataOnTheTurnAfterTheChange) {
  start();
  turn("first look " + reads({"a.txt"}));
  const std::vector<Request> first = requests_of("first look");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].count(kStatusHead), 1u);
  EXPECT_EQ(first[0].count("Repository status captured at session start."), 1u);

  turn("second look [calls=0]");
  const Request second = only_request_of("second look");
  EXPECT_EQ(second.count(kStatusHead), 1u) << "only the first prompt's";
  EXPECT_EQ(logged_reminders("repository-status"), 1u);
  EXPECT_TRUE(bodies_of(second, kTouchedSlug).empty());
  EXPECT_TRUE(bodies_of(second, kMetadataSlug).empty()) << "the first observation is silent";

  append("a.txt", "changed outside\n");
  turn("third look [calls=0]");
  const std::vector<std::string> touched = bodies_of(only_request_of("third look"), kTouchedSlug);
  ASSERT_EQ(touched.size(), 1u);
  EXPECT_EQ(listed(touched[0]), std::vector<std::string>{"- a.txt"});

  git("commit -q -am two");
  turn("fourth look [calls=0]");
  const Request fourth = only_request_of("fourth look");
  EXPECT_EQ(bodies_of(fourth, kMetadataSlug).size(), 1u);
  EXPECT_EQ(bodies_of(fourth, kTouchedSlug).size(), 1u) << "only the earlier one: the commit left a.txt alone";

  turn("fifth look [calls=0]");
  EXPECT_EQ(bodies_of(only_request_of("fifth look"), kMetadataSlug).size(), 1u) << "only the earlier one";
  EXPECT_EQ(logged_reminders(kMetadataSlug), 1u);
  EXPECT_EQ(logged_reminders(kTouchedSlug), 1u);
}

TEST_F(reminder_carriers, TwentyOfTwentyThreeChangedFilesAreListedAndEachHasItsDelta) {
  std::vector<std::string> names;
  for (int i = 0; i < 23; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    names.emplace_back(name);
    spit(project() / name, "x\n");
  }
  start();
  turn("read them all " + reads(names));
  ASSERT_EQ(requests_of("read them all").size(), 24u);
  const std::size_t deltas_before = count_of(log(), "\"file_touched\"");

  for (const std::string& name : names) append(name, "changed outside\n");
  turn("after the edits [calls=0]");
  const std::vector<std::string> touched = bodies_of(only_request_of("after the edits"), kTouchedSlug);
  ASSERT_EQ(touched.size(), 1u);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 20; ++i) expected.push_back("- " + names[i]);
  expected.emplace_back("- ... 3 more changed files omitted");
  EXPECT_EQ(listed(touched[0]), expected);
  EXPECT_EQ(count_of(log(), "\"file_touched\"") - deltas_before, 23u);

  turn("nothing new [calls=0]");
  EXPECT_EQ(bodies_of(only_request_of("nothing new"), kTouchedSlug).size(), 1u) << "the new observations were stored";
}

TEST_F(reminder_carriers, ADirectoryOfAnotherKindLatchesThePreTurnRemindersOff) {
  fs::create_directories(project() / "vendor" / ".jj");
  spit(project() / "vendor" / "x.rs", "x\n");
  start();
  turn("into vendor [calls=2] [call file_read {\"path\": \"vendor/x.rs\"}] [call pushd {\"path\": \"vendor\"}]");
  ASSERT_EQ(requests_of("into vendor").size(), 3u);
  EXPECT_EQ(count_of(log(), "builtin.repo_hooks.disabled"), 1u) << tail_of(log());

  append("vendor/x.rs", "changed outside\n");
  append("a.txt", "more\n");
  git("commit -q -am two");
  turn("after the move [calls=0]");
  const Request after = only_request_of("after the move");
  EXPECT_TRUE(bodies_of(after, kTouchedSlug).empty());
  EXPECT_TRUE(bodies_of(after, kMetadataSlug).empty());
  EXPECT_EQ(count_of(log(), "builtin.repo_hooks.disabled"), 1u) << "written once";
}

TEST_F(reminder_carriers, AResumeSaysSoRestatesTheGoalAndNamesAnOutsideDirectory) {
  start();
  turn("before the stop [calls=0]");
  stop();
  core::CurrentGoal goal;
  goal.id = core::GoalId("g-1");
  goal.lifecycle = core::GoalLifecycleKnown::paused;
  goal.summary = "ship the parser";
  goal.file.path = (project() / ".ostrawind" / "goals" / "g-1.md").string();
  goal.file.display_path = ".ostrawind/goals/g-1.md";
  append_record(core::Message{core::Message::StateUpdate{
      core::StateDelta{core::StateDelta::GoalMetadataChanged{core::GoalTransitionKnown::created, goal}}, base::now_utc()}});

  resume();
  turn("after the resume [calls=0]");
  const Request resumed = only_request_of("after the resume");
  EXPECT_EQ(resumed.count(kResumedHead), 1u);
  EXPECT_EQ(resumed.count(kGoalHead), 1u);
  EXPECT_EQ(resumed.count("Summary: ship the parser\nLifecycle: paused\nFile: " + goal.file.path), 1u);
  EXPECT_EQ(resumed.count(kElsewhereHead), 0u) << "resumed from the project itself";
  turn("once more [calls=0]");
  EXPECT_EQ(only_request_of("once more").count(kGoalHead), 1u) << "present: no second carrier";

  const fs::path sibling = tree_.dir_.path() / "sibling";
  fs::create_directories(sibling);
  stop();
  resume(sibling);
  turn("from the sibling [calls=0]");
  const Request elsewhere = only_request_of("from the sibling");
  EXPECT_EQ(elsewhere.count(kElsewhereHead), 1u);
  EXPECT_EQ(elsewhere.count("Directory the session was resumed from: " + sibling.string() + "\n"), 1u);
  EXPECT_EQ(elsewhere.count(kResumedHead), 2u) << "one per resume";
}

TEST_F(reminder_carriers, TheActivePlanIsCarriedAgainWhenACompactionHidItsCarrier) {
  const fs::path plan = project() / "plans" / "plan.md";
  spit(plan, "1. parse\n2. test\n");
  start();
  turn("before the plan [calls=0]");
  stop();
  append_record(core::Message{
      core::Message::StateUpdate{core::StateDelta{core::StateDelta::ActivePlanSet{plan.string()}}, base::now_utc()}});

  resume();
  turn("planned [calls=0]");
  // As the request carries it: the reminder's text escaped.
  const std::string carried = "&lt;active-plan&gt;\n1. parse\n2. test\n\n&lt;/active-plan&gt;";
  EXPECT_EQ(only_request_of("planned").count(carried), 1u);
  EXPECT_EQ(logged_reminders("active-plan-update"), 1u);

  compact();
  restart();
  turn("after the compaction [calls=0]");
  EXPECT_EQ(only_request_of("after the compaction").count(carried), 1u);
  EXPECT_EQ(logged_reminders("active-plan-update"), 2u);

  restart();
  turn("after a plain restart [calls=0]");
  EXPECT_EQ(only_request_of("after a plain restart").count(carried), 1u) << "still visible: not carried again";
  EXPECT_EQ(logged_reminders("active-plan-update"), 2u);
}

}  // namespace
}  // namespace ow::e2e
