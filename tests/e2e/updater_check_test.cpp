// `ostrawind update --check` end to end: the test build ostrawind-e2e against a signed feed on
// a TLS FakeServer (updater_feed.hpp), with documents signed by minisign at test time; the
// server's request log shows how far each run got. The product binary takes none of the test
// settings and sends nothing.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "base/test_readme.hpp"
#include "updater_feed.hpp"

namespace ow::e2e {
namespace {

using Targets = std::vector<std::string>;

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(updater::testing::have_minisign(), "minisign");
    server_ = std::make_unique<UpdateFeedServer>(home_.path() / "feed");
    ASSERT_TRUE(server_->key().ok());
  }
  RunResult update(const std::string& args, const std::string& extra_env = {}) {
    return home_.run(OW_BINARY, "update " + args, *server_, extra_env);
  }
  Targets index_requests() const {
    const std::string id = server_->key().id();
    return {"/channels.json", "/channels.json.minisig", "/channels.json.minisig." + id};
  }
  Targets all_requests(const std::string& version) const {
    Targets out = index_requests();
    const std::string id = server_->key().id();
    for (const std::string& suffix : std::vector<std::string>{"", ".minisig", ".minisig." + id})
      out.push_back("/" + version + "/manifest.json" + suffix);
    return out;
  }

  UpdateHome home_;
  std::unique_ptr<UpdateFeedServer> server_;
};

TEST_F(UpdateCheck, ANewerReleaseIsReportedAndTheFloorRecorded) {
  server_->publish(7, "0.10.3", "0.10.2");
  RunResult r = update("--check");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "Update available: 0.10.2 → 0.10.3 (channel: latest)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server_->targets(), all_requests("0.10.3"));
  EXPECT_EQ(slurp(home_.data_root() / "update" / "update.seq"), "7");

  r = update("--check --format json");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"update_available\",\"current_version\":\"0.10.2\",\"available_version\":\"0.10.3\","
                   "\"channel\":\"latest\",\"target_version\":null}\n");

  // The stable channel, named on the command line, reads no configuration at all: a user
  // configuration that does not load is not even noticed.
  spit(home_.user_config(), "updates: [not, a, block\n");
  r = update("--check --channel stable");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ostrawind 0.10.2 is up to date\n");
  EXPECT_EQ(r.err, "");
  // Without --channel the same configuration is warned about, and latest is used.
  r = update("--check");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Warning: could not load config (")) << r.err;
  EXPECT_TRUE(r.err.ends_with("); using the default update channel 'latest'. Pass --channel to choose a channel "
                              "without loading config.\n"))
      << r.err;
  EXPECT_EQ(r.out, "Update available: 0.10.2 → 0.10.3 (channel: latest)\n");
  // The user layer's channel.
  spit(home_.user_config(), std::string(kSpawnConfig) + "updates:\n  channel: stable\n");
  r = update("--check --format json");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"up_to_date\",\"current_version\":\"0.10.2\",\"available_version\":null,"
                   "\"channel\":\"stable\",\"target_version\":null}\n");
}

TEST_F(UpdateCheck, TheGuideExampleRuns) {
  std::vector<std::string> blocks;
  for (auto& example : base::readme_examples(slurp(fs::path(OW_SOURCE_DIR) / "docs" / "updates.md")))
    if (example.name == "update-check") blocks = example.blocks;
  ASSERT_EQ(blocks.size(), 2u) << "the guide's update example has its command and its output";
  ASSERT_TRUE(blocks[0].starts_with("ostrawind ") && blocks[0].ends_with("\n")) << blocks[0];
  blocks[0].pop_back();
  server_->publish(2, "0.10.3", "0.10.3");
  const RunResult r = home_.run(OW_BINARY, blocks[0].substr(std::string("ostrawind ").size()), *server_);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, blocks[1]);
}

TEST_F(UpdateCheck, TheRunningVersionIsUpToDate) {
  server_->publish(3, "0.10.2", "0.10.2");
  RunResult r = update("--check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ostrawind 0.10.2 is up to date\n");
  r = update("--check --format json");
  EXPECT_EQ(r.out, "{\"status\":\"up_to_date\",\"current_version\":\"0.10.2\",\"available_version\":null,"
                   "\"channel\":\"latest\",\"target_version\":null}\n");
  // Without --check nothing newer means nothing to do.
  r = update("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Ostrawind 0.10.2 is already up to date\n");
  // A pinned version bypasses the newer-than test.
  r = update("--check --target-version 0.10.2 --format json");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"update_available\",\"current_version\":\"0.10.2\",\"available_version\":\"0.10.2\","
                   "\"channel\":\"latest\",\"target_version\":\"0.10.2\"}\n");
}

TEST_F(UpdateCheck, HelpListsTheOptions) {
  const RunResult r = update("--help");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string option : {"--channel <CHANNEL>", "--target-version <TARGET_VERSION>", "--check",
                                   "--format <FORMAT>", "Check for available updates without applying them"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
  const RunResult bad = update("--channel nightly");
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(server_->targets().empty());
}

TEST_F(UpdateCheck, EachRefusalStopsWhereItIsFound) {
  const std::string id = server_->key().id();
  const std::string manifest = "/0.10.3/manifest.json";
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    Targets requests;
  };
  const auto index_then = [&](Targets more) {
    Targets out = index_requests();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const std::vector<Row> rows = {
      {"index seq below the stored floor",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         spit(home_.data_root() / "update" / "update.seq", "9");
       },
       "anti-rollback: feed seq 5 is older than last seen 9", index_requests()},
      {"a legacy signature",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->feed().put_signed("/channels.json", updater::testing::index_json(5, {id}, "0.10.3", "0.10.2"),
                                    server_->key(), {&server_->key()}, true);
       },
       "signature verification failed: <primary>: no trusted key verifies the primary signature",
       {"/channels.json", "/channels.json.minisig"}},
      {"a redirect to another host",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         const std::string elsewhere = "https://localhost:" + server_->base().substr(server_->base().rfind(':') + 1);
         server_->override_target("/channels.json",
                                  hts::head(302, "Found", {"Location: " + elsewhere + "/moved", "Content-Length: 0"}));
         server_->override_target("/moved", hts::head(200, "OK", {"Content-Length: 2"}) + "{}");
       },
       "URL does not match trusted base URL profile: host mismatch: expected '127.0.0.1', got 'localhost'",
       {"/channels.json", "/moved"}},
      {"a 4,097-byte index",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         std::string doc = updater::testing::index_json(5, {id}, "0.10.3", "0.10.2");
         doc.append(4097 - doc.size(), ' ');
         server_->feed().put_signed("/channels.json", doc, server_->key(), {&server_->key()});
       },
       "document exceeds size limit: 4097 bytes (max 4096)", {"/channels.json"}},
      {"a manifest with five targets",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->publish_manifest("0.10.3", updater::testing::targets_json(server_->base(), "0.10.3", kZeroSha, 1) +
                                                 ",\n\"linux-riscv64\": {\"url\": \"" + server_->base() +
                                                 "/x\", \"sha256\": \"" + kZeroSha + "\", \"size\": 1}");
       },
       "schema validation error: targets must have exactly 4 entries, got 5", index_then({manifest})},
      {"an upper-case sha256",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->publish_manifest("0.10.3", updater::testing::targets_json(server_->base(), "0.10.3",
                                                                            std::string(64, 'A'), 1));
       },
       "schema validation error: targets.linux-amd64.sha256 must be 64-char lowercase hex", index_then({manifest})},
      {"a required key missing from the keyring",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->feed().put_signed("/channels.json",
                                    updater::testing::index_json(5, {id, "00000000DEADBEEF"}, "0.10.3", "0.10.2"),
                                    server_->key(), {&server_->key()});
       },
       "untrusted key ID in required_keys: 00000000DEADBEEF", {"/channels.json"}},
      {"a manifest announcing 262,145 bytes",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->override_target(manifest, hts::head(200, "OK", {"Content-Length: 262145"}));
       },
       "fetch error: network error: response too large: 262145 bytes (limit 262144)", index_then({manifest})},
      {"a manifest streamed past 262,144 bytes",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         server_->override_target(manifest, hts::head(200, "OK", {"Transfer-Encoding: chunked"}) +
                                                hts::chunk(std::string(262144, ' ')) + hts::chunk("x") + "0\r\n\r\n");
       },
       "fetch error: response body size 262145 bytes exceeds transport limit 262144 bytes", index_then({manifest})},
      {"a malformed update.seq",
       [&] {
         server_->publish(5, "0.10.3", "0.10.2");
         spit(home_.data_root() / "update" / "update.seq", "abc\n");
       },
       "anti-rollback sequence state error: malformed anti-rollback sequence state at " +
           (home_.data_root() / "update" / "update.seq").string() +
           ": invalid digit found in string; remove or repair the file and retry the update",
       {}},
  };
  for (const auto& row : rows) {
    fs::remove_all(home_.data_root());
    server_->reset();
    row.arrange();
    for (const std::string format : {"", " --format json"}) {
      const std::size_t before = server_->targets().size();
      const RunResult r = update("--check" + format);
      EXPECT_EQ(r.status, 2) << row.name;
      EXPECT_EQ(r.out, "") << row.name;
      EXPECT_EQ(r.err, "Error: " + row.error + "\n") << row.name;
      Targets asked = server_->targets();
      asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(asked, row.requests) << row.name;
    }
  }
}

TEST_F(UpdateCheck, AHeldUpdateLockTimesOut) {
  server_->publish(5, "0.10.3", "0.10.2");
  const fs::path lock = home_.data_root() / "update.lock";
  fs::create_directories(lock.parent_path());
  // Another process holds the outer lock for longer than the command waits.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    spit(home_.path() / "held", "");
    ::sleep(30);
    ::_exit(0);
  }
  for (int i = 0; i < 600 && !fs::exists(home_.path() / "held"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(home_.path() / "held"));
  const RunResult r = update("--check");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: failed to acquire update lock: update lock error: timed out acquiring update lock\n");
  EXPECT_TRUE(server_->targets().empty());
}

TEST_F(UpdateCheck, TheProductTakesNoTestFeed) {
  server_->publish(5, "0.10.3", "0.10.2");
  const RunResult r = home_.run(OW_PLAIN_BINARY, "update --check", *server_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: URL does not match trusted base URL profile: invalid base URL: empty URL\n");
  EXPECT_TRUE(server_->targets().empty());
}

}  // namespace
}  // namespace ow::e2e
