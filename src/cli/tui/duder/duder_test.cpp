#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "cli/tui/duder/reporter.hpp"
#include "cli/tui/duder/sequence_store.hpp"
#include "cli/tui/state/app_state.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui::duder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "duder-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SequenceStore, ReservesAboveEveryNumberHandedOutAndTheMinimum) {
  struct Row {
    const char* name;
    std::optional<std::string> hwm, floor;
    std::uint64_t minimum;
    std::expected<std::uint64_t, std::string> want;
  };
  const std::vector<Row> rows = {
      {"fresh root", {}, {}, 0, 1},
      {"fresh root, minimum", {}, {}, 5000, 5000},
      {"above the mark", R"({"schema_version":1,"hwm":100})", {}, 50, 101},
      {"the minimum wins", R"({"schema_version":1,"hwm":100})", {}, 500, 500},
      {"the pane floor without a mark", {}, R"({"schema_version":1,"floor":700})", 0, 701},
      {"unknown fields are ignored", R"({"schema_version":1,"hwm":7,"x":true})", {}, 0, 8},
      {"another schema", R"({"schema_version":2,"hwm":100})", {}, 0,
       std::unexpected("duder sequence state is malformed")},
      {"not JSON", "garbage", {}, 0, std::unexpected("duder sequence state is malformed")},
      {"a field missing", R"({"schema_version":1})", {}, 0, std::unexpected("duder sequence state is malformed")},
      {"a malformed floor", {}, R"({"floor":1})", 0, std::unexpected("duder sequence state is malformed")},
      {"exhausted", R"({"schema_version":1,"hwm":18446744073709551615})", {}, 0,
       std::unexpected("duder sequence counter is exhausted")},
  };
  for (const Row& row : rows) {
    TempDir root;
    FileSequenceStore store(root.path, "p/1 x");
    if (row.hwm) write(store.directory() / "hwm.json", *row.hwm);
    if (row.floor) write(store.pane_file(), *row.floor);
    EXPECT_EQ(store.reserve(row.minimum), row.want) << row.name;
    if (!row.want) continue;
    EXPECT_EQ(read(store.directory() / "hwm.json"), R"({"schema_version":1,"hwm":)" + std::to_string(*row.want) + "}")
        << row.name;
    EXPECT_EQ(read(store.pane_file()), R"({"schema_version":1,"floor":)" + std::to_string(*row.want) + "}") << row.name;
    EXPECT_TRUE(fs::exists(store.directory() / "reservation.lock")) << row.name;
    EXPECT_EQ(fs::status(store.directory()).permissions() & fs::perms::all, fs::perms::owner_all) << row.name;
    EXPECT_EQ(fs::status(store.pane_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << row.name;
  }
}

TEST(SequenceStore, NumbersOfOnePaneGrowAndOtherPanesNeverFallBehind) {
  TempDir root;
  FileSequenceStore a(root.path, "a"), b(root.path, "b");
  EXPECT_EQ(a.reserve(0), 1u);
  EXPECT_EQ(a.reserve(0), 2u);
  EXPECT_EQ(b.reserve(0), 3u);
  fs::remove(a.directory() / "hwm.json");
  EXPECT_EQ(a.reserve(0), 3u);  // its own floor was 2
  EXPECT_EQ(b.reserve(0), 4u);
}

TEST(SequenceStore, PaneIdsAreEncodedForTheFileName) {
  EXPECT_EQ(encode_pane_id("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(encode_pane_id(""), "%00");
  EXPECT_EQ(encode_pane_id("Az09-._"), "Az09-._");
  EXPECT_EQ(encode_pane_id("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(FileSequenceStore("/r", "").pane_file(), fs::path("/r/duder-seq/panes/%00.json"));
}

TEST(SequenceStore, AFailedPaneWriteLeavesTheMarkAdvanced) {
  TempDir root;
  // The pane file's name fits, its temporary sibling's does not.
  FileSequenceStore store(root.path, std::string(240, 'a'));
  const auto r = store.reserve(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("could not persist duder sequence state: ", 0), 0u) << r.error();
  EXPECT_EQ(read(store.directory() / "hwm.json"), R"({"schema_version":1,"hwm":1})");
}

TEST(SequenceStore, ALockHeldElsewhereTimesOut) {
  TempDir root;
  FileSequenceStore store(root.path, "p");
  ASSERT_TRUE(store.reserve(0));
  const int fd = ::open((store.directory() / "reservation.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::thread release([fd] {
    std::this_thread::sleep_for(1500ms);
    ::close(fd);
  });
  const std::expected<std::uint64_t, std::string> timed_out = std::unexpected("duder sequence reservation lock timed out");
  EXPECT_EQ(store.reserve(0), timed_out);
  release.join();
  EXPECT_EQ(store.reserve(0), 2u);
}

TEST(SequenceStore, TwoProcessesReservingAtOnceGetDifferentNumbers) {
  TempDir root;
  const fs::path out = root.path / "numbers";
  std::vector<pid_t> children;
  for (const char* pane : {"left", "right"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileSequenceStore store(root.path, pane);
      std::string numbers;
      for (int i = 0; i < 100; ++i) {
        auto n = store.reserve(0);
        if (!n) ::_exit(2);
        numbers += std::to_string(*n) + "\n";
      }
      std::ofstream(out.string() + "-" + pane) << numbers;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::uint64_t> seen;
  for (const char* pane : {"left", "right"}) {
    std::istringstream in(read(out.string() + "-" + pane));
    std::uint64_t last = 0;
    for (std::uint64_t n; in >> n;) {
      EXPECT_GT(n, last);
      last = n;
      EXPECT_TRUE(seen.insert(n).second) << n;
    }
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DuderCommands, LinesAreExactlyDudersOwn) {
  const DuderEnv env{"/bin/duder", "p/1 x"};
  struct Row {
    ReporterCommand command;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {AgentReport{"s-1", {AgentState::Kind::idle, {}}, 42},
       {"pane", "report-agent", "p/1 x", "--source", "ostrawind", "--agent", "ostrawind", "--state", "idle", "--seq", "42",
        "--agent-session-id", "s-1", "--", "ostrawind", "continue", "s-1"}},
      {AgentReport{"s-1", {AgentState::Kind::blocked, "plan review"}, 7},
       {"pane", "report-agent", "p/1 x", "--source", "ostrawind", "--agent", "ostrawind", "--state", "blocked",
        "--message", "plan review", "--seq", "7", "--agent-session-id", "s-1", "--", "ostrawind", "continue", "s-1"}},
      {MetadataReport{"", "code"},
       {"pane", "report-metadata", "p/1 x", "--source", "ostrawind:display", "--agent", "ostrawind", "--token", "model=",
        "--token", "facet=code"}},
      {Release{18446744073709551615u},
       {"pane", "release-agent", "p/1 x", "--source", "ostrawind", "--agent", "ostrawind", "--seq",
        "18446744073709551615"}},
  };
  for (const Row& row : rows) EXPECT_EQ(build_command_spec(env, row.command), row.args);
}

TEST(DuderObservation, FollowsWhatTheUserIsAskedAndWhatRuns) {
  using K = AgentState::Kind;
  using T = core::InterrogativeType;
  struct Row {
    const char* name;
    std::function<void(AppState&)> setup;
    AgentState want;
  };
  const auto asking = [](T type) {
    return [type](AppState& s) {
      s.pending_interrogative.emplace();
      s.pending_interrogative->type = type;
      s.prompt_busy = true;
    };
  };
  const std::vector<Row> rows = {
      {"idle", [](AppState&) {}, {K::idle, {}}},
      {"prompt busy", [](AppState& s) { s.prompt_busy = true; }, {K::working, {}}},
      {"local shell", [](AppState& s) { s.local_shell_pending_alt = true; }, {K::working, {}}},
      {"permission", asking(T::permission), {K::blocked, "permission request"}},
      {"capability", asking(T::capability), {K::blocked, "permission request"}},
      {"confirmation", asking(T::confirmation), {K::blocked, "waiting for answer"}},
      {"clarification", asking(T::clarification), {K::blocked, "waiting for answer"}},
      {"plan", asking(T::plan_handoff), {K::blocked, "plan review"}},
      {"goal", asking(T::goal_proposal), {K::blocked, "goal approval"}},
  };
  for (const Row& row : rows) {
    AppState state;
    state.active_model = "tiny";
    state.active_facet = "code";
    row.setup(state);
    const Observation o = observe_state(state);
    EXPECT_EQ(o.state, row.want) << row.name;
    EXPECT_EQ(o.model, "tiny");
    EXPECT_EQ(o.facet, "code");
  }
  AppState none;
  EXPECT_EQ(observe_state(none).model, "");
  EXPECT_EQ(observe_state(none).facet, "");
}

// A duder of /bin/sh that logs each command line; the files "fail" and "hang" beside the log
// make it exit 1 or sleep 10 s.
struct Standin {
  TempDir dir;
  fs::path script = dir.path / "duder";
  fs::path log = dir.path / "log";
  Standin() {
    write(script, "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/log\"\n[ -e \"$d/fail\" ] && exit 1\n"
                  "[ -e \"$d/hang\" ] && exec sleep 10\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read(log));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits until the log has `n` lines (or 10 s passed); the lines then.
  std::vector<std::string> wait_lines(std::size_t n) const {
    for (int i = 0; i < 500 && lines().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return lines();
  }
};

rt::Task<DuderReporterHandle> start_on_runtime(DuderEnv env, ReporterOptions options) {
  co_return DuderReporterHandle::start(std::move(env), std::move(options));
}

Observation seen(AgentState state, std::string model = "m", std::string facet = "f") {
  return Observation{std::move(state), "s-1", std::move(model), std::move(facet)};
}

TEST(DuderReporter, ReportsOnlyWhatChangedAndRetriesWhatFailed) {
  using K = AgentState::Kind;
  Standin duder;
  TempDir root;
  rt::Runtime runtime;
  ReporterOptions options;
  options.store = std::make_shared<FileSequenceStore>(root.path, "p");
  const DuderReporterHandle reporter = runtime.block_on(start_on_runtime({duder.script.string(), "p"}, options));
  const auto kind = [](const std::string& line) { return line.substr(0, line.find(' ', 5)); };

  reporter.observe(seen({K::idle, {}}));
  auto lines = duder.wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(kind(lines[0]), "pane report-agent");
  EXPECT_EQ(lines[1], "pane report-metadata p --source ostrawind:display --agent ostrawind --token model=m --token facet=f");
  for (int i = 0; i < 20; ++i) reporter.observe(seen({K::idle, {}}));
  reporter.observe(seen({K::idle, {}}, "m2"));  // the model alone: metadata only
  lines = duder.wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(kind(lines[2]), "pane report-metadata");
  reporter.observe(seen({K::blocked, "plan review"}, "m2"));  // the state alone: an agent report only
  reporter.observe(seen({K::blocked, "plan review"}, "m2"));
  lines = duder.wait_lines(4);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(duder.lines().size(), 4u);
  EXPECT_NE(lines[3].find("--state blocked --message plan review --seq"), std::string::npos) << lines[3];
  reporter.observe(seen({K::blocked, "goal approval"}, "m2"));  // a new label is a new report
  lines = duder.wait_lines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("--message goal approval"), std::string::npos) << lines[4];

  write(duder.dir.path / "fail", "");
  reporter.observe(seen({K::working, {}}, "m2"));
  lines = duder.wait_lines(6);
  fs::remove(duder.dir.path / "fail");
  // The unchanged state observed again sends the failed report again (once the worker has seen
  // the failure; until then the observation is a duplicate and changes nothing).
  for (int i = 0; i < 100 && duder.lines().size() < 7; ++i) {
    reporter.observe(seen({K::working, {}}, "m2"));
    std::this_thread::sleep_for(50ms);
  }
  lines = duder.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[5].find("--state working"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find("--state working"), std::string::npos) << lines[6];

  runtime.block_on(reporter.shutdown());
  EXPECT_FALSE(reporter.active());
  reporter.observe(seen({K::idle, {}}, "m3"));
  lines = duder.lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[7].rfind("pane release-agent p --source ostrawind --agent ostrawind --seq ", 0), 0u) << lines[7];
  // Every number is above the one before.
  std::uint64_t last = 0;
  for (const std::string& l : lines) {
    const std::size_t at = l.find("--seq ");
    if (at == std::string::npos) continue;
    const std::uint64_t n = std::stoull(l.substr(at + 6));
    EXPECT_GT(n, last) << l;
    last = n;
  }
}

rt::Task<void> observe_then_shut_down(DuderReporterHandle reporter) {
  reporter.observe(seen({AgentState::Kind::idle, {}}));
  co_await reporter.shutdown();
}

bool finishes(const rt::JoinHandle<void>& handle, std::chrono::milliseconds within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (handle.is_finished()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return handle.is_finished();
}

// The bounds on a manual clock. The release after an immediate shutdown meets a duder that
// hangs: it is killed at the command limit, 2 s, inside the shutdown bound; with a limit past
// the bound the worker is given up at 4 s.
TEST(DuderReporter, BoundsEndAHungDuderAndAStuckWorker) {
  struct Row {
    const char* name;
    rt::Duration command_limit;
    bool done_at_two_seconds;
  };
  for (const Row& row : {Row{"command limit", 2s, true}, Row{"shutdown bound", 60s, false}}) {
    Standin duder;
    write(duder.dir.path / "hang", "");
    TempDir root;
    auto clock = std::make_shared<rt::ManualClock>();
    rt::RuntimeOptions runtime_options;
    runtime_options.clock = clock;
    rt::Runtime runtime(runtime_options);
    ReporterOptions options;
    options.clock = clock.get();
    options.store = std::make_shared<FileSequenceStore>(root.path, "p");
    options.command_limit = row.command_limit;
    const DuderReporterHandle reporter = runtime.block_on(start_on_runtime({duder.script.string(), "p"}, options));
    const rt::JoinHandle<void> shutdown = runtime.spawn(observe_then_shut_down(reporter));
    const auto lines = duder.wait_lines(1);  // the release is running and hangs
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0].rfind("pane release-agent p ", 0), 0u) << row.name << ": " << lines[0];
    clock->advance(2s);
    if (row.done_at_two_seconds) {
      EXPECT_TRUE(finishes(shutdown, 10s)) << row.name;
      continue;
    }
    EXPECT_FALSE(finishes(shutdown, 300ms)) << row.name;
    clock->advance(2s);
    EXPECT_TRUE(finishes(shutdown, 10s)) << row.name;
  }
}

}  // namespace
}  // namespace ow::cli::tui::duder
