// The Copilot CLI bridge through the real program: a fresh HOME whose user configuration names a
// GitHub Copilot provider next to the scripted one, and whose cache holds the CLI stand-in
// (tests/peers/fake_copilot.py) in the pinned directory, verified as a user places it by hand.
// What the stand-in logged shows whether, and how often, the CLI was started and stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <regex>
#include <thread>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "daemon/process_files/registry.hpp"
#include "copilot_stand_in.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"

namespace ow::e2e {
namespace {

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

constexpr std::string_view kPinId = kCopilotPinId;

class CopilotRuntime : public CopilotStandInTree {
 protected:
  void SetUp() override {
    prepare(spawn_config_with("  gh:\n    kind: {type: catalog, name: copilot}\n"));
    spit(dir_ / "scenario.json", R"({"log":")" + log().string() + R"("})");
  }

  fs::path pin_dir() const { return copilot_pin_dir(dir_ / "xdg/cache"); }
  std::string stand_in_log() const { return fs::exists(log()) ? slurp(log()) : std::string(); }
  void scenario(const std::string& extra) const {
    spit(dir_ / "scenario.json", R"({"log":")" + log().string() + "\"" + extra + "}");
  }
  CommandResult status(const std::string& binary, const std::string& env = {}) const {
    return run_shell("cd " + quoted(project()) + " && env " + env + " " + binary + " auth provider status --provider gh </dev/null 2>" +
                     quoted(dir_ / "status.err"));
  }
  std::string err() const { return slurp(dir_ / "status.err"); }
  // A release archive whose `copilot` is the stand-in, and the environment that points the test
  // build at a TLS server serving it under the pinned digest (`digest_of` the bytes given).
  std::string archive() const {
    fs::create_directories(dir_ / "archive");
    fs::copy_file(fs::path(OW_SOURCE_DIR) / "tests/peers/fake_copilot.py", dir_ / "archive" / "copilot",
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir_ / "archive" / "copilot", fs::perms::owner_all);
    EXPECT_EQ(run_shell("tar czf " + quoted(dir_ / "a.tar.gz") + " -C " + quoted(dir_ / "archive") + " copilot").status, 0);
    return slurp(dir_ / "a.tar.gz");
  }
  // A TLS release host answering every GET with `bytes`; its CA is written to ca.pem.
  std::unique_ptr<httpc::testing::FakeServer> release_host(const std::string& bytes) {
    tls_ = httpc::testing::TlsMaterial::generate();
    spit(dir_ / "ca.pem", tls_.ca_pem);
    return std::make_unique<httpc::testing::FakeServer>(
        [bytes](const httpc::testing::Recorded&) {
          return httpc::testing::Script{{{httpc::testing::head(200, "OK", {"Content-Length: " + std::to_string(bytes.size())}) + bytes}}};
        },
        &tls_);
  }
  std::string release_env(std::uint16_t port, std::string_view digest_of) const {
    const auto digest = base::sha256(digest_of);
    return "SSL_CERT_FILE=" + quoted(dir_ / "ca.pem") + " OW_E2E_COPILOT_RELEASE_HOST=https://127.0.0.1:" + std::to_string(port) +
           " OW_E2E_COPILOT_PIN_SHA256=" + base::hex_encode(std::span<const std::uint8_t>(digest));
  }

  httpc::testing::TlsMaterial tls_;
};

TEST_F(CopilotRuntime, StatusNamesTheSignedInAccountOrTheMissingSignIn) {
  seed_pin();
  struct Row {
    std::string login;
    std::string line;
  };
  for (const Row& row : {Row{R"("octo")", "Provider 'gh' is signed in to GitHub Copilot as octo.\n"},
                         Row{"null", "Provider 'gh' is not signed in: install Copilot CLI and run /login\n"}}) {
    SCOPED_TRACE(row.login);
    fs::remove(log());
    scenario(R"(,"login":)" + row.login);
    const CommandResult run = status(OW_PLAIN_BINARY);
    EXPECT_EQ(run.out, row.line) << err();
    EXPECT_EQ(count_of(stand_in_log(), "\"event\": \"start\""), 1u) << stand_in_log();
    EXPECT_EQ(count_of(stand_in_log(), "\"event\": \"exit\""), 1u) << stand_in_log();
  }
}

TEST_F(CopilotRuntime, AnEmptyCacheWithoutAReleaseHostFailsBeforeAnyNetwork) {
  const CommandResult run = status(OW_PLAIN_BINARY);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(err().find("copilot runtime acquisition failed: failed to download Copilot runtime artifact from "), std::string::npos)
      << err();
  EXPECT_NE(err().find("no Copilot download host is set in this build"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(pin_dir() / "copilot"));
  EXPECT_EQ(stand_in_log(), "");
}

TEST_F(CopilotRuntime, TheFirstStatusInstallsFromTheReleaseHostAndTheSecondUsesTheCache) {
  const std::string bytes = archive();
  const auto served = release_host(bytes);
  const httpc::testing::FakeServer& host = *served;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(status(OW_BINARY, release_env(host.port(), bytes)).out, "Provider 'gh' is signed in to GitHub Copilot as octo.\n") << err();
    ASSERT_EQ(host.requests().size(), 1u);
  }
  EXPECT_EQ(host.requests().front().method, "GET");
  const std::string archive_name = kPinId.ends_with("arm64") ? "copilot-linux-arm64.tar.gz" : "copilot-linux-x64.tar.gz";
  EXPECT_EQ(host.requests().front().target, "/github/copilot-cli/releases/download/v1.0.121-1/" + archive_name);
  EXPECT_TRUE(fs::exists(pin_dir() / ".verified.json"));
}

TEST_F(CopilotRuntime, ATamperedArchiveIsRefusedAndLeavesNoDownload) {
  const std::string bytes = archive();
  const auto served = release_host(bytes);
  const httpc::testing::FakeServer& host = *served;
  const CommandResult run = status(OW_BINARY, release_env(host.port(), "other bytes"));
  EXPECT_NE(run.status, 0);
  const auto actual = base::sha256(bytes);
  const auto pinned = base::sha256(std::string_view("other bytes"));
  const std::string archive_name = kPinId.ends_with("arm64") ? "copilot-linux-arm64.tar.gz" : "copilot-linux-x64.tar.gz";
  EXPECT_NE(err().find("copilot runtime acquisition failed: Copilot runtime checksum mismatch for " + archive_name + ": expected " +
                       base::hex_encode(std::span<const std::uint8_t>(pinned)) + ", got " +
                       base::hex_encode(std::span<const std::uint8_t>(actual)) + "\n"),
            std::string::npos)
      << err();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pin_dir(), ec))
    EXPECT_EQ(entry.path().filename().string().find(".tar.gz"), std::string::npos) << entry.path();
  EXPECT_FALSE(fs::exists(pin_dir() / "copilot"));
}

TEST_F(CopilotRuntime, TwoProcessesResolvingAtOnceDownloadOnce) {
  const std::string bytes = archive();
  const auto served = release_host(bytes);
  const httpc::testing::FakeServer& host = *served;
  const std::string env = release_env(host.port(), bytes);
  auto first = std::async(std::launch::async, [&] { return status(OW_BINARY, env).out; });
  const std::string second = run_shell("cd " + quoted(project()) + " && env " + env + " " + OW_BINARY +
                                       " auth provider status --provider gh </dev/null 2>/dev/null")
                                 .out;
  EXPECT_EQ(first.get(), "Provider 'gh' is signed in to GitHub Copilot as octo.\n") << err();
  EXPECT_EQ(second, "Provider 'gh' is signed in to GitHub Copilot as octo.\n");
  EXPECT_EQ(host.requests().size(), 1u);
}

TEST_F(CopilotRuntime, ADaemonListsTheAccountsModelsAtStartStopsTheCliAndStopsCleanly) {
  seed_pin();
  const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
  const auto records = daemon::registry::list_and_cleanup(dir_ / "data" / "sessions");
  ASSERT_EQ(records.size(), 1u);
  const pid_t pid = static_cast<pid_t>(records.front().pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  // The daemon came back to us as a subreaper's orphan; wait for its orderly exit.
  for (int i = 0; i < 1500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The catalog's discovery ran the CLI once and stopped it again.
  EXPECT_EQ(count_of(stand_in_log(), "\"event\": \"start\""), 1u) << stand_in_log();
  EXPECT_EQ(count_of(stand_in_log(), "\"event\": \"exit\""), 1u) << stand_in_log();
  std::string logs;
  for (const auto& entry : fs::directory_iterator(dir_ / "data" / "logs")) logs += slurp(entry.path());
  EXPECT_FALSE(fs::is_empty(dir_ / "xdg/cache/ostrawind/provider-catalogs/copilot"));  // the listing was cached
  EXPECT_EQ(logs.find("cannot serve"), std::string::npos) << logs;
}

}  // namespace
}  // namespace ow::e2e
