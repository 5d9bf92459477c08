#include "daemon/startup/bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::bootstrap {
namespace {

namespace fs = std::filesystem;
using session_history::testing::slurp;
using session_history::testing::spit;

constexpr std::string_view kToken = "fks_0123456789abcdef0123456789abcdef";

std::string document(std::string_view token = kToken, std::string_view kind = "fenrock_services_bootstrap") {
  return std::string(R"({"version":1,"kind":")") + std::string(kind) +
         R"(","fenrock_base_url":"https://fenrock.local:7443","service_bearer_token":")" + std::string(token) +
         R"(","principal":{"kind":"machine_client","client_id":"ci"}})";
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  spit(path, content);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A directory whose entries cannot be removed but whose files can be written: read-only for
// an ordinary user; append-only for root, whom permission bits do not stop.
bool make_undeletable(const fs::path& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0500) == 0;
  return std::system(("chattr +a '" + dir.string() + "' 2>/dev/null").c_str()) == 0;
}
void make_deletable(const fs::path& dir) {
  if (::geteuid() != 0) ::chmod(dir.c_str(), 0700);
  else (void)std::system(("chattr -a '" + dir.string() + "' 2>/dev/null").c_str());
}

TEST(FenrockBootstrapFile, ChecksInOrderAndSaysWhatFailed) {
  base::TempDir dir;   // 0700
  const fs::path secrets = dir / "secrets";
  const fs::path open_dir = dir / "group-readable";
  fs::create_directory(secrets);
  fs::create_directory(open_dir);
  ::chmod(secrets.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0750);
  const fs::path file = secrets / "bootstrap.json";

  const struct {
    const char* name;
    std::function<void()> prepare;
    fs::path path;
    std::string error;   // empty: read and validated
  } rows[] = {
      {"valid", [&] { write_file(file, document(), 0600); }, file, ""},
      {"mode 0644", [&] { write_file(file, document(), 0644); }, file,
       "bootstrap file mode is not 0600 (got 0o644): " + file.string()},
      {"parent 0750, refused before the open", [] {}, open_dir / "missing.json",
       "bootstrap file parent directory mode is not 0700 (got 0o750): " + open_dir.string()},
      {"symbolic link",
       [&] {
         write_file(secrets / "target.json", document(), 0600);
         fs::create_symlink(secrets / "target.json", file);
       },
       file, "bootstrap file is a symlink: " + file.string()},
      {"wrong kind", [&] { write_file(file, document(kToken, "fenrock_bootstrap"), 0600); }, file,
       R"(bootstrap document validation failed: unexpected bootstrap document kind: expected )"
       R"("fenrock_services_bootstrap", got "fenrock_bootstrap")"},
      {"token without the marker", [&] { write_file(file, document("abc_secret-token"), 0600); }, file,
       "bootstrap service bearer token does not have the expected prefix: expected fks_, got <redacted, 16 chars>"},
      {"missing", [] {}, file, "bootstrap file I/O failed: No such file or directory (os error 2)"},
      {"over 1 MiB is cut and fails the parse",
       [&] { write_file(file, "{" + std::string(kMaxBootstrapBytes, ' ') + document().substr(1), 0600); }, file,
       "failed to parse bootstrap file JSON: EOF while parsing an object at line 1 column 1048576"},
      {"not JSON", [&] { write_file(file, "{\"service_bearer_token\": ", 0600); }, file,
       "failed to parse bootstrap file JSON: EOF while parsing a value at line 1 column 25"},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(secrets / "target.json", ec);
    row.prepare();
    auto read = read_and_validate_bootstrap(row.path);
    if (row.error.empty()) {
      ASSERT_TRUE(read) << row.name << ": " << read.error().display();
      EXPECT_EQ(read->service_bearer_token, kToken);
      continue;
    }
    ASSERT_FALSE(read) << row.name;
    const std::string shown = read.error().display();
    EXPECT_TRUE(shown.starts_with(row.error)) << row.name << ": " << shown;
    EXPECT_EQ(shown.find("secret-token"), std::string::npos) << row.name;
  }
}

TEST(FenrockBootstrapFile, ParseErrorsNeverQuoteTheToken) {
  base::TempDir dir;
  const fs::path file = dir / "bootstrap.json";
  // The token also written where a number belongs: the reader's message would quote it.
  write_file(file,
             std::string(R"({"version":")") + std::string(kToken) + R"(","service_bearer_token":")" +
                 std::string(kToken) + "\"}",
             0600);
  auto read = read_and_validate_bootstrap(file);
  ASSERT_FALSE(read);
  const std::string shown = read.error().display();
  EXPECT_TRUE(shown.starts_with("failed to parse bootstrap file JSON: invalid type: string \"<redacted>\"")) << shown;
  EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
}

TEST(FenrockBootstrapFile, AFileOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  base::TempDir dir;
  const fs::path file = dir / "bootstrap.json";
  write_file(file, document(), 0600);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto read = read_and_validate_bootstrap(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "bootstrap file owner UID (65534) does not match effective UID (0)");
}

TEST(FenrockBootstrapFile, TakingItLogsTheOutcomeAndAlwaysRemovesThePath) {
  base::TempDir dir;
  const fs::path file = dir / "bootstrap.json";
  base::log::Capture capture;
  write_file(file, document(), 0600);
  auto taken = take_bootstrap(file);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->principal.kind(), "machine_client");
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  const auto loaded = capture.lines_with_message("fenrock services bootstrap loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find(R"("principal_kind":"machine_client")"), std::string::npos) << loaded[0];

  write_file(file, document("nope_" + std::string(kToken.substr(4))), 0600);
  EXPECT_FALSE(take_bootstrap(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  const auto failed = capture.lines_with_message("failed to read fenrock services bootstrap file");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("<redacted, 37 chars>"), std::string::npos) << failed[0];
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kToken.substr(4)), std::string::npos) << line;

  // A link is removed, never what it points at.
  write_file(dir / "target.json", document(), 0600);
  fs::create_symlink(dir / "target.json", file);
  EXPECT_FALSE(take_bootstrap(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_EQ(slurp(dir / "target.json"), document());
}

TEST(FenrockBootstrapFile, AnUndeletableFileHasItsFirstBytesZeroed) {
  base::TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  const fs::path file = locked / "bootstrap.json";
  const std::string content = document() + std::string(9000, ' ');
  write_file(file, content, 0600);
  if (!make_undeletable(locked)) GTEST_SKIP() << "no way to make a directory undeletable here";
  base::log::Capture capture;
  secure_unlink(file);
  make_deletable(locked);
  ASSERT_TRUE(fs::exists(file));
  const std::string after = slurp(file);
  ASSERT_EQ(after.size(), content.size()) << "neither truncated nor grown";
  EXPECT_EQ(after.substr(0, kZeroingBytes), std::string(kZeroingBytes, '\0'));
  EXPECT_EQ(after.substr(kZeroingBytes), content.substr(kZeroingBytes));
  const auto first = capture.lines_with_message("failed to unlink bootstrap file, attempting zeroing fallback");
  const auto second = capture.lines_with_message("bootstrap file zeroing fallback also failed");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find(R"("path":")" + file.string()), std::string::npos) << first[0];
}

}  // namespace
}  // namespace ow::daemon::bootstrap
