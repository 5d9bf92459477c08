#include "copilot/runtime.hpp"

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_temp_dir.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace ow::copilot {
namespace {

namespace fs = std::filesystem;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::HasSubstr;

template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

std::string hex_sha256(std::string_view bytes) {
  auto digest = base::sha256(bytes);
  return base::hex_encode(std::span<const std::uint8_t>(digest));
}

void write_file(const fs::path& path, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int sh(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
const std::string kCli = "#!/bin/sh\nexit 0\n";

// A gzip tar at `out` holding each (name, bytes) entry in order, written by python3's tarfile.
void make_archive(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  base::TempDir staging;
  std::string script = "import tarfile,sys\nt=tarfile.open(sys.argv[1],'w:gz')\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    write_file(staging / std::to_string(i), entries[i].second);
    script += "t.add('" + (staging / std::to_string(i)).string() + "', arcname='" + entries[i].first + "')\n";
  }
  script += "t.close()\n";
  write_file(staging / "make.py", script);
  ASSERT_EQ(sh("python3 " + (staging / "make.py").string() + " " + out.string()), 0);
}

// Installs `cli` into the pin's directory with a manifest naming `digest` (its own when empty).
void seed_pin(const fs::path& dir, std::string_view cli, std::string digest = {}) {
  write_file(dir / "copilot", cli, kExec);
  if (digest.empty()) digest = hex_sha256(cli);
  write_file(dir / ".verified.json", R"({"files":{"copilot":")" + digest + R"("}})");
}

Pin test_pin(std::string id, std::string sha = "0000", std::string target = "linux-x64") {
  return Pin{std::move(id), std::move(target), "copilot-linux-x64.tar.gz", std::move(sha), "copilot"};
}

ProbeFn answering(ProbeOutcome outcome, std::shared_ptr<std::atomic<int>> calls = nullptr) {
  return [outcome, calls](const fs::path&) {
    if (calls) ++*calls;
    return outcome;
  };
}

ProbeFn always_success() { return answering({ProbeOutcome::Kind::success}); }

// An HTTP server answering every request with `status` and `body`.
std::unique_ptr<FakeServer> serving(int status, std::string body) {
  return std::make_unique<FakeServer>([status, body](const Recorded&) {
    std::string reason = status == 200 ? "OK" : "Not Found";
    return Script{{{httpc::testing::head(status, reason, {"Content-Length: " + std::to_string(body.size())}) + body}}};
  });
}

std::string base_of(const FakeServer& server) {
  std::string url = server.url("/rel");
  return url;
}

TEST(CopilotErrors, DisplayTextsAndIds) {
  struct Row {
    RuntimeError error;
    std::string display;
    std::string code;
  };
  std::vector<Row> rows = {
      {{RuntimeError::Download{"https://h/a", "HTTP 404 Not Found"}},
       "failed to download Copilot runtime artifact from https://h/a: HTTP 404 Not Found", "copilot_runtime_download_failed"},
      {{RuntimeError::ChecksumMismatch{"a.tar.gz", "aa", "bb"}}, "Copilot runtime checksum mismatch for a.tar.gz: expected aa, got bb",
       "copilot_runtime_checksum_mismatch"},
      {{RuntimeError::Extract{"a.tar.gz", "archive entry `copilot` is missing"}},
       "failed to extract Copilot runtime archive a.tar.gz: archive entry `copilot` is missing", "copilot_runtime_extract_failed"},
      {io_error("/x/.lock", 13), "Copilot runtime cache I/O error at /x/.lock: Permission denied (os error 13)",
       "copilot_runtime_io_error"},
      {{RuntimeError::HostUnsupported{}}, "no supported Copilot CLI build runs on this host: []", "copilot_runtime_host_unsupported"},
      {{RuntimeError::HostUnsupported{{{"p1", "said \"no\"\\\n"}, {"p2", "terminated by signal"}}}},
       R"(no supported Copilot CLI build runs on this host: [("p1", "said \"no\"\\\n"), ("p2", "terminated by signal")])",
       "copilot_runtime_host_unsupported"},
      {{RuntimeError::ProbeTimedOut{"p1"}}, "Copilot CLI version probe for p1 timed out", "copilot_runtime_probe_timed_out"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.code(), row.code);
    CopilotError converted = CopilotError::from_runtime(row.error);
    const auto& runtime = std::get<CopilotError::Runtime>(converted.kind);
    EXPECT_EQ(runtime.code, row.code);
    EXPECT_EQ(runtime.message, row.display);
    EXPECT_EQ(converted.display(), "Copilot runtime acquisition failed (" + row.code + "): " + row.display);
  }
  EXPECT_EQ(CopilotError{CopilotError::TransportClosed{}}.display(), "Copilot client transport closed during session setup");
  EXPECT_EQ(CopilotError::client_start("spawn failed: not found (os error 2)").display(),
            "failed to start Copilot SDK client: spawn failed: not found (os error 2)");
  EXPECT_EQ(CopilotError::sdk("boom").debug(), R"(Sdk("boom"))");
}

TEST(CopilotRuntime, VerifyCachedRefusesWhatIsNotAnIntactInstall) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string expected;  // empty: verified
  };
  std::vector<Row> rows = {
      {"intact", [](const fs::path&) {}, ""},
      {"uppercase digest",
       [](const fs::path& d) {
         std::string digest = hex_sha256(kCli);
         for (char& c : digest) c = static_cast<char>(std::toupper(c));
         write_file(d / ".verified.json", R"({"files":{"copilot":")" + digest + R"("}})");
       },
       "copilot digest is not lowercase SHA-256 hex"},
      {"no copilot key", [](const fs::path& d) { write_file(d / ".verified.json", R"({"files":{}})"); },
       "manifest has no copilot digest"},
      {"no files", [](const fs::path& d) { write_file(d / ".verified.json", R"({"other":1})"); }, "missing field `files`"},
      {"symlinked copilot",
       [](const fs::path& d) {
         fs::rename(d / "copilot", d / "real");
         fs::create_symlink(d / "real", d / "copilot");
       },
       "cached copilot is not a regular file"},
      {"modified executable", [](const fs::path& d) { write_file(d / "copilot", "#!/bin/sh\nexit 3\n", kExec); },
       "Copilot runtime checksum mismatch for copilot: expected " + hex_sha256(kCli)},
      {"no manifest", [](const fs::path& d) { fs::remove(d / ".verified.json"); }, "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir dir;
    seed_pin(dir.path(), kCli);
    row.damage(dir.path());
    auto verified = verify_cached(dir.path());
    if (row.expected.empty()) {
      EXPECT_TRUE(verified.has_value()) << verified.error().display();
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_THAT(verified.error().display(), HasSubstr(row.expected));
    }
  }
}

TEST(CopilotRuntime, ExtractEntryTakesOnlyTheFirstTopLevelRegularCopilot) {
  base::TempDir dir;
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string bytes;  // empty: the missing-entry error
  };
  std::vector<Row> rows = {
      {"plain", {{"README", "r"}, {"copilot", "one"}}, "one"},
      {"first of two", {{"copilot", "first"}, {"copilot", "second"}}, "first"},
      {"under a directory", {{"pkg/copilot", "nested"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path archive = dir / "a.tar.gz";
    make_archive(archive, row.entries);
    auto bytes = extract_entry(archive, "copilot");
    if (row.bytes.empty()) {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error().display(), "failed to extract Copilot runtime archive a.tar.gz: archive entry `copilot` is missing");
    } else {
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      EXPECT_EQ(*bytes, row.bytes);
    }
  }
  write_file(dir / "junk.tar.gz", "not an archive");
  auto junk = extract_entry(dir / "junk.tar.gz", "copilot");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().code(), "copilot_runtime_extract_failed");
}

TEST(CopilotRuntime, ResolvesAVerifiedPinOnceAndKeepsItLocked) {
  base::TempDir root;
  auto server = serving(404, "");
  auto calls = std::make_shared<std::atomic<int>>(0);
  Pin pin = test_pin("p1");
  fs::path dir = pins_dir(root.path()) / "p1";
  seed_pin(dir, kCli);
  {
    RuntimeManager manager(root.path(), {pin}, base_of(*server), answering({ProbeOutcome::Kind::success}, calls));
    auto first = run(manager.resolve());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->pin_dir, dir);
    EXPECT_EQ(first->executable, dir / "copilot");
    auto second = run(manager.resolve());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->executable, first->executable);
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(pin_lock_handles(dir), 1u);
    // Another process cannot take the pin exclusively while the manager lives.
    EXPECT_NE(sh("flock -n -x " + (dir / ".lock").string() + " true"), 0);
  }
  EXPECT_EQ(pin_lock_handles(dir), 0u);
  EXPECT_EQ(sh("flock -n -x " + (dir / ".lock").string() + " true"), 0);
  EXPECT_TRUE(server->requests().empty());
}

TEST(CopilotRuntime, FailedProbesAreReportedWithoutDownloading) {
  using K = ProbeOutcome::Kind;
  struct Row {
    std::string name;
    std::vector<ProbeOutcome> outcomes;  // one per seeded pin, in order
    std::string display;
  };
  std::vector<Row> rows = {
      {"exit 1", {{K::exited, 1}}, R"(no supported Copilot CLI build runs on this host: [("p0", "exited with status 1")])"},
      {"signal and spawn failure",
       {{K::signaled}, {K::spawn_failed, 0, 13}},
       R"x(no supported Copilot CLI build runs on this host: [("p0", "terminated by signal"), ("p1", "could not start: permission denied (os error 13)")])x"},
      {"time-out wins", {{K::exited, 2}, {K::timed_out}, {K::exited, 1}}, "Copilot CLI version probe for p1 timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir root;
    auto server = serving(404, "");
    std::vector<Pin> pins;
    std::map<fs::path, ProbeOutcome> by_exe;
    for (std::size_t i = 0; i < row.outcomes.size(); ++i) {
      pins.push_back(test_pin("p" + std::to_string(i)));
      seed_pin(pins_dir(root.path()) / pins.back().id, kCli);
      by_exe[pins_dir(root.path()) / pins.back().id / "copilot"] = row.outcomes[i];
    }
    RuntimeManager manager(root.path(), pins, base_of(*server), [by_exe](const fs::path& exe) { return by_exe.at(exe); });
    auto resolved = run(manager.resolve());
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(), row.display);
    EXPECT_TRUE(server->requests().empty());
  }
  base::TempDir root;
  RuntimeManager empty(root.path(), {}, "http://127.0.0.1:9", always_success());
  auto resolved = run(empty.resolve());
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(), "no supported Copilot CLI build runs on this host: []");
}

TEST(CopilotRuntime, InstallsFromTheArchiveAndRefusesWhatDoesNotMatch) {
  struct Row {
    std::string name;
    int status;
    bool tamper;              // serve an archive that differs from the pinned digest
    bool uppercase_manifest;  // a prior install whose manifest must not count
    std::string error;        // empty: installed
  };
  std::vector<Row> rows = {
      {"fresh install", 200, false, false, ""},
      {"uppercase manifest reinstalls", 200, false, true, ""},
      {"tampered archive", 200, true, false, "Copilot runtime checksum mismatch for copilot-linux-x64.tar.gz: expected "},
      {"404", 404, false, false, ": HTTP 404 Not Found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::TempDir root, work;
    make_archive(work / "good.tar.gz", {{"copilot", kCli}});
    make_archive(work / "bad.tar.gz", {{"copilot", "#!/bin/sh\nexit 9\n"}});
    std::string good = read_file(work / "good.tar.gz");
    auto server = serving(row.status, row.tamper ? read_file(work / "bad.tar.gz") : good);
    Pin pin = test_pin("p1", hex_sha256(good));
    fs::path dir = pins_dir(root.path()) / "p1";
    if (row.uppercase_manifest) {
      std::string digest = hex_sha256(kCli);
      for (char& c : digest) c = static_cast<char>(std::toupper(c));
      seed_pin(dir, kCli, digest);
    }
    RuntimeManager manager(root.path(), {pin}, base_of(*server), always_success());
    auto resolved = run(manager.resolve());
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].target, "/rel/copilot-linux-x64.tar.gz");
    EXPECT_FALSE(fs::exists(dir / ".download-copilot-linux-x64.tar.gz"));
    if (row.error.empty()) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
      EXPECT_EQ(read_file(dir / "copilot"), kCli);
      EXPECT_EQ((fs::status(dir / "copilot").permissions() & fs::perms::all), kExec);
      EXPECT_EQ(read_file(dir / ".verified.json"), R"({"files":{"copilot":")" + hex_sha256(kCli) + R"("}})");
    } else {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_THAT(resolved.error().display(), HasSubstr(row.error));
      EXPECT_FALSE(fs::exists(dir / ".verified.json"));
      // A failed resolution keeps nothing: the next call tries again.
      auto again = run(manager.resolve());
      EXPECT_FALSE(again.has_value());
      EXPECT_EQ(server->requests().size(), 2u);
    }
  }
}

TEST(CopilotRuntime, NothingIsDownloadedWithoutAHostOrADigest) {
  base::TempDir root;
  auto server = serving(200, "anything");
  {
    RuntimeManager manager(root.path(), {test_pin("p1")}, "", always_success());
    auto resolved = run(manager.resolve());
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(),
              "failed to download Copilot runtime artifact from copilot-linux-x64.tar.gz: no Copilot download host is set in this build");
  }
  {
    RuntimeManager manager(root.path(), {test_pin("p1", "")}, base_of(*server), always_success());
    auto resolved = run(manager.resolve());
    ASSERT_FALSE(resolved.has_value());
    EXPECT_THAT(resolved.error().display(), HasSubstr("no Copilot archive digest is set in this build"));
  }
  EXPECT_TRUE(server->requests().empty());
}

TEST(CopilotRuntime, ProcessProbeClassifiesRealRuns) {
  base::TempDir dir;
  write_file(dir / "ok", "#!/bin/sh\n[ \"$1\" = --help ] || exit 7\necho hi > \"$COPILOT_HOME/written\"\necho \"$COPILOT_HOME\" > " +
                             (dir / "home").string() + "\nexit 0\n", kExec);
  write_file(dir / "fails", "#!/bin/sh\nexit 1\n", kExec);
  write_file(dir / "plain", "not a program\n", kExec);
  write_file(dir / "unreadable", kCli, fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "killed", "#!/bin/sh\nkill -9 $$\n", kExec);
  write_file(dir / "bad-interpreter", "#!/nonexistent/sh\n", kExec);
  struct Row {
    std::string file;
    std::string reason;  // empty: accepted
  };
  std::vector<Row> rows = {
      {"ok", ""},
      {"fails", "exited with status 1"},
      {"missing", "could not start: the executable, its program interpreter or a required library is missing (os error 2)"},
      {"bad-interpreter", "could not start: the executable, its program interpreter or a required library is missing (os error 2)"},
      {"plain", "could not start: it is not an executable program (os error 8)"},
      {"unreadable", "could not start: permission denied (os error 13)"},
      {"killed", "terminated by signal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    FailureList failures;
    std::optional<std::string> timed_out;
    record_probe(test_pin("p"), process_probe(dir / row.file), failures, timed_out);
    EXPECT_FALSE(timed_out);
    if (row.reason.empty()) {
      EXPECT_TRUE(failures.empty()) << failures.front().second;
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].second, row.reason);
    }
  }
  std::string home = read_file(dir / "home");
  ASSERT_FALSE(home.empty());
  home.pop_back();
  EXPECT_THAT(home, HasSubstr("ostrawind-copilot-probe-" + std::to_string(::getpid()) + "-"));
  EXPECT_FALSE(fs::exists(home));
}

TEST(CopilotRuntime, ProcessProbeKillsAHangingCliAfterFifteenSeconds) {
  base::TempDir dir;
  write_file(dir / "hang", "#!/bin/sh\nexec sleep 600\n", kExec);
  EXPECT_EQ(process_probe(dir / "hang").kind, ProbeOutcome::Kind::timed_out);
}

// Holds a shared flock on `lock` in another process until the returned pipe is closed.
struct OtherHolder {
  pid_t pid = -1;
  int release_fd = -1;
  explicit OtherHolder(const fs::path& lock) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      ::flock(fd, LOCK_SH);
      (void)!::write(ready[1], "x", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    release_fd = release[1];
  }
  ~OtherHolder() {
    ::close(release_fd);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(CopilotRuntime, StalePinCleanupSparesWhatIsKnownHeldOrNotADirectory) {
  base::TempDir root, outside;
  fs::path pins = pins_dir(root.path());
  EXPECT_TRUE(cleanup_stale_pins(root.path(), pins / "keep").has_value());  // no pins/ yet
  fs::create_directories(pins / "old");
  write_file(pins / "old" / "copilot", kCli);
  fs::create_directories(pins / "held");
  fs::create_directories(pins / "keep");
  fs::create_directories(pins / builtin_pins().front().id);
  write_file(pins / "plain-file", "x");
  write_file(outside / "victim" / "copilot", kCli);
  fs::create_directory_symlink(outside / "victim", pins / "linked");
  OtherHolder holder(pins / "held" / ".lock");
  ASSERT_TRUE(cleanup_stale_pins(root.path(), pins / "keep").has_value());
  EXPECT_FALSE(fs::exists(pins / "old"));
  EXPECT_TRUE(fs::exists(pins / "held"));
  EXPECT_TRUE(fs::exists(pins / "keep"));
  EXPECT_TRUE(fs::exists(pins / builtin_pins().front().id));
  EXPECT_TRUE(fs::exists(pins / "plain-file"));
  EXPECT_TRUE(fs::is_symlink(pins / "linked"));
  EXPECT_FALSE(fs::exists(outside / "victim" / ".lock"));
  EXPECT_TRUE(fs::exists(outside / "victim" / "copilot"));
}

TEST(CopilotRuntime, ResolutionCleansStalePinsBeforeKeepingTheResult) {
  base::TempDir root;
  fs::path pins = pins_dir(root.path());
  seed_pin(pins / "p1", kCli);
  fs::create_directories(pins / "stale");
  RuntimeManager manager(root.path(), {test_pin("p1")}, "", always_success());
  ASSERT_TRUE(run(manager.resolve()).has_value());
  EXPECT_FALSE(fs::exists(pins / "stale"));
  EXPECT_TRUE(fs::exists(pins / "p1" / "copilot"));
}

TEST(CopilotRuntime, HandlesOfOnePinShareOneFileLock) {
  base::TempDir root;
  fs::path dir = root / "pin";
  auto first = acquire_pin_lock(dir);
  ASSERT_TRUE(first.has_value());
  auto second = acquire_pin_lock(dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(pin_lock_handles(dir), 2u);
  { PinLockHandle gone = std::move(*first); }
  EXPECT_EQ(pin_lock_handles(dir), 1u);
  EXPECT_NE(sh("flock -n -x " + (dir / ".lock").string() + " true"), 0);
  { PinLockHandle gone = std::move(*second); }
  EXPECT_EQ(sh("flock -n -x " + (dir / ".lock").string() + " true"), 0);
}

TEST(CopilotRuntime, HostOrderPutsMuslBuildsLast) {
  base::TempDir root;
  RuntimeManager manager(root.path(), {test_pin("a", "", "linux-x64-musl"), test_pin("b"), test_pin("c", "", "linux-arm64")}, "",
                         always_success());
  std::vector<std::string> ids;
  for (const Pin& pin : manager.host_ordered_candidates()) ids.push_back(pin.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(manager.pin_dir(), pins_dir(root.path()) / "a");
}

}  // namespace
}  // namespace ow::copilot
