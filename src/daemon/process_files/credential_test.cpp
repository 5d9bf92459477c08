#include "daemon/process_files/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/test_other_user.hpp"
#include "base/test_umask.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::credential {
namespace {

namespace fs = std::filesystem;
using session_history::testing::mode_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;

std::string token_of(std::size_t bytes, std::uint8_t fill = 0x5a) {
  return base::base64url_encode(std::vector<std::uint8_t>(bytes, fill));
}

std::string document(std::string_view version, std::string_view kind, std::string_view token) {
  return "{\"version\":" + std::string(version) + ",\"kind\":\"" + std::string(kind) + "\",\"token\":\"" +
         std::string(token) + "\"}";
}

// A private directory holding `credential.json` with `content` and `mode`.
fs::path put_credential(const TempDir& dir, std::string_view content, mode_t mode = 0600) {
  const fs::path parent = dir / "session";
  fs::create_directories(parent);
  ::chmod(parent.c_str(), 0700);
  const fs::path file = parent / "credential.json";
  spit(file, content);
  ::chmod(file.c_str(), mode);
  return file;
}

using base::ScopedUmask;

TEST(DaemonCredential, GeneratesFreshThirtyTwoByteTokens) {
  const DaemonCredential a = DaemonCredential::generate();
  const DaemonCredential b = DaemonCredential::generate();
  EXPECT_EQ(a.token.size(), 43u);
  EXPECT_EQ(base::base64url_decode(a.token)->size(), 32u);
  EXPECT_EQ(a.kind, "ostrawind-daemon-credential");
  EXPECT_EQ(a.version, 1u);
  EXPECT_NE(a.token, b.token);
}

TEST(DaemonCredential, WritesAPrivateFileWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ScopedUmask umask(mask);
    const DaemonCredential credential = DaemonCredential::generate();
    const fs::path file = dir / "new" / "credential.json";
    if (mask != 0) fs::create_directories(file.parent_path());  // otherwise the write creates it
    ASSERT_TRUE(credential.write_to_file(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(slurp(file), "{\n  \"version\": 1,\n  \"kind\": \"ostrawind-daemon-credential\",\n  \"token\": \"" +
                               credential.token + "\"\n}");
    ::chmod(file.parent_path().c_str(), 0700);
    auto read = DaemonCredential::read_and_validate(file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, credential);
  }
}

struct Row {
  const char* name;
  std::string content;
  mode_t mode = 0600;
  std::string expected;  // empty: accepted; "{path}" stands for the file's path
};

TEST(DaemonCredential, ValidationTable) {
  const std::string good = token_of(32);
  const std::string kind = "ostrawind-daemon-credential";
  std::string nonzero_bits = good;
  nonzero_bits.back() = 'b';  // 'a' carries no leftover bits, 'b' sets one
  const Row rows[] = {
      {"valid", document("1", kind, good)},
      {"40 decoded bytes", document("1", kind, token_of(40))},
      {"unknown key ignored", R"({"version":1,"kind":")" + kind + R"(","token":")" + good + R"(","extra":[1]})"},
      {"mode 0640", document("1", kind, good), 0640, "credential file mode is not 0600 (got 0o640): {path}"},
      {"mode 0400", document("1", kind, good), 0400, "credential file mode is not 0600 (got 0o400): {path}"},
      {"version before kind", document("2", "other", good), 0600,
       "credential file version mismatch: expected 1, got 2"},
      {"kind", document("1", "other", good), 0600,
       "credential file kind mismatch: expected ostrawind-daemon-credential, got other"},
      {"padding", document("1", kind, good + "="), 0600,
       "credential token is not valid base64url: Invalid padding"},
      {"plus", document("1", kind, "+" + good.substr(1)), 0600,
       "credential token is not valid base64url: Invalid symbol, offset 0."},
      {"slash", document("1", kind, good.substr(0, 5) + "/" + good.substr(6)), 0600,
       "credential token is not valid base64url: Invalid symbol, offset 5."},
      {"leftover bits", document("1", kind, nonzero_bits), 0600,
       "credential token is not valid base64url: Invalid last symbol, offset 42."},
      {"31 bytes", document("1", kind, token_of(31)), 0600,
       "credential token is too short: decoded to 31 bytes, expected at least 32 bytes"},
      {"missing token", R"({"version":1,"kind":")" + kind + R"("})", 0600,
       "failed to parse credential file JSON: missing field `token` at line 1 column 50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = put_credential(dir, row.content, row.mode);
    auto read = DaemonCredential::read_and_validate(file);
    if (row.expected.empty()) {
      ASSERT_TRUE(read) << read.error().display();
      continue;
    }
    ASSERT_FALSE(read);
    std::string expected = row.expected;
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, file.string());
    EXPECT_EQ(read.error().display(), expected);
    EXPECT_EQ(read.error().display().find(good.substr(0, 8)), std::string::npos);  // never the secret
    EXPECT_EQ(slurp(file), row.content);  // nothing repaired
  }
}

TEST(DaemonCredential, RefusesLinksAndOpenParents) {
  const std::string content = document("1", "ostrawind-daemon-credential", token_of(32));
  {
    TempDir dir;
    const fs::path target = put_credential(dir, content);
    const fs::path link = target.parent_path() / "link.json";
    fs::create_symlink(target, link);
    auto read = DaemonCredential::read_and_validate(link);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "credential file is a symlink: " + link.string());
  }
  for (mode_t parent_mode : {mode_t{0755}, mode_t{0700}, mode_t{0500}}) {
    SCOPED_TRACE(parent_mode);
    TempDir dir;
    const fs::path file = put_credential(dir, content);
    ::chmod(file.parent_path().c_str(), parent_mode);
    auto read = DaemonCredential::read_and_validate(file);
    if (parent_mode == 0755) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "credential file parent directory mode is not 0700 (got 0o755): " +
                                            file.parent_path().string());
    } else {
      EXPECT_TRUE(read);
    }
    ::chmod(file.parent_path().c_str(), 0700);
  }
}

TEST(DaemonCredential, AFifoInPlaceOfTheFileCannotHangTheRead) {
  TempDir dir;
  const fs::path file = put_credential(dir, "");
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ::chmod(file.c_str(), 0600);
  auto read = DaemonCredential::read_and_validate(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "failed to parse credential file JSON: EOF while parsing a value at line 1 column 0");
}

TEST(DaemonCredential, AForeignFileReportsItsOwnerBeforeItsContent) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // A private directory of the unprivileged user holding root's file, which it cannot read.
  const fs::path parent = dir / "session";
  fs::create_directories(parent);
  ASSERT_EQ(::chown(parent.c_str(), base::kUnprivilegedId, base::kUnprivilegedId), 0);
  ::chmod(parent.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  const fs::path file = parent / "credential.json";
  spit(file, document("1", "ostrawind-daemon-credential", token_of(32)));
  ::chmod(file.c_str(), 0600);
  auto seen = base::run_as_unprivileged([&] {
    auto read = DaemonCredential::read_and_validate(file);
    return read ? std::string("accepted") : read.error().display();
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "credential file owner UID (0) does not match effective UID (65534)");

  // A parent it cannot enter: the status read fails.
  ::chmod(parent.c_str(), 0700);
  ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
  auto blocked = base::run_as_unprivileged([&] {
    auto read = DaemonCredential::read_and_validate(file);
    return read ? std::string("accepted") : read.error().display();
  });
  ASSERT_TRUE(blocked);
  EXPECT_EQ(*blocked, "credential file I/O failed: Permission denied (os error 13)");
}

TEST(DaemonCredential, DecoderTextLosesTheOffendingByte) {
  const struct {
    std::string decoder;
    std::string shown;
  } rows[] = {
      {"Invalid symbol 61, offset 43.", "Invalid symbol, offset 43."},
      {"Invalid last symbol 98, offset 42.", "Invalid last symbol, offset 42."},
      {"Invalid input length: 5", "Invalid input length: 5"},
      {"Invalid padding", "Invalid padding"},
  };
  for (const auto& row : rows) EXPECT_EQ(redacted_decoder_text({row.decoder}), row.shown);
}

}  // namespace
}  // namespace ow::daemon::credential
