#include "core/ids/directories.hpp"
#include "core/ids/project_key.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/test_temp_dir.hpp"

namespace ow::core {
namespace {

const char* const kVars[] = {"OSTRAWIND_CONFIG_PATH", "OSTRAWIND_DATA_PATH", "OSTRAWIND_CACHE_PATH",
                             "XDG_CONFIG_HOME",       "XDG_DATA_HOME",       "XDG_CACHE_HOME",
                             "HOME"};

// Clears the variables these functions read and restores them afterwards.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : kVars) {
      if (const char* v = std::getenv(var)) saved_[var] = v;
      ::unsetenv(var);
    }
  }
  void TearDown() override {
    for (const char* var : kVars) {
      ::unsetenv(var);
      if (auto it = saved_.find(var); it != saved_.end()) ::setenv(var, it->second.c_str(), 1);
    }
  }
  static void set(const char* var, const char* value) { ::setenv(var, value, 1); }

 private:
  std::map<std::string, std::string> saved_;
};

std::string text(const PathResult& r) { return r ? r->string() : "error: " + r.error().display(); }

const char* const kNoData = "error: neither $XDG_DATA_HOME nor $HOME is set; cannot resolve data directory";

TEST_F(DirectoriesTest, HomeDefaults) {
  set("HOME", "/home/dev");
  EXPECT_EQ(text(config_root()), "/home/dev/.config/ostrawind");
  EXPECT_EQ(text(data_root()), "/home/dev/.local/share/ostrawind");
  EXPECT_EQ(text(sessions_dir()), "/home/dev/.local/share/ostrawind/sessions");
  EXPECT_EQ(text(logs_dir()), "/home/dev/.local/share/ostrawind/logs");
  EXPECT_EQ(text(auth_dir_fallback()), "/home/dev/.local/share/ostrawind/auth");
  EXPECT_EQ(text(codex_token_path_fallback("default")), "/home/dev/.local/share/ostrawind/auth/codex/default.json");
  EXPECT_EQ(text(kimi_token_path("default")), "/home/dev/.local/share/ostrawind/auth/kimi-code/default.json");
  EXPECT_EQ(text(auth_mcp_server_dir_fallback("docs")), "/home/dev/.local/share/ostrawind/auth/mcp/docs");
}

TEST_F(DirectoriesTest, XdgAndOverrideVariables) {
  set("HOME", "/home/dev");
  set("XDG_CONFIG_HOME", "/x/config");
  set("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(text(config_root()), "/x/config/ostrawind");
  EXPECT_EQ(text(data_root()), "/x/data/ostrawind");
  set("OSTRAWIND_CONFIG_PATH", "/etc/ow");
  set("OSTRAWIND_DATA_PATH", "rel/data");
  EXPECT_EQ(text(config_root()), "/etc/ow");
  EXPECT_EQ(text(data_root()), "rel/data");
  EXPECT_EQ(text(sessions_dir()), "rel/data/sessions");
}

TEST_F(DirectoriesTest, EmptyAndNonUtf8CountAsUnset) {
  set("HOME", "/home/dev");
  set("OSTRAWIND_DATA_PATH", "");
  set("XDG_DATA_HOME", "");
  set("XDG_CONFIG_HOME", "/bad\xff");
  EXPECT_EQ(text(data_root()), "/home/dev/.local/share/ostrawind");
  EXPECT_EQ(text(config_root()), "/home/dev/.config/ostrawind");
  set("HOME", "\xc3");
  EXPECT_EQ(text(data_root()), kNoData);
}

TEST_F(DirectoriesTest, NoBaseDirectory) {
  set("HOME", "");
  EXPECT_EQ(text(config_root()), "error: neither $XDG_CONFIG_HOME nor $HOME is set; cannot resolve config directory");
  for (const auto& r : {data_root(), sessions_dir(), logs_dir(), auth_dir_fallback(), auth_kimi_dir(),
                        kimi_token_path("p"), codex_token_path_fallback("p"), auth_mcp_dir_fallback()}) {
    EXPECT_EQ(text(r), kNoData);
  }
  set("OSTRAWIND_CONFIG_PATH", "/cfg");
  EXPECT_EQ(text(config_root()), "/cfg");
}

TEST_F(DirectoriesTest, CacheResolverIsPure) {
  set("XDG_CACHE_HOME", "/ignored");
  EXPECT_EQ(text(resolve_cache_root(std::nullopt, "/h")), "/h/.cache/ostrawind");
  EXPECT_EQ(text(resolve_cache_root(std::string("/c"), "/h")), "/c/ostrawind");
  EXPECT_EQ(text(resolve_cache_root(std::string(""), std::string(""))),
            "error: neither $XDG_CACHE_HOME nor $HOME is set; cannot resolve cache directory");
  EXPECT_EQ(text(resolve_config_root(std::nullopt, "/h")), "/h/.config/ostrawind");
  EXPECT_EQ(text(resolve_data_root(std::string("/d"), std::nullopt)), "/d/ostrawind");
}

TEST_F(DirectoriesTest, NamesThatWouldLeaveTheDirectoryFail) {
  set("HOME", "/home/dev");
  for (const char* name : {"", ".", "..", "../x", "/etc", "a/b"}) {
    EXPECT_FALSE(auth_mcp_server_dir_fallback(name).has_value()) << name;
    EXPECT_FALSE(kimi_token_path(name).has_value()) << name;
  }
  EXPECT_EQ(text(kimi_token_path("../x")), "error: invalid profile name for a credential path: \"../x\"");
  EXPECT_EQ(text(auth_mcp_server_dir_fallback("..")), "error: invalid server name for a credential path: \"..\"");
}

// The override is process-wide and cannot be cleared, so it is exercised last.
TEST_F(DirectoriesTest, ZzAuthDirOverride) {
  set("HOME", "/home/dev");
  ASSERT_FALSE(auth_dir_override().has_value());
  EXPECT_EQ(text(auth_dir()), "/home/dev/.local/share/ostrawind/auth");
  publish_auth_dir_override(std::nullopt);
  EXPECT_FALSE(auth_dir_override().has_value());
  set_auth_dir_override("/tmp/first");
  set_auth_dir_override("/tmp/creds");
  EXPECT_EQ(auth_dir_override(), std::filesystem::path("/tmp/creds"));
  EXPECT_EQ(text(auth_dir()), "/tmp/creds");
  EXPECT_EQ(text(auth_mcp_dir()), "/tmp/creds/mcp");
  EXPECT_EQ(text(auth_mcp_server_dir("docs")), "/tmp/creds/mcp/docs");
  EXPECT_EQ(text(auth_codex_dir()), "/tmp/creds/codex");
  EXPECT_EQ(text(codex_token_path("work")), "/tmp/creds/codex/work.json");
  EXPECT_EQ(text(auth_kimi_dir()), "/home/dev/.local/share/ostrawind/auth/kimi-code");
  EXPECT_EQ(text(auth_dir_fallback()), "/home/dev/.local/share/ostrawind/auth");
  EXPECT_EQ(text(auth_mcp_dir_fallback()), "/home/dev/.local/share/ostrawind/auth/mcp");
  EXPECT_EQ(text(codex_token_path_fallback("work")), "/home/dev/.local/share/ostrawind/auth/codex/work.json");
  set("HOME", "");
  EXPECT_EQ(text(auth_dir()), "/tmp/creds");
  EXPECT_EQ(text(codex_token_path("work")), "/tmp/creds/codex/work.json");
  EXPECT_EQ(text(auth_dir_fallback()), kNoData);
  EXPECT_EQ(text(auth_kimi_dir()), kNoData);
}

TEST(CoreError, DisplayTexts) {
  EXPECT_EQ(Error::message("plain").display(), "plain");
  EXPECT_EQ((Error{Error::Io{"disk full"}}).display(), "io error: disk full");
  EXPECT_EQ((Error{Error::Json{"eof"}}).display(), "json error: eof");
  EXPECT_EQ((Error{Error::InvalidUuid{base::UuidError{"bad"}}}).display(), "invalid uuid: bad");
  EXPECT_EQ((Error{Error::InvalidSessionId{SessionId::parse("").error()}}).display(),
            "invalid session id: session id is empty");
}

// Per-project directories are named by the project key.

bool project_key_is_lower_hex16(const std::string& key) {
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ProjectKeyTest, KeyIsTheFirstEightBytesOfTheHashOfThePathBytes) {
  EXPECT_EQ(project_key_from_canonical_bytes("/work/project"), "65d80d2c48b3d23b");
}

TEST(ProjectKeyTest, EverySpellingOfOneDirectoryHasOneKey) {
  base::TempDir tmp;
  std::filesystem::create_directories(tmp / "real" / "sub");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  const std::filesystem::path spellings[] = {tmp / "real", tmp / "link", tmp / "real" / "sub" / "..", tmp / "link" / "."};
  auto expected = canonical_project_key(tmp / "real");
  ASSERT_TRUE(expected) << expected.error().display();
  EXPECT_TRUE(project_key_is_lower_hex16(*expected)) << *expected;
  EXPECT_EQ(*expected, project_key_from_canonical_bytes(std::filesystem::canonical(tmp / "real").native()));
  for (const std::filesystem::path& p : spellings) {
    auto key = canonical_project_key(p);
    ASSERT_TRUE(key) << p << ": " << key.error().display();
    EXPECT_EQ(*key, *expected) << p;
  }
  auto other = canonical_project_key(tmp / "real" / "sub");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *expected);
}

TEST(ProjectKeyTest, AMissingDirectoryHasNoKey) {
  base::TempDir tmp;
  auto key = canonical_project_key(tmp / "gone");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, ProjectKeyError::Kind::ProjectCanonicalization);
}

}  // namespace
}  // namespace ow::core
