#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/usage_sibling.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(AtomicFiles, CreatesParentsAndReplacesWholeFiles) {
  TempDir dir;
  const fs::path target = dir / "a" / "b" / "file.json";
  ASSERT_TRUE(write_atomic_bytes(target, "one", 0600));
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_atomic_json(target, usage::UsageSnapshot{1, 2}, 0600));
  EXPECT_EQ(slurp(target),
            R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"source":"provider"})");
  ASSERT_TRUE(rewrite_jsonl_atomic(target, std::vector{user_message("x"), user_message("y")}, 0600));
  EXPECT_EQ(slurp(target), rl::to_json(user_message("x")) + "\n" + rl::to_json(user_message("y")) + "\n");

  auto no_parent = write_atomic_bytes("/", "x", 0600);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().os_message(), "path has no parent");
}

TEST(AtomicFiles, ALeftoverTemporaryFileIsReported) {
  TempDir dir;
  base::log::Capture logs;
  FaultyFileSystem seam({{FsOp::rename, "file", 1, EIO}, {FsOp::unlink, ".tmp", 1, EACCES}});
  {
    base::ScopedFileSystem installed(seam);
    auto r = write_atomic_bytes(dir / "file", "x", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().operation, "rename");
  }
  const auto warned = logs.lines_with_message("failed to remove atomic sidecar temp file");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("Permission denied"), std::string::npos) << warned[0];
}

rt::Task<Result<void>> write_blocking(fs::path dir) {
  std::vector<usage::TurnUsageRecordV1> ring;
  const usage::UsageSnapshot usage{7, 1};
  co_return co_await write_usage_sibling_blocking(std::move(dir), 3, usage, std::move(ring));
}

TEST(AtomicFiles, UsageSideFileOnTheBlockingPool) {
  TempDir dir;
  ASSERT_TRUE(run(write_blocking(dir / "session")));
  EXPECT_EQ(load_usage_sibling_with_history(dir / "session", 3)->usage, (usage::UsageSnapshot{7, 1}));
  EXPECT_EQ(mode_of(dir / "session"), 0700u);
}

}  // namespace
}  // namespace ow::daemon::history
