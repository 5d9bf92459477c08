// The README's quick start as a newcomer runs it: its blocks taken from README.md and run by
// bash from the checkout through the real binary, in a private HOME and XDG tree. The offline
// demo must print what the README says it prints; an online block without its key variable
// must stop at the loader's missing-variable error (no request is made).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/test_readme.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The README calls the binary as build/ostrawind from the repository root; the test's build
// tree may be another one.
std::string with_binary(std::string block) {
  const std::string written = "build/ostrawind ";
  for (auto at = block.find(written); at != std::string::npos; at = block.find(written, at)) {
    const std::string binary = quoted(OW_BINARY) + " ";
    block.replace(at, written.size(), binary);
    at += binary.size();
  }
  return block;
}

base::ReadmeExample example(const std::string& name) {
  for (auto& e : base::readme_examples(base::read_readme()))
    if (e.name == name) return e;
  ADD_FAILURE() << "README.md has no quick-start:" << name << " example";
  return {};
}

struct Ran {
  int status = -1;
  std::string out, err;
};

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-first-run-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache"}) fs::create_directories(root_ / d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The block as a bash script from the repository root, in an environment holding only the
  // private tree and PATH; a failing line ends it.
  Ran run_block(const std::string& block) {
    const fs::path script = root_ / "block.sh", out = root_ / "out.txt", err = root_ / "err.txt";
    std::ofstream(script) << "set -e\n" << with_binary(block);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    const std::string command = "cd " + quoted(OW_SOURCE_DIR) + " && timeout 120 env -i PATH=" + quoted(path) +
                                " HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                                " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                                quoted(root_ / "xdg/cache") + " bash " + quoted(script) + " </dev/null >" +
                                quoted(out) + " 2>" + quoted(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  fs::path root_;
};

TEST_F(FirstRun, OfflineDemoPrintsWhatTheReadmeSays) {
  const base::ReadmeExample offline = example("offline");
  ASSERT_EQ(offline.blocks.size(), 2u) << "the commands, then what they print";
  const Ran run = run_block(offline.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, offline.blocks[1]) << run.err;

  // The tool call really ran in the checkout: its output is in the session's shell log.
  bool listed = false;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "xdg/data"))
    if (e.path().filename() == "call-1.stdout") listed = listed || slurp(e.path()).find("README.md\n") != std::string::npos;
  EXPECT_TRUE(listed) << "no shell log of the scripted ls";
}

TEST_F(FirstRun, ModelsOfTheOfflineDemoAreWhatTheReadmeSays) {
  const base::ReadmeExample models = example("models");
  ASSERT_EQ(models.blocks.size(), 2u) << "the commands, then what they print";
  const Ran run = run_block(models.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, models.blocks[1]);
}

TEST_F(FirstRun, ConfigValidateOfTheOfflineDemoIsWhatTheReadmeSays) {
  const base::ReadmeExample validate = example("config-validate");
  ASSERT_EQ(validate.blocks.size(), 2u) << "the command, then what it prints";
  const Ran run = run_block(validate.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, validate.blocks[1]);
}

TEST_F(FirstRun, DoctorOfTheOfflineDemoIsWhatTheReadmeSays) {
  const base::ReadmeExample doctor = example("doctor");
  ASSERT_EQ(doctor.blocks.size(), 2u) << "the command, then what it prints";
  const Ran run = run_block(doctor.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  // The number of tools grows with the product; the rest is what a newcomer sees.
  const std::regex tools("tool registry \u2014 [0-9]+ tools");
  EXPECT_EQ(std::regex_replace(run.out, tools, "tool registry \u2014 N tools"),
            std::regex_replace(doctor.blocks[1], tools, "tool registry \u2014 N tools"));
}

TEST_F(FirstRun, ShippedFilesAreWhatTheReadmeSays) {
  const base::ReadmeExample vfs = example("vfs");
  ASSERT_EQ(vfs.blocks.size(), 2u) << "the command, then what it prints";
  const Ran run = run_block(vfs.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, vfs.blocks[1]);
}

// The install lines leave each shell's script where that shell looks; the completion tests
// load the scripts from these places.
TEST_F(FirstRun, CompletionInstallLinesWriteTheScripts) {
  const base::ReadmeExample completions = example("completions");
  ASSERT_EQ(completions.blocks.size(), 1u);
  const Ran run = run_block(completions.blocks[0]);
  EXPECT_EQ(run.status, 0) << run.err;
  const fs::path home = root_ / "home";
  for (const auto& [shell, path] : std::vector<std::pair<std::string, fs::path>>{
           {"bash", home / ".local/share/bash-completion/completions/ostrawind"},
           {"zsh", home / ".zfunc/_ostrawind"},
           {"fish", home / ".config/fish/completions/ostrawind.fish"},
           {"elvish", home / ".config/elvish/lib/ostrawind.elv"}}) {
    const Ran script = run_block("build/ostrawind completions " + shell + "\n");
    EXPECT_EQ(script.status, 0) << shell;
    EXPECT_FALSE(script.out.empty()) << shell;
    EXPECT_EQ(slurp(path), script.out) << shell;
  }
}

TEST_F(FirstRun, AnOnlineBlockWithoutItsKeyStopsAtTheMissingVariable) {
  const struct {
    const char* example;
    const char* variable;
  } rows[] = {
      {"messages", "ANTHROPIC_API_KEY"},
      {"responses", "OPENAI_API_KEY"},
      {"chat-completions", "OPENAI_API_KEY"},
      {"deepseek", "DEEPSEEK_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
  };
  const fs::path written = root_ / "xdg/config/ostrawind/config.yaml";
  for (const auto& row : rows) {
    const base::ReadmeExample online = example(row.example);
    ASSERT_EQ(online.blocks.size(), 1u) << row.example;
    std::error_code ec;
    fs::remove(written, ec);
    const Ran run = run_block(online.blocks[0]);
    EXPECT_EQ(run.status, 1) << row.example << ": " << run.err;
    EXPECT_EQ(run.out, "") << row.example;
    // The error names the file, the value's place in it and the way to write a literal "$".
    const std::string head = "Error: config load failed: env var $" + std::string(row.variable) + " referenced in " +
                             written.string() + " at /";
    EXPECT_TRUE(run.err.starts_with(head)) << row.example << ": " << run.err;
    EXPECT_TRUE(run.err.ends_with(" is not set (in a configuration file `$$` writes a literal `$`)\n"))
        << row.example << ": " << run.err;
    EXPECT_NE(run.err.find(", line "), std::string::npos) << row.example << ": " << run.err;
  }
}

}  // namespace
}  // namespace ow::e2e
