// The credential inventory over a real credentials tree, the process environment and a
// configuration: which values count as secrets and which files and variables are passed over.
#include "capability_catalog/inventory.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "config/provider.hpp"

namespace ow::capability_catalog {
namespace {

namespace fs = std::filesystem;

bool holds(const core::CredentialInventory& inventory, std::string_view secret) {
  return std::ranges::find(inventory.secrets(), secret) != inventory.secrets().end();
}

void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the fallback MCP directory inside the test's tree and restores the environment after.
class Inventory : public ::testing::Test {
 protected:
  Inventory() {
    remember("XDG_DATA_HOME");
    remember("OSTRAWIND_DATA_PATH");
    ::unsetenv("OSTRAWIND_DATA_PATH");
    ::setenv("XDG_DATA_HOME", (data_.path()).c_str(), 1);
  }
  ~Inventory() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void remember(const std::string& name) {
    if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
    const char* value = ::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  base::TempDir base_;
  base::TempDir data_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Inventory, CredentialFilesCountByKeyNameLengthAndPlace) {
  struct Row {
    std::string what;
    std::string file;   // under the base directory
    std::string text;
    std::string secret;
    bool counts;
  };
  const std::vector<Row> rows = {
      {"an upper-case key in an array of objects", "a.json", R"([{"OPENAI_API_KEY": "sk-array-00000001"}])",
       "sk-array-00000001", true},
      {"a plural name", "b.json", R"({"api_keys": "sk-plural-00000002"})", "sk-plural-00000002", false},
      {"a name that only starts like one", "c.json", R"({"tokens_used": "sk-starts-00000003"})", "sk-starts-00000003",
       false},
      {"seven bytes", "d.json", R"({"token": "1234567"})", "1234567", false},
      {"eight bytes", "e.json", R"({"token": "12345678"})", "12345678", true},
      {"a prefixed name, deep inside", "f.json", R"({"outer": {"list": [{"github_refresh_token": "sk-deep-00000004"}]}})",
       "sk-deep-00000004", true},
      {"a credential name holding an object walks it", "g.json", R"({"secret": {"password": "sk-inner-00000005"}})",
       "sk-inner-00000005", true},
      {"a value that is not a string", "h.json", R"({"password": 1234567890123})", "1234567890123", false},
      {"a malformed file beside valid ones", "i.json", R"({"token": "sk-broken-00000006")", "sk-broken-00000006", false},
      {"another extension", "j.txt", R"({"token": "sk-text-00000007"})", "sk-text-00000007", false},
      {"a file directly in mcp", "mcp/k.json", R"({"access_token": "sk-mcp-root-00000008"})", "sk-mcp-root-00000008",
       false},
      {"a file of an MCP server", "mcp/srv/l.json", R"({"access_token": "sk-mcp-srv-00000009"})",
       "sk-mcp-srv-00000009", true},
      {"a nested directory is no server's", "nested/m.json", R"({"token": "sk-nested-00000010"})", "sk-nested-00000010",
       false},
  };
  for (const Row& row : rows) put_file(base_ / row.file, row.text);
  fs::create_directories(base_ / "dir.json");
  // The fallback MCP directory sits under the data root: its server directories count too.
  put_file(data_ / "ostrawind/auth/mcp/other/n.json", R"({"client_secret": "sk-fallback-00000011"})");

  const core::CredentialInventory inventory = collect_credential_inventory_from(base_.path());
  for (const Row& row : rows) EXPECT_EQ(holds(inventory, row.secret), row.counts) << row.what;
  EXPECT_TRUE(holds(inventory, "sk-fallback-00000011"));
}

TEST_F(Inventory, EnvironmentVariablesCountBySuffixAndLength) {
  struct Row {
    std::string name;
    std::string value;
    bool counts;
  };
  const std::vector<Row> rows = {
      {"X_TOKEN", "env-token-0000001", true},
      {"OSTRAWIND_X_TOKEN", "env-own-00000002", false},
      {"db_password", "env-lower-0000003", true},
      {"AWS_SECRET_ACCESS_KEY", "env-access-000004", true},
      {"SHORT_TOKEN", "1234567", false},
      {"X_TOKEN_FILE", "env-file-00000005", false},
      {"SECRET_PLAIN_VALUE", "env-plain-0000006", false},
      {"BROKEN_TOKEN", "\xff\xfe-not-utf8-07", false},
  };
  for (const Row& row : rows) set(row.name, row.value);
  const core::CredentialInventory inventory = collect_credential_inventory_from(base_.path());
  for (const Row& row : rows) EXPECT_EQ(holds(inventory, row.value), row.counts) << row.name;
}

TEST_F(Inventory, TheDaemonsInventoryAddsTheConfiguredKeys) {
  // Without a base directory the credentials directory is the data root's.
  put_file(data_ / "ostrawind/auth/device.json", R"({"refresh_token": "sk-device-0000001"})");
  config::Config config;
  for (const auto& [name, key] : {std::pair{"long", "sk-literal-00000002"}, std::pair{"short", "sk-7byt"}}) {
    config::ProviderConfig provider;
    provider.name = name;
    config::RuntimeProviderAuthConfig::StaticKey static_key;
    static_key.key = key;
    provider.auth = config::RuntimeProviderAuthConfig{static_key};
    config.providers.push_back(provider);
  }
  const core::CredentialInventory inventory = collect_credential_inventory(config);
  EXPECT_TRUE(holds(inventory, "sk-device-0000001"));
  EXPECT_TRUE(holds(inventory, "sk-literal-00000002"));
  EXPECT_FALSE(holds(inventory, "sk-7byt"));
}

}  // namespace
}  // namespace ow::capability_catalog
