// GET /files served in process over a real socket with curl, where the test reaches what the
// daemon's API cannot set yet: a pushed working directory, a cache invalidation, a time-to-live
// of 0 and the agent-block checker of the project.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"

namespace ow::daemon::routes {
namespace {

using Files = std::vector<std::string>;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// HOME set (or unset, for nullptr) for its lifetime. The process's environment may change only
// while no other thread reads it: a fixture holds one before its harness, so that it is set
// before the daemon's threads start and restored after they are joined.
class DaemonHome {
 public:
  explicit DaemonHome(std::optional<const char*> value) : changed_(value.has_value()) {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    if (!value) return;
    if (*value) {
      ::setenv("HOME", *value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;
  ~DaemonHome() {
    if (!changed_) return;
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  bool changed_;
  std::optional<std::string> saved_;
};

class FilesRouteTest : public ::testing::Test {
 protected:
  FilesRouteTest() = default;
  // The daemon under test sees HOME as `home` (unset for nullptr).
  explicit FilesRouteTest(const char* home) : home_(home) {}

  void SetUp() override {
    if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
      OW_SKIP_WITHOUT_PEER(false, "curl");
    }
  }
  void write(const std::string& relative, const std::string& text = "") {
    const auto path = harness_.dir() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string get(const std::string& query) {
    return shell("curl -s --http1.1 -H 'Authorization: Bearer " + harness_.token() + "' 'http://127.0.0.1:" +
                 std::to_string(harness_.port()) + "/files" + query + "'");
  }
  Files files(const std::string& query) {
    const std::string body = get(query);
    Files out;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(body, error);
    if (error || !value.is_object()) return {"<" + body + ">"};
    for (const auto& f : value.at("files").as_array()) out.emplace_back(f.as_string());
    return out;
  }
  void push(const std::filesystem::path& dir) {
    harness_.state()->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(dir); });
  }
  void set_ttl(std::uint64_t secs) {
    auto config = std::make_shared<config::EffectiveConfig>(*harness_.state()->models.config.load());
    if (!config->config.daemon) config->config.daemon.emplace();
    config->config.daemon->file_catalog.cache_ttl_secs = secs;
    harness_.state()->models.config.store(config);
  }

  DaemonHome home_{std::nullopt};   // before the harness: see DaemonHome
  testing::RouteHarness harness_;
};

TEST_F(FilesRouteTest, APushedDirectoryReRootsTheCatalogAndAnchorsDotPaths) {
  write("work/src/a.rs");
  write("work/src/deep/b.rs");
  write("work/srcx/c.rs");
  write("work/top.rs");
  push(harness_.dir() / "work" / "src");
  EXPECT_EQ(files("?query="), (Files{"a.rs", "deep/", "deep/b.rs"}));
  EXPECT_EQ(files("?query=b.rs"), (Files{"deep/b.rs"}));
  EXPECT_EQ(files("?path=./deep"), (Files{"b.rs"}));
  EXPECT_EQ(files("?path=./.."), (Files{"src/", "srcx/", "top.rs"}));
  // ".." starts from the project root whatever is pushed.
  const Files parent = files("?path=..");
  EXPECT_NE(std::find(parent.begin(), parent.end(), harness_.dir().filename().string() + "/"), parent.end());
  // A pushed directory outside the project leaves the catalog whole; "." follows it.
  push(harness_.dir().parent_path());
  const Files whole = files("");
  EXPECT_NE(std::find(whole.begin(), whole.end(), "work/src/a.rs"), whole.end());
  EXPECT_NE(std::find_if(whole.begin(), whole.end(), [](const std::string& f) { return f.starts_with("work/"); }),
            whole.end());
  const Files above = files("?path=.");
  EXPECT_NE(std::find(above.begin(), above.end(), harness_.dir().filename().string() + "/"), above.end());
}

TEST_F(FilesRouteTest, AnInvalidationOrATimeToLiveOfZeroWalksAgain) {
  write("one.txt");
  base::log::Capture capture;
  EXPECT_EQ(files("?query=.txt"), (Files{"one.txt"}));
  write("two.txt");
  EXPECT_EQ(files("?query=.txt"), (Files{"one.txt"})) << "served from the cache";
  harness_.state()->services.file_catalog_cache->invalidate();
  EXPECT_EQ(files("?query=.txt"), (Files{"one.txt", "two.txt"}));
  set_ttl(0);
  write("three.txt");
  EXPECT_EQ(files("?query=.txt"), (Files{"one.txt", "three.txt", "two.txt"}));
  EXPECT_EQ(capture.lines_with_message("GET /files cold \u2014 building").size(), 3u);
  EXPECT_EQ(capture.lines_with_message("GET /files cache hit").size(), 1u);
  const auto responses = capture.lines_with_message("GET /files handler response");
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_NE(responses[0].find("\"mode\":\"query\""), std::string::npos) << responses[0];
  EXPECT_NE(responses[0].find("\"file_count\":1"), std::string::npos) << responses[0];
}

// A builder that never delivers (its client went away mid-walk) costs a request both 30 s waits,
// then its own unregistered walk, whose store ends the wedged registration.
TEST_F(FilesRouteTest, AWedgedBuilderIsOutwaitedAndItsRegistrationCleared) {
  write("one.txt");
  auto cache = harness_.state()->services.file_catalog_cache;
  const services::FileCatalogKey key{cache->generation(), false, true};
  services::BuildStart wedged = cache->start_build(key, std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<services::BuildStart::Build>(wedged.v));
  services::BuildStart waiter = cache->start_build(key, std::chrono::seconds(30));
  ASSERT_TRUE(std::holds_alternative<services::BuildStart::Wait>(waiter.v));
  base::log::Capture capture;
  EXPECT_EQ(files("?query=one"), (Files{"one.txt"}));
  EXPECT_EQ(capture.lines_with_message("GET /files cold \u2014 awaiting same-key winner").size(), 2u);
  EXPECT_EQ(capture.lines_with_message("GET /files cold \u2014 same-key winner wedged; building synchronously").size(),
            1u);
  auto& receiver = std::get<services::BuildStart::Wait>(waiter.v).receiver;
  EXPECT_FALSE(receiver.has_changed().has_value()) << "the registration is gone";
  EXPECT_TRUE(std::holds_alternative<services::BuildStart::Fresh>(cache->start_build(key, std::chrono::seconds(30)).v));
}

// HOME unset or empty: "~" names no directory, so nothing is listed.
class FilesRouteUnusableHomeTest : public FilesRouteTest, public ::testing::WithParamInterface<const char*> {
 protected:
  FilesRouteUnusableHomeTest() : FilesRouteTest(GetParam()) {}
};

TEST_P(FilesRouteUnusableHomeTest, HomeListsNothing) {
  EXPECT_EQ(get("?path=~"), R"({"files":[]})");
  EXPECT_EQ(get("?path=~/x"), R"({"files":[]})");
}

INSTANTIATE_TEST_SUITE_P(UnsetAndEmpty, FilesRouteUnusableHomeTest,
                         ::testing::Values(static_cast<const char*>(nullptr), ""));

TEST_F(FilesRouteTest, AgentBlockedEntriesAreNeverSent) {
  write(".agentblock", "vault\n*.key\n");
  write("vault/a.txt");
  write("open/b.key");
  write("open/c.txt");
  harness_.state()->guards.agent_block_checker.set(
      protections::LazyAgentBlockChecker::make(harness_.dir(), false, nullptr));
  const Files catalog = files("");
  EXPECT_NE(std::find(catalog.begin(), catalog.end(), "open/c.txt"), catalog.end());
  for (const char* hidden : {"vault/", "vault/a.txt", "open/b.key"})
    EXPECT_EQ(std::find(catalog.begin(), catalog.end(), hidden), catalog.end()) << hidden;
  EXPECT_EQ(files("?query=key"), Files{});
  EXPECT_EQ(files("?path=./open"), (Files{"c.txt"}));
  const Files top = files("?path=.");
  EXPECT_EQ(std::find(top.begin(), top.end(), "vault/"), top.end());
}

}  // namespace
}  // namespace ow::daemon::routes
