// The Codex token store on real files: the eleven keys, the strict read, and the fallback
// location under the data root when the auth directory is relocated. The relocation cannot be
// undone within a process, so every test sets its own (the data root's own "auth" directory
// plays "no override").
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "account_files/testing/account_fixtures.hpp"
#include "codex_auth/token_store.hpp"
#include "core/ids/directories.hpp"

namespace ow::codex_auth {
namespace {

namespace fs = std::filesystem;
using account_testing::ScopedDataRoot;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

CodexTokenRecord sample(std::string access = "access-1") {
  CodexTokenRecord record;
  record.version = 1;
  record.issuer = "https://auth.codex.invalid";
  record.client_id = "app_1";
  record.is_fedramp_account = false;
  record.access_token = std::move(access);
  record.refresh_token = "refresh-1";
  record.last_refresh = base::Timestamp{1'700'000'000, 0};
  return record;
}

TEST(CodexTokenStore, WritesElevenKeysInOrderAndReadsAbsentOptionals) {
  ScopedDataRoot root;
  core::set_auth_dir_override(root.data_root() / "auth");
  ASSERT_TRUE(write("work", sample()));
  const fs::path file = root.data_root() / "auth" / "codex" / "work.json";
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"issuer\": \"https://auth.codex.invalid\",\n"
            "  \"client_id\": \"app_1\",\n"
            "  \"account_id\": null,\n"
            "  \"plan_type\": null,\n"
            "  \"is_fedramp_account\": false,\n"
            "  \"access_token\": \"access-1\",\n"
            "  \"access_token_expires_at\": null,\n"
            "  \"refresh_token\": \"refresh-1\",\n"
            "  \"refresh_token_expires_at\": null,\n"
            "  \"last_refresh\": \"2023-11-14T22:13:20Z\"\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto parse = [](std::string text) { return parse_record(text); };
  const std::string minimal = R"({"version":1,"issuer":"i","client_id":"c","is_fedramp_account":true,"access_token":"a",)"
                              R"("refresh_token":"r","last_refresh":"2023-11-14T22:13:20Z"})";
  auto read_minimal = parse(minimal);
  ASSERT_TRUE(read_minimal) << read_minimal.error().display();
  EXPECT_FALSE(read_minimal->account_id || read_minimal->plan_type || read_minimal->access_token_expires_at ||
               read_minimal->refresh_token_expires_at);
  std::string no_fedramp = minimal;
  no_fedramp.erase(no_fedramp.find("\"is_fedramp_account\":true,"), 26);
  auto refused = parse(no_fedramp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("token store json error: ")) << refused.error().display();
}

TEST(CodexTokenStore, FallbackLocationIsReadRewrittenAndDeletedWhereTheRecordIs) {
  ScopedDataRoot root;
  const fs::path override_dir = root.root() / "relocated";
  core::set_auth_dir_override(override_dir);
  const fs::path primary = override_dir / "codex" / "work.json";
  const fs::path fallback = root.data_root() / "auth" / "codex" / "work.json";
  fs::create_directories(fallback.parent_path());
  std::ofstream(fallback) << record_text(sample("in-fallback"));

  auto got = read("work");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->access_token, "in-fallback");
  ASSERT_TRUE(write("work", sample("rewritten")));
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_EQ(parse_record(slurp(fallback))->access_token, "rewritten");
  EXPECT_TRUE(fs::exists(override_dir / "codex" / "work.lock"));   // the lock stays override-aware

  // Once a file exists under the override, reads and writes use it.
  fs::create_directories(primary.parent_path());
  std::ofstream(primary) << record_text(sample("in-override"));
  EXPECT_EQ((*read("work"))->access_token, "in-override");
  ASSERT_TRUE(write("work", sample("second")));
  EXPECT_EQ(parse_record(slurp(primary))->access_token, "second");
  EXPECT_EQ(parse_record(slurp(fallback))->access_token, "rewritten");

  // A bad primary is reported, never passed over for the fallback.
  std::ofstream(primary) << "{";
  EXPECT_FALSE(read("work"));

  ASSERT_TRUE(remove("work"));
  EXPECT_FALSE(fs::exists(primary));
  EXPECT_FALSE(fs::exists(fallback));
  ASSERT_TRUE(remove("work"));
}

}  // namespace
}  // namespace ow::codex_auth
