#include "daemon/write_authorization/grant_path.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::write_authorization {
namespace {

TEST(SensitivePathGlobs, NarrowForSensitiveNamesAndPlacesWideOtherwise) {
  const config::MapEnvironment env({{"HOME", "/home/u"}, {"TMPDIR", "/scratch/t"}});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/home/u/proj/src/main.rs", "/home/u/proj/src{,/**}"},
      {"~/proj/src/main.rs", "~/proj/src{,/**}"},
      {"/home/u/proj/.env.local", "/home/u/proj/.env.local"},
      {"/home/u/proj/certs/server.pem", "/home/u/proj/certs/server.pem"},
      {"/home/u/.ssh/config", "/home/u/.ssh/config"},
      {"/home/u/.local/share/x/y", "/home/u/.local/share/x/y"},
      {"/home/u/notes.txt", "/home/u/notes.txt"},
      {"/home/u/Library/Prefs/a", "/home/u/Library/Prefs/a"},
      {"/home/u/Library/Developer/a/b", "/home/u/Library/Developer/a{,/**}"},
      {"/etc/hosts", "/etc/hosts"},
      {"/tmp/a/b.txt", "/tmp/a{,/**}"},
      {"/scratch/t/x/y.txt", "/scratch/t/x{,/**}"},
      {"/home/u/proj/a[1]/f*.txt", "/home/u/proj/a\\[1\\]{,/**}"},
      {"/home/u/proj/a/../b/c.txt", "/home/u/proj/b{,/**}"},
      {"rel/file.txt", "rel{,/**}"},
      {"/tmp/x", "/tmp{,/**}"},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(sensitive_path_globs(path, env), expected) << path;
}

TEST(SensitivePathGlobs, WithoutHomeOnlyNamesAreNarrow) {
  const config::MapEnvironment env(std::map<std::string, std::string, std::less<>>{});
  EXPECT_EQ(sensitive_path_globs("/etc/app/conf.toml", env), "/etc/app{,/**}");
  EXPECT_EQ(sensitive_path_globs("/etc/app/id_rsa", env), "/etc/app/id_rsa");
}

}  // namespace
}  // namespace ow::daemon::write_authorization
