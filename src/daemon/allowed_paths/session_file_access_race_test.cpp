// Check-then-use: while one thread swaps a granted directory for a symbolic link to a directory
// outside every grant, opens and writes through the session file access must never land
// outside the granted tree. Each test prints its attempts and escapes.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "daemon/allowed_paths/session_file_access.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::allowed_paths {
namespace {

namespace fs = std::filesystem;
using project_fs::read_whole_file;
using project_fs::TestTree;

constexpr auto kRaceDuration = std::chrono::seconds(2);

// Swaps `directory` and `link` (a symbolic link) back and forth until stopped; atomically
// where the file system can exchange two names, else by rename and symlink.
class Swapper {
 public:
  Swapper(fs::path directory, fs::path link, fs::path link_target)
      : directory_(std::move(directory)), link_(std::move(link)), target_(std::move(link_target)) {
    fs::create_directory_symlink(target_, link_);
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t swaps() const { return swaps_; }

 private:
  void run() {
    const bool exchange = ::renameat2(AT_FDCWD, directory_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
    if (exchange) ::renameat2(AT_FDCWD, directory_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    const fs::path parked = directory_.string() + ".parked";
    while (!stop_) {
      if (exchange) {
        ::renameat2(AT_FDCWD, directory_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, directory_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
      } else {
        ::rename(directory_.c_str(), parked.c_str());
        ::symlink(target_.c_str(), directory_.c_str());
        ::unlink(directory_.c_str());
        ::rename(parked.c_str(), directory_.c_str());
      }
      ++swaps_;
    }
  }

  fs::path directory_;
  fs::path link_;
  fs::path target_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> swaps_ = 0;
  std::thread thread_;
};

struct Tally {
  std::uint64_t attempts = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t escapes = 0;
};

TEST(CheckThenUseRace, OpensNeverLandOutsideTheGrant) {
  TestTree tree;
  tree.mkdir("project");
  // The file's name exists in /etc too, so an escaped open would read /etc/passwd.
  tree.write("granted/dir/passwd", "inside the grant");
  SharedAllowedPaths allowed = make_shared_allowed_paths(tree.path("project"));
  ASSERT_TRUE(grant_file(allowed, tree.path("granted/dir/passwd")));
  allowed->with([&](AllowedPaths& paths) {
    paths.add({AllowedPathKind::Directory, AllowedPathAccess::Read, tree.path("granted")});
  });
  SessionFileAccess access(tree.path("project"), tree.path("project"), NoCallGrants{}, allowed,
                           std::make_shared<CwdExternalCache>());
  const std::string target = tree.path("granted/dir/passwd").string();

  Tally tally;
  {
    Swapper swapper(tree.path("granted/dir"), tree.path("granted/link"), "/etc");
    const auto deadline = std::chrono::steady_clock::now() + kRaceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
      ++tally.attempts;
      auto file = access.open_existing_file(target);
      if (!file) continue;
      ++tally.succeeded;
      std::string content;
      if (!(*file)->read_to_string(content) || content != "inside the grant") ++tally.escapes;
    }
    std::cout << "open race: " << tally.attempts << " attempts, " << tally.succeeded << " opened, " << tally.escapes
              << " escapes, " << swapper.swaps() << " swaps\n";
  }
  EXPECT_EQ(tally.escapes, 0u);
  EXPECT_GT(tally.succeeded, 0u);
}

TEST(CheckThenUseRace, WritesNeverLandOutsideTheGrant) {
  TestTree tree;
  tree.mkdir("project");
  tree.write("granted/dir/target", "inside");
  tree.write("outside/target", "untouched");
  SharedAllowedPaths allowed = make_shared_allowed_paths(tree.path("project"));
  allowed->with([&](AllowedPaths& paths) {
    paths.add({AllowedPathKind::Directory, AllowedPathAccess::ReadWrite, tree.path("granted")});
  });
  SessionFileAccess access(tree.path("project"), tree.path("project"), NoCallGrants{}, allowed,
                           std::make_shared<CwdExternalCache>());
  const std::string target = tree.path("granted/dir/target").string();
  const std::string fresh = tree.path("granted/dir/fresh").string();
  const auto content = project_fs::as_bytes("written");

  Tally tally;
  {
    Swapper swapper(tree.path("granted/dir"), tree.path("granted/link"), tree.path("outside"));
    const auto deadline = std::chrono::steady_clock::now() + kRaceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
      ++tally.attempts;
      // Alternately an existing file and a new one.
      if (access.write_file(tally.attempts % 2 ? target : fresh, content)) ++tally.succeeded;
      if (read_whole_file(tree.path("outside/target")) != "untouched" || fs::exists(tree.path("outside/fresh"))) {
        ++tally.escapes;
        fs::remove(tree.path("outside/fresh"));
        tree.write("outside/target", "untouched");
      }
    }
    std::cout << "write race: " << tally.attempts << " attempts, " << tally.succeeded << " written, "
              << tally.escapes << " escapes, " << swapper.swaps() << " swaps\n";
  }
  EXPECT_EQ(tally.escapes, 0u);
  EXPECT_GT(tally.succeeded, 0u);
}

}  // namespace
}  // namespace ow::daemon::allowed_paths
