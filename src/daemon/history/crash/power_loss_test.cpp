// Power loss: SIGKILL keeps the page cache, so it cannot show a missing sync. Here the fixed
// scenario runs in-process under a file system that also keeps a model of what would survive
// a power cut: file contents as of their last fsync, directory entries as of their directory's
// last fsync. At every operation the model is rebuilt on disk and reopened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "daemon/history/crash/scenario.hpp"
#include "daemon/history/testing.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::history::crash {
namespace {

namespace fs = std::filesystem;
using session_history::testing::TempDir;

// An inode as the model knows it: numbers are reused, so each creation starts a generation.
struct FileId {
  ino_t ino = 0;
  std::uint64_t generation = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

struct DurableEntry {
  bool directory = false;
  FileId id;
};

struct DurableState {
  std::map<fs::path, std::map<std::string, DurableEntry>> listings;   // by directory path
  std::map<FileId, std::shared_ptr<const std::string>> contents;
};

class PowerLossFs final : public testing::TrackingFileSystem, public ScenarioHooks {
 public:
  struct Point {
    DurableState durable;
    std::uint64_t acked = 0;
  };

  explicit PowerLossFs(fs::path root) : root_(std::move(root)) { baseline(root_); }

  void fail_next_log_write() override {
    std::lock_guard lock(mutex_);
    fail_next_ = true;
  }
  void acknowledged(std::uint64_t messages) override {
    std::lock_guard lock(mutex_);
    acked_ = messages;
  }

  // The state at every operation, then the final one.
  std::vector<Point> points() {
    std::lock_guard lock(mutex_);
    points_.push_back({durable_, acked_});
    return points_;
  }

  // Builds, under `target`, the tree that a power cut at that point would have left of the root.
  static void materialize(const DurableState& durable, const fs::path& model_dir, const fs::path& target) {
    fs::create_directories(target);
    auto listing = durable.listings.find(model_dir);
    if (listing == durable.listings.end()) return;   // never synced since it was made: empty
    for (const auto& [name, entry] : listing->second) {
      if (entry.directory) {
        materialize(durable, model_dir / name, target / name);
        continue;
      }
      auto content = durable.contents.find(entry.id);
      session_history::testing::spit(target / name, content == durable.contents.end() ? "" : *content->second);
    }
  }

 protected:
  Action before(const Call& call) override {
    std::lock_guard lock(mutex_);
    points_.push_back({durable_, acked_});
    if (call.op == testing::FsOp::open) existed_before_open_ = ::access(call.path.c_str(), F_OK) == 0;
    if (call.op != testing::FsOp::write || fs::path(call.path).filename() != "log.jsonl") return {};
    if (failing_fd_ == call.fd) {
      failing_fd_ = -1;
      return {ENOSPC, false};
    }
    if (fail_next_) {
      fail_next_ = false;
      failing_fd_ = call.fd;
      return {0, true};
    }
    return {};
  }
  // A file made by this open starts a new generation of its inode number.
  void opened(const Call&, int fd) override {
    std::lock_guard lock(mutex_);
    if (fd >= 0 && !existed_before_open_) ++generation_[inode_of(fd)];
  }
  void synced(const Call& call) override {
    std::lock_guard lock(mutex_);
    if (call.directory)
      durable_.listings[call.path] = listing(call.path);
    else
      durable_.contents[id_of(inode_of(call.fd))] = std::make_shared<const std::string>(content_of(call.fd));
  }

 private:
  static ino_t inode_of(int fd) {
    struct stat st{};
    ::fstat(fd, &st);
    return st.st_ino;
  }
  FileId id_of(ino_t ino) { return {ino, generation_[ino]}; }
  static std::string content_of(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return session_history::testing::slurp(self);
  }
  std::map<std::string, DurableEntry> listing(const fs::path& dir) {
    std::map<std::string, DurableEntry> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st{};
      ::lstat(e.path().c_str(), &st);
      out[e.path().filename()] = {S_ISDIR(st.st_mode), id_of(st.st_ino)};
    }
    return out;
  }
  // Everything present when the model starts counts as durable.
  void baseline(const fs::path& dir) {
    durable_.listings[dir] = listing(dir);
    for (const auto& [name, entry] : durable_.listings[dir]) {
      if (entry.directory)
        baseline(dir / name);
      else
        durable_.contents[entry.id] = std::make_shared<const std::string>(session_history::testing::slurp(dir / name));
    }
  }

  fs::path root_;
  std::mutex mutex_;
  DurableState durable_;
  std::map<ino_t, std::uint64_t> generation_;
  static inline thread_local bool existed_before_open_ = false;   // between before() and opened() of one open
  std::vector<Point> points_;
  std::uint64_t acked_ = 0;
  bool fail_next_ = false;
  int failing_fd_ = -1;
};

TEST(PowerLoss, OnlyWhatWasSyncedSurvivesAndThatIsEnough) {
  TempDir model;
  std::vector<PowerLossFs::Point> points;
  {
    PowerLossFs seam(model.path());
    base::ScopedFileSystem installed(seam);
    auto failure = run_fixed_scenario(model / "sessions", seam);
    ASSERT_FALSE(failure) << *failure;
    points = seam.points();
  }
  ASSERT_GT(points.size(), 20u);
  std::uint64_t lost = 0, reopen_failures = 0, torn = 0, missing_attachments = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    TempDir image;
    PowerLossFs::materialize(points[i].durable, model.path(), image.path());
    const Verdict v = verify_session(image / "sessions");
    torn += v.torn_tail_seen;
    missing_attachments += v.missing_attachments;
    if (!v.reopened) ++reopen_failures;
    if (v.messages < points[i].acked) ++lost;
    EXPECT_TRUE(v.error.empty()) << "power cut at operation " << i << ": " << v.error;
    EXPECT_GE(v.messages, points[i].acked) << "power cut at operation " << i << ": acknowledged messages lost";
  }
  EXPECT_EQ(points.back().acked, 7u) << "the scenario acknowledged all its messages";
  std::cout << fmt::format("power loss: points {}, torn tails seen {}, acknowledged records lost {}, stores failing "
                           "to reopen {}, missing attachments {}\n",
                           points.size(), torn, lost, reopen_failures, missing_attachments);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(reopen_failures, 0u);
  EXPECT_EQ(missing_attachments, 0u);
}

}  // namespace
}  // namespace ow::daemon::history::crash
