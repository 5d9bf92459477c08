// The configurations a newcomer copies: each README quick-start block and each folder of
// docs/examples, read from the checkout and loaded through the real loader, so that an example
// can never drift from what the loader accepts. Keys come from variables, never from the files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/test_readme.hpp"
#include "config/loader/effective/load.hpp"

namespace ow::config {
namespace {

namespace fs = std::filesystem;

struct Expected {
  ApiType api_type;
  std::string key_variable;   // empty: the provider needs no key
};

// What each example must turn into; an example without a row fails, so a new one is checked too.
const std::map<std::string, Expected> kReadmeExamples = {
    {"messages", {ApiType::Anthropic, "ANTHROPIC_API_KEY"}},
    {"responses", {ApiType::OpenAi, "OPENAI_API_KEY"}},
    {"chat-completions", {ApiType::OpenAiChatCompletions, "OPENAI_API_KEY"}},
    {"deepseek", {ApiType::DeepseekMessages, "DEEPSEEK_API_KEY"}},
    {"mistral", {ApiType::MistralChatCompletions, "MISTRAL_API_KEY"}},
};
const std::map<std::string, Expected> kExampleFolders = {
    {"offline", {ApiType::Test, ""}},
};
// Examples of commands, not of a configuration: tests/e2e/first_run_test.cpp runs them.
// The custom OpenRouter entry is a bare YAML block that tests/e2e/messages_vendors_test.cpp runs.
const std::set<std::string> kCommandExamples = {"config-validate", "models", "vfs", "completions", "openrouter-custom", "doctor", "update-check"};
constexpr std::string_view kDummyKey = "dummy-key-for-the-test";

class QuickStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ow-quick-start-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Loaded as the binary loads it: the user location from OSTRAWIND_CONFIG_PATH, a project
  // without configuration.
  std::expected<EffectiveConfig, Error> load(const fs::path& location, const std::map<std::string, std::string>& vars) {
    MapEnvironment env;
    env.set("HOME", (root_ / "home").string());
    env.set("OSTRAWIND_CONFIG_PATH", location.string());
    for (const auto& [name, value] : vars) env.set(name, value);
    RealCommandTiming timing;
    return load_effective_from_files(std::nullopt, root_ / "project/.ostrawind", LoadEffects{&env, &timing});
  }

  // The example loads with its key variable set, speaks its protocol, uses the variable's value
  // as its key and gives `exec` a model; without the variable it fails with the loader's error.
  void check(const std::string& name, const fs::path& location, const fs::path& file, const Expected& expected) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> vars;
    if (!expected.key_variable.empty()) vars.emplace(expected.key_variable, std::string(kDummyKey));
    auto loaded = load(location, vars);
    ASSERT_TRUE(loaded) << loaded.error().display();
    const Config& config = loaded->config;
    ASSERT_EQ(config.providers.size(), 1u);
    const ProviderConfig& provider = config.providers.front();
    EXPECT_EQ(provider.api_type, expected.api_type) << variant_name(provider.api_type);
    if (!expected.key_variable.empty()) {
      const auto key = provider.static_key_auth();
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->first, kDummyKey);
    }
    ASSERT_TRUE(loaded->full.model.has_value()) << "no model for exec";
    const auto model = config.models.find(*loaded->full.model);
    ASSERT_NE(model, config.models.end()) << *loaded->full.model;
    EXPECT_EQ(model->second.provider, provider.name);

    if (expected.key_variable.empty()) return;
    auto unset = load(location, {});
    ASSERT_FALSE(unset) << "the key must come from $" << expected.key_variable;
    // The place names the file and the value's document path.
    const std::string shown = unset.error().display();
    EXPECT_TRUE(shown.starts_with("env var $" + expected.key_variable + " referenced in " + file.string() + " at /")) << shown;
    EXPECT_TRUE(shown.ends_with(" is not set (in a configuration file `$$` writes a literal `$`)")) << shown;
  }

  fs::path root_;
};

TEST_F(QuickStart, EveryReadmeConfigurationLoads) {
  std::set<std::string> seen;
  for (const base::ReadmeExample& example : base::readme_examples(base::read_readme())) {
    if (kExampleFolders.contains(example.name)) continue;   // its file lives in docs/examples
    if (kCommandExamples.contains(example.name)) continue;
    const auto row = kReadmeExamples.find(example.name);
    ASSERT_NE(row, kReadmeExamples.end()) << "README example " << example.name << " has no row here";
    ASSERT_EQ(example.blocks.size(), 1u) << example.name << ": one fenced block between the markers";
    const std::string yaml = base::heredoc_body(example.blocks.front());
    ASSERT_FALSE(yaml.empty()) << example.name << ": the block writes its configuration with <<'EOF' ... EOF";
    const fs::path dir = root_ / example.name;
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml") << yaml;
    check(example.name, dir, dir / "config.yaml", row->second);
    seen.insert(example.name);
  }
  for (const auto& [name, expected] : kReadmeExamples) EXPECT_TRUE(seen.contains(name)) << name << " is not in README.md";
}

TEST_F(QuickStart, EveryExampleFolderLoadsFromTheCheckout) {
  const fs::path examples = fs::path(OW_SOURCE_DIR) / "docs/examples";
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(examples)) {
    const std::string name = entry.path().filename().string();
    const auto row = kExampleFolders.find(name);
    ASSERT_NE(row, kExampleFolders.end()) << "docs/examples/" << name << " has no row here";
    check(name, entry.path(), entry.path() / "config.yaml", row->second);
    seen.insert(name);
  }
  for (const auto& [name, expected] : kExampleFolders) EXPECT_TRUE(seen.contains(name)) << name;
}

}  // namespace
}  // namespace ow::config
