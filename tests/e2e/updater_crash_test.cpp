// The replacement killed with SIGKILL at each of its file-system operations in turn, on an
// installed copy of the test build: after every kill the installed copy's next `update --check`
// recovers (printing "Recovered from interrupted update: ..." exactly when a marker was left),
// the installed file runs `--version` as the old or the new release, and no update file remains
// but a stray temporary marker from a kill inside the very first marker write, which recovery
// does not look at when there is no marker.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "updater_feed.hpp"

namespace ow::e2e {
namespace {

struct ChildRun {
  bool killed = false;
  std::string outcome;               // "done" or "error ..." when it ran to the end
  std::vector<std::string> ops;      // "<name> <what>"
};

ChildRun run_child(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(OW_UPDATER_CRASH_CHILD)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(OW_UPDATER_CRASH_CHILD, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun out;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::ifstream in(args.back());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("op ")) {
      out.ops.push_back(line.substr(line.find(' ', 3) + 1));
    } else {
      out.outcome = line;
    }
  }
  return out;
}

TEST(UpdateCrash, EveryKillPointRecovers) {
  OW_SKIP_WITHOUT_PEER(updater::testing::have_minisign(), "minisign");
  OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0, "python3");
  UpdateHome home;
  UpdateFeedServer server(home.path() / "feed");
  ASSERT_TRUE(server.key().ok());
  // The feed offers the running version, so the check after a kill only recovers and reports.
  server.publish(1, "0.10.2", "0.10.2");
  InstalledCopy pristine(home.path() / "pristine");
  ASSERT_TRUE(pristine.ok());
  const std::string old_bytes = pristine.original();
  std::string new_bytes = old_bytes;
  for (std::size_t at = new_bytes.find("0.10.2"); at != std::string::npos; at = new_bytes.find("0.10.2", at + 6))
    new_bytes.replace(at, 6, "0.10.3");
  const fs::path new_file = home.path() / "new-executable";
  spit(new_file, new_bytes);

  const fs::path update_dir = home.data_root() / "update";
  const fs::path target = home.path() / "bin" / "ostrawind";
  std::vector<std::string> reached;
  for (std::uint64_t n = 1;; ++n) {
    fs::remove_all(home.path() / "bin");
    fs::remove_all(home.data_root());
    fs::create_directories(home.path() / "bin");
    fs::permissions(home.path() / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(pristine.path(), target);
    fs::permissions(target, fs::status(pristine.path()).permissions());
    fs::create_directories(update_dir);
    const ChildRun run = run_child({new_file.string(), target.string(), update_dir.string(), "0.10.3",
                                    std::to_string(n), (home.path() / "report").string()});
    if (!run.killed) {
      // Past the last operation: the replacement ran to its end.
      EXPECT_EQ(run.outcome, "done");
      EXPECT_EQ(n, reached.size() + 1);
      break;
    }
    ASSERT_EQ(run.ops.size(), n);
    reached.push_back(run.ops.back());
    const bool marker = fs::exists(update_dir / "update.marker");
    const RunResult check = home.run(target, "update --check --channel latest", server);
    EXPECT_TRUE(check.status == 0 || check.status == 1) << "kill at " << n << " (" << run.ops.back() << "): " << check.err;
    if (marker) {
      EXPECT_TRUE(check.err.starts_with("Recovered from interrupted update: ")) << "kill at " << n << ": " << check.err;
    } else {
      EXPECT_EQ(check.err.find("Recovered from interrupted update"), std::string::npos) << "kill at " << n;
    }
    const RunResult version = home.run(target, "--version", server);
    EXPECT_TRUE(version.out == "ostrawind 0.10.2\n" || version.out == "ostrawind 0.10.3\n")
        << "kill at " << n << " (" << run.ops.back() << "): " << version.out << version.err;
    const std::string installed = slurp(target);
    EXPECT_TRUE(installed == old_bytes || installed == new_bytes) << "kill at " << n;
    for (const auto& e : fs::directory_iterator(home.path() / "bin"))
      EXPECT_EQ(e.path().filename(), "ostrawind") << "kill at " << n << " (" << run.ops.back() << ")";
    for (const auto& e : fs::directory_iterator(update_dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "update.lock" || name == "update.seq" || name == "update.seq.lock" ||
                  (name == ".update.marker.tmp" && !marker))
          << "kill at " << n << " (" << run.ops.back() << "): " << name;
    }
    ASSERT_LT(n, 200u) << "the replacement should end well before";
  }
  // The operations the suite reached, for the record.
  std::string listing;
  for (std::size_t i = 0; i < reached.size(); ++i) listing += std::to_string(i + 1) + " " + reached[i] + "\n";
  std::cout << "kill points reached:\n" << listing;
  EXPECT_GE(reached.size(), 20u);
}

}  // namespace
}  // namespace ow::e2e
