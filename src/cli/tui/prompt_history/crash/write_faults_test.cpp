#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fs_seam.hpp"
#include "base/test_temp_dir.hpp"
#include "cli/tui/prompt_history/history_file.hpp"

namespace ow::cli::tui {
namespace {

namespace fs = std::filesystem;

// Fails the n-th call of any kind with EIO and counts every call.
class FailNth final : public base::FileSystem {
 public:
  explicit FailNth(int n) : n_(n) {}
  int calls() const { return calls_; }
  int open(const char* p, int f, mode_t m) override { return fail() ? -1 : FileSystem::open(p, f, m); }
  ssize_t write(int fd, const void* d, size_t s) override { return fail() ? -1 : FileSystem::write(fd, d, s); }
  int fsync(int fd) override { return fail() ? -1 : FileSystem::fsync(fd); }
  int rename(const char* a, const char* b) override { return fail() ? -1 : FileSystem::rename(a, b); }
  int mkdir(const char* p, mode_t m) override { return fail() ? -1 : FileSystem::mkdir(p, m); }
  int openat(int d, const char* p, int f, mode_t m) override { return fail() ? -1 : FileSystem::openat(d, p, f, m); }
  int renameat(int a, const char* b, int c, const char* d) override {
    return fail() ? -1 : FileSystem::renameat(a, b, c, d);
  }

 private:
  bool fail() {
    if (++calls_ != n_) return false;
    errno = EIO;
    return true;
  }
  int n_;
  int calls_ = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PromptHistoryWriteFaults, OldFileOrNewFileNeverAPart) {
  const std::string old_text = "{\"text\":\"old\",\"kind\":\"prompt\",\"seq\":0}\n";
  const std::string new_text = old_text + "{\"text\":\"new\",\"kind\":\"prompt\",\"seq\":1}\n";
  bool succeeded = false;
  int failed_runs = 0;
  for (int n = 1; n < 64 && !succeeded; ++n) {
    base::TempDir dir;
    const fs::path file = dir / "prompt_history" / "p" / "prompt_prompt.txt";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << old_text;
    FailNth seam(n);
    std::expected<void, PromptHistoryError> result;
    {
      base::ScopedFileSystem installed(seam);
      result = append_history_record({file, 10}, {"new", 1, false, PromptHistoryKind::prompt});
    }
    const std::string now = slurp(file);
    EXPECT_TRUE(now == old_text || now == new_text) << "failing call " << n << ": " << now;
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      ++entries;
      EXPECT_EQ(e.path().filename(), "prompt_prompt.txt") << "left behind at call " << n;
    }
    EXPECT_EQ(entries, 1u);
    if (!result) ++failed_runs;
    if (result && seam.calls() < n) {
      succeeded = true;
      EXPECT_EQ(now, new_text);
    }
  }
  EXPECT_TRUE(succeeded) << "no run got past every call";
  // Open, write, flush, rename at the least: each of them was made to fail once.
  EXPECT_GE(failed_runs, 4);
}

}  // namespace
}  // namespace ow::cli::tui
