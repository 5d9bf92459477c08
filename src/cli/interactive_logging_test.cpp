#include "cli/interactive_logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/timestamp.hpp"
#include "session_history/testing.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class ScopedFilter {
 public:
  explicit ScopedFilter(const char* value) {
    if (value != nullptr) {
      ::setenv("OSTRAWIND_LOG", value, 1);
    } else {
      ::unsetenv("OSTRAWIND_LOG");
    }
  }
  ~ScopedFilter() { ::unsetenv("OSTRAWIND_LOG"); }
};

TEST(InteractiveLogging, FileNamesCarryTheSecondAndThePid) {
  // 2025-03-04T05:06:07Z
  EXPECT_EQ(log_file_path("/l", 1741064767, 4242, "tui"), fs::path("/l/2025-03-04T05-06-07Z-4242-tui.log"));
  EXPECT_NE(log_file_path("/l", 1741064767, 4242, "tui"), log_file_path("/l", 1741064767, 4243, "tui"))
      << "two processes in one second";
}

TEST(InteractiveLogging, InstallsTheTuiLogAndTightensAnExistingDirectoryAndFile) {
  ScopedFilter filter(nullptr);
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  // A leftover of the same name (same second, reused pid): appended to, mode corrected.
  const auto now = base::now_utc().seconds;
  for (std::int64_t s : {now, now + 1}) {
    spit(log_file_path(logs, s, static_cast<std::uint32_t>(::getpid()), "tui"), "old line\n");
    ::chmod(log_file_path(logs, s, static_cast<std::uint32_t>(::getpid()), "tui").c_str(), 0644);
  }
  EXPECT_FALSE(tui_log_path());
  fs::path path;
  {
    auto guard = init_tui_logging(logs);
    ASSERT_TRUE(guard) << guard.error().display();
    ASSERT_TRUE(tui_log_path());
    path = *tui_log_path();
    OW_LOG_DEBUG("ostrawind_cli::dispatch", "startup phase finished");  // below the default "info"
    emit_tui_attached("0k3a9z-amber", "lease-1", "http://127.0.0.1:7/", "/p");
  }
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string text = slurp(path);
  EXPECT_TRUE(text.starts_with("old line\n")) << text;
  EXPECT_NE(text.find("\"message\":\"interactive session started\",\"surface\":\"tui\",\"pid\":" +
                      std::to_string(::getpid()) + ",\"log_path\":\"" + path.string() + "\"}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"message\":\"tui attached to daemon session\",\"session_id\":\"0k3a9z-amber\",\"lease_id\":"
                      "\"lease-1\",\"endpoint\":\"http://127.0.0.1:7/\",\"project_path\":\"/p\"},"
                      "\"target\":\"ostrawind_tui_lifecycle\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("startup phase finished"), std::string::npos);
}

TEST(InteractiveLogging, TheFilterVariable) {
  {
    ScopedFilter empty("");
    auto f = log_filter_from_environment();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(base::log::Level::info, "x"));
    EXPECT_FALSE(f->enabled(base::log::Level::debug, "x"));
  }
  {
    ScopedFilter debug("info,ostrawind_cli::dispatch=debug");
    auto f = log_filter_from_environment();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(base::log::Level::debug, "ostrawind_cli::dispatch"));
  }
  ScopedFilter bad("loud");
  auto f = log_filter_from_environment();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "invalid OSTRAWIND_LOG filter \"loud\": invalid filter directive `loud`");
  TempDir dir;
  auto refused = init_tui_logging(dir.path() / "logs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InteractiveLoggingError::Kind::invalid_filter);
}

TEST(InteractiveLogging, TheConfiguratorLogIsOnlyMadeNotInstalled) {
  ScopedFilter filter(nullptr);
  TempDir dir;
  auto log = init_configurator_logging(dir.path() / "logs");
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_TRUE(log->path.string().ends_with("-" + std::to_string(::getpid()) + "-configui.log"));
  EXPECT_TRUE(fs::exists(log->path));
  EXPECT_FALSE(base::log::enabled(base::log::Level::error, "x")) << "nothing installed";
}

TEST(InteractiveLogging, SetUpFailuresNameThePath) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  spit(file, "");
  auto under_file = init_configurator_logging(file / "logs");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().display(),
            "failed to create log directory " + (file / "logs").string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace ow::cli
