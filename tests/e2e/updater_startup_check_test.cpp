// The check an interactive start makes for a newer release, end to end in tmux: an installed
// copy of the test build in a fresh HOME, the signed feed on a TLS FakeServer (updater_feed.hpp),
// the scripted provider in the user layer. The server's request log shows whether a start
// looked; `continue` of a session that does not exist runs the check and then stops, which
// keeps the rows that only count requests quick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/test_peers.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/registry.hpp"
#include "tmux.hpp"
#include "updater_feed.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMissingSession = "000000-nosuchsession";

std::string sha256_hex(const std::string& bytes) {
  const auto sum = base::sha256(bytes);
  return base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class StartupUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(updater::testing::have_minisign(), "minisign");
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import zipfile' >/dev/null 2>&1") == 0, "python3");
    server_ = std::make_unique<UpdateFeedServer>(home_.path() / "feed");
    installed_ = std::make_unique<InstalledCopy>(home_.path());
    ASSERT_TRUE(server_->key().ok() && installed_->ok());
    spit(home_.path() / "public.key", server_->key().public_text());
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
  }
  fs::path sessions_dir() const { return home_.data_root() / "sessions"; }
  fs::path record() const { return home_.data_root() / "update_check.json"; }

  // Release 0.10.3 made from the installed copy (its version bytes patched unless `patch` is
  // false), published as latest; `stable` is the stable entry.
  void publish_release(bool patch = true, const std::string& stable = "0.10.2") {
    const std::string zip = installed_->release_zip(home_.path(), "0.10.3", patch);
    server_->feed().put_signed("/channels.json", updater::testing::index_json(4, {server_->key().id()}, "0.10.3", stable),
                               server_->key(), {&server_->key()});
    server_->publish_manifest("0.10.3",
                              updater::testing::targets_json(server_->base(), "0.10.3", sha256_hex(zip), zip.size()));
    server_->feed().files["/0.10.3/linux-amd64/ostrawind.zip"] = zip;
  }
  std::size_t requests() const { return server_->targets().size(); }

  // The installed copy in the project, in tmux, with only the variables it needs; `tail` goes
  // after the arguments (a redirection).
  void start(const std::string& args, const std::string& extra_env = {}, const std::string& tail = {},
             const std::string& feed = {}) {
    tmux_.reset();
    const std::string command =
        "cd " + quoted(home_.project()) + " && env -i PATH=\"$PATH\" TERM=\"$TERM\" HOME=" + quoted(home_.home()) +
        " SSL_CERT_FILE=" + quoted(server_->ca_file()) + " OW_E2E_UPDATE_FEED_URL=" +
        quoted(fs::path(feed.empty() ? server_->base() : feed)) + " OW_E2E_UPDATE_PUBLIC_KEY=\"$(cat " +
        quoted(home_.path() / "public.key") + ")\" OSTRAWIND_LOG=debug " + extra_env + " " + quoted(installed_->path()) +
        " " + args + " " + tail + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", command}, 160, 45});
  }
  bool wait(const std::string& pattern, std::chrono::milliseconds limit = 30s) const {
    return tmux_->wait_for(std::regex(pattern), limit);
  }
  // The check ran (or not) and `continue` stopped on the missing session.
  void continue_missing(const std::string& extra_env = {}, const std::string& tail = {}, const std::string& feed = {}) {
    start("continue " + std::string(kMissingSession), extra_env, tail, feed);
    ASSERT_TRUE(wait("exit=1")) << tmux_->screen();
  }
  std::string logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_.home(), ec))
      if (e.path().extension() == ".log") out += slurp(e.path());
    return out;
  }
  void write_record(const std::string& last_check, std::uint64_t highest_seq = 3) const {
    spit(record(), R"({"schema_version":1,"last_check":")" + last_check + R"(","highest_seq":)" +
                       std::to_string(highest_seq) + "}");
  }

  UpdateHome home_;
  std::unique_ptr<UpdateFeedServer> server_;
  std::unique_ptr<InstalledCopy> installed_;
  std::optional<TmuxSession> tmux_;
};

TEST_F(StartupUpdateCheck, AcceptingInstallsAndStartsTheNewProgramWithoutAskingAgain) {
  publish_release();
  start("");
  ASSERT_TRUE(wait("Update available: 0\\.10\\.2 → 0\\.10\\.3")) << tmux_->screen();
  ASSERT_TRUE(wait("Update now\\? \\[y/N\\]")) << tmux_->screen();
  tmux_->send_literal("y");
  tmux_->send_keys({"Enter"});
  // The updated program comes up as the interface, and does not ask again.
  ASSERT_TRUE(wait("perms: ", 60s)) << tmux_->screen();
  EXPECT_EQ(home_.run(installed_->path(), "--version", *server_).out, "ostrawind 0.10.3\n");
  EXPECT_EQ(tmux_->screen().find("Update now?"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const boost::json::object state = boost::json::parse(slurp(record())).as_object();
  EXPECT_EQ(state.at("schema_version"), 1);
  EXPECT_EQ(state.at("highest_seq"), 0);
  EXPECT_TRUE(std::string(state.at("last_check").as_string()).ends_with("+00:00")) << slurp(record());
  EXPECT_EQ(slurp(home_.data_root() / "update" / "update.seq"), "4");
}

TEST_F(StartupUpdateCheck, DecliningOpensTheInterfaceOnTheOldVersionAndTheDayIsNotAskedAgain) {
  publish_release();
  struct Row {
    const char* name;
    std::vector<std::string> keys;
    const char* literal;
  };
  const Row rows[] = {{"n", {"Enter"}, "n"}, {"empty line", {"Enter"}, ""}, {"end of input", {"C-d"}, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record());
    start("");
    ASSERT_TRUE(wait("Update now\\? \\[y/N\\]")) << tmux_->screen();
    if (*row.literal) tmux_->send_literal(row.literal);
    tmux_->send_keys(row.keys);
    EXPECT_TRUE(wait("perms: ", 60s)) << tmux_->screen();
    EXPECT_TRUE(fs::exists(record()));
    TearDown();
  }
  EXPECT_TRUE(slurp(installed_->path()) == installed_->original()) << "the installed copy is unchanged";
  // Within the day nothing is asked: no request, and the interface opens straight away.
  const std::size_t asked = requests();
  start("");
  EXPECT_TRUE(wait("perms: ", 60s)) << tmux_->screen();
  EXPECT_EQ(requests(), asked);
  EXPECT_EQ(tmux_->screen().find("Update available"), std::string::npos);
}

TEST_F(StartupUpdateCheck, NewAndContinueAskButNoAttachAndExecNeverLook) {
  publish_release();
  // A detached start and a one-shot run look at nothing and write nothing.
  ASSERT_EQ(home_.run(installed_->path(), "new --no-attach", *server_).status, 0);
  home_.run(installed_->path(), "exec hi", *server_);
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(record()));
  TearDown();

  start("new");
  EXPECT_TRUE(wait("Update now\\? \\[y/N\\]")) << tmux_->screen();
  tmux_->send_literal("n");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("perms: ", 60s)) << tmux_->screen();
  TearDown();

  // `continue` asks before it looks for the session.
  fs::remove(record());
  start("continue " + std::string(kMissingSession));
  EXPECT_TRUE(wait("Update now\\? \\[y/N\\]")) << tmux_->screen();
  tmux_->send_literal("n");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("exit=1")) << tmux_->screen();
}

TEST_F(StartupUpdateCheck, TheRecordAllowsOneCheckADay) {
  server_->publish(4, "0.10.2", "0.10.2");   // nothing newer: no prompt
  const base::Timestamp now = base::now_utc();
  const auto at = [&](std::int64_t offset) {
    return base::format_rfc3339({now.seconds + offset, 0}, base::TimestampStyle::offset);
  };
  struct Row {
    const char* name;
    std::string record;
    bool asks;
  };
  const Row rows[] = {
      {"23 hours ago", at(-23 * 3600), false},
      {"25 hours ago", at(-25 * 3600), true},
      {"three days ahead", at(3 * 86'400), false},
      {"eight days ahead", at(8 * 86'400), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_record(row.record);
    const std::size_t before = requests();
    continue_missing();
    EXPECT_EQ(requests() > before, row.asks);
    const boost::json::object state = boost::json::parse(slurp(record())).as_object();
    EXPECT_EQ(state.at("highest_seq"), 3) << "carried forward";
    EXPECT_EQ(state.at("last_check") != boost::json::value(row.record), row.asks);
  }
  // A record that does not parse is no record: checked, and written anew with highest_seq 0.
  spit(record(), "{not json");
  const std::size_t before = requests();
  continue_missing();
  EXPECT_GT(requests(), before);
  EXPECT_EQ(boost::json::parse(slurp(record())).at("highest_seq"), 0);
}

TEST_F(StartupUpdateCheck, WithoutATerminalOrWhenTurnedOffNothingIsAsked) {
  publish_release();
  struct Row {
    const char* name;
    std::string env;
    std::string tail;
  };
  const Row rows[] = {
      {"standard input from a file", "", "< /dev/null"},
      {"the skip variable, even empty", "OSTRAWIND_SKIP_UPDATE_CHECK=", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    continue_missing(row.env, row.tail);
  }
  spit(home_.user_config(), std::string(kSpawnConfig) + "updates:\n  automatic_check: false\n");
  continue_missing();
  EXPECT_EQ(requests(), 0u);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(StartupUpdateCheck, AFeedThatFailsIsLoggedAndTheStartGoesOn) {
  // Unreachable: the session starts, the day's check is used up, the floor is not touched.
  spit(home_.data_root() / "update" / "update.seq", "2");
  start("", "", "", "https://127.0.0.1:" + std::to_string(httpc::testing::free_port()));
  EXPECT_TRUE(wait("perms: ", 60s)) << tmux_->screen();
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(slurp(home_.data_root() / "update" / "update.seq"), "2");
  std::string logged = logs();
  EXPECT_NE(logged.find("update check: network check failed; skipping (fail-open)"), std::string::npos);
  TearDown();

  // The index's failures, as the log names them.
  struct Row {
    const char* name;
    std::optional<std::string> raw;   // none: no index at all
    std::string logged;
  };
  const std::string big(300'000, ' ');
  const Row rows[] = {
      {"404", std::nullopt, "fetch error: not found: "},
      {"announced too large", hts::head(200, "OK", {"Content-Length: 300000"}) + big,
       "network error: response too large: 300000 bytes (limit 262144)"},
      {"too large without a length", hts::head(200, "OK", {"Connection: close"}) + big,
       "network error: response exceeded 262144 byte limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record());
    server_->reset();
    if (row.raw) server_->override_target("/channels.json", *row.raw);
    continue_missing();
    EXPECT_TRUE(eventually([&] { return logs().find(row.logged) != std::string::npos; })) << logs().substr(0, 3000);
  }
}

TEST_F(StartupUpdateCheck, TheStableChannelIsComparedEvenWhenLatestIsNewer) {
  server_->publish(4, "0.10.4", "0.10.3");
  spit(home_.user_config(), std::string(kSpawnConfig) + "updates:\n  channel: stable\n");
  start("continue " + std::string(kMissingSession));
  EXPECT_TRUE(wait("Update available: 0\\.10\\.2 → 0\\.10\\.3\n")) << tmux_->screen();
  tmux_->send_literal("n");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("exit=1")) << tmux_->screen();
}

TEST_F(StartupUpdateCheck, AnAcceptedReleaseThatFailsItsSanityCheckEndsTheStart) {
  publish_release(false);
  start("");
  ASSERT_TRUE(wait("Update now\\? \\[y/N\\]")) << tmux_->screen();
  tmux_->send_literal("y");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(wait("Error: update sanity check failed: version string not found in binary; expected 0\\.10\\.3"))
      << tmux_->screen();
  EXPECT_TRUE(wait("exit=1")) << tmux_->screen();
  EXPECT_TRUE(slurp(installed_->path()) == installed_->original());
}

}  // namespace
}  // namespace ow::e2e
