// web_fetch end to end: `ostrawind exec` and the daemon in a fresh HOME with the model (the
// offline scripted provider), the permission rule and the web settings in the user's own
// configuration, fetching from tests/peers/web_site.py on 127.0.0.1 over real sockets. Each
// scripted step is answered only when the previous result holds what it should, so a run that
// ends in "done" walked the whole path.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

// The web site, its port and its request log.
class Site {
 public:
  explicit Site(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/peers/web_site.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), (dir_ / "port").c_str(), (dir_ / "log").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(dir_ / "port")) port_ = slurp(dir_ / "port");
  }
  ~Site() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  std::string log() const { return fs::exists(dir_ / "log") ? slurp(dir_ / "log") : std::string(); }
  const std::string& port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// Four steps: the HTML page, the long text page, its second page, then "done" once the cached
// page came back.
std::string walk_rules(const Site& site) {
  return "        - {matcher: {substring: \"fetchall\"}, count: 1, response: {tool_use: {calls: [{id: w1, name: "
         "web_fetch, input: {url: \"" + site.url("/page.html") + "\"}}]}}}\n"
         "        - {matcher: {history_contains: \"Some *emphasis* and [a link](/other).\"}, count: 1, response: "
         "{tool_use: {calls: [{id: w2, name: web_fetch, input: {url: \"" + site.url("/text30k") + "\"}}]}}}\n"
         "        - {matcher: {history_contains: \"\\\"truncated\\\": true\"}, count: 1, response: {tool_use: {calls: "
         "[{id: w3, name: web_fetch, input: {url: \"" + site.url("/text30k") + "\", offset: 12000}}]}}}\n"
         "        - {matcher: {history_contains: \"\\\"cached\\\": true\"}, count: 1, response: {text: \"done\"}}\n";
}

constexpr std::string_view kAllow = "version: 2\nallow: [{tool: web_fetch}]\n";

class WebFetchExec : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    char tmpl[] = "/tmp/ow-web-fetch-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"})
      fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(std::system(("cd " + quoted(project_) + " && git init -q .").c_str()), 0);
    site_ = std::make_unique<Site>(root_ / "site");
    ASSERT_FALSE(site_->port().empty());
  }
  void TearDown() override {
    site_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  CommandResult exec(const std::string& prompt) {
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                            quoted(root_ / "xdg/cache") + " ";
    return run_shell("cd " + quoted(project_) + " && timeout 120 " + env + OW_BINARY + " exec '" + prompt + "'" +
                     " </dev/null 2>" + quoted(root_ / "err.txt"));
  }
  std::string session_log() const {
    for (const auto& e : fs::directory_iterator(root_ / "xdg/data/ostrawind/sessions-v1"))
      if (fs::exists(e.path() / "log.jsonl")) return slurp(e.path() / "log.jsonl");
    return {};
  }

  fs::path root_, project_;
  std::unique_ptr<Site> site_;
};

TEST_F(WebFetchExec, ReadsMarkdownAndPagesFromTheCache) {
  spit(root_ / "xdg/config/ostrawind/config.yaml", scripted_config(walk_rules(*site_)));
  spit(root_ / "xdg/config/ostrawind/permissions.yaml", kAllow);
  const CommandResult run = exec("fetchall");
  EXPECT_EQ(run.out, "done\n") << slurp(root_ / "err.txt") << session_log();
  const std::string log = site_->log();
  EXPECT_EQ(count_of(log, " /page.html"), 1u) << log;
  EXPECT_EQ(count_of(log, " /text30k"), 1u) << "the second page came from the cache: " << log;
  const std::string session = session_log();
  EXPECT_NE(session.find("\\\"total_length\\\": 30000"), std::string::npos) << session;
  EXPECT_NE(session.find("\\\"format\\\": \\\"markdown\\\""), std::string::npos);
}

TEST_F(WebFetchExec, DisallowHttpRefusesAPrivateAddressWithoutARequest) {
  const std::string rules =
      "        - {matcher: {substring: \"private\"}, count: 1, response: {tool_use: {calls: [{id: p1, name: web_fetch, "
      "input: {url: \"http://10.255.255.1:" + site_->port() + "/text30k\"}}]}}}\n"
      "        - {matcher: {history_contains: \"permission denied\"}, count: 1, response: {tool_use: {calls: [{id: p2, "
      "name: web_fetch, input: {url: \"http://LOCALHOST:" + site_->port() + "/text30k\"}}]}}}\n"
      "        - {matcher: {history_contains: \"\\\"total_length\\\": 30000\"}, count: 1, response: {text: \"done\"}}\n";
  spit(root_ / "xdg/config/ostrawind/config.yaml",
       scripted_config(rules, "daemon:\n  web: {web_fetch_disallow_http: true}\n"));
  spit(root_ / "xdg/config/ostrawind/permissions.yaml", kAllow);
  const CommandResult run = exec("private");
  EXPECT_EQ(run.out, "done\n") << slurp(root_ / "err.txt") << session_log();
  EXPECT_EQ(site_->log(), "localhost:" + site_->port() + " /text30k\n");
}

class WebFetchDaemon : public DaemonSession {};

TEST_F(WebFetchDaemon, AScriptedPromptWalksThePages) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  Site site(dir_.path() / "site");
  ASSERT_FALSE(site.port().empty());
  // The user's layer, which the spawn hands the daemon as its global configuration folder.
  spit(global() / "config.yaml", scripted_config(walk_rules(site), "daemon:\n  cache_warming: never\n"));
  spit(global() / "permissions.yaml", kAllow);
  spit(project() / ".ostrawind" / "config.yaml", "{}\n");
  spawn();
  ASSERT_EQ(post_prompt("fetchall"), 202);
  EXPECT_TRUE(wait_for([&] { return slurp_or_empty(log_path()).find("\"done\"") != std::string::npos; }, 90))
      << slurp_or_empty(log_path());
  EXPECT_EQ(count_of(site.log(), " /text30k"), 1u) << site.log();
}


// Extraction through the "mini" tier, a group of two scripted models: the first stalls on the
// heading request and the second answers it; an answer past the cap and a tool call end the call
// at once.
TEST_F(WebFetchDaemon, ExtractionAsksTheMiniTier) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  Site site(dir_.path() / "site");
  ASSERT_FALSE(site.port().empty());
  ::setenv("OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS", "200", 1);
  auto call = [&](std::string_view word, std::string_view path, std::string_view extract) {
    return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
           std::string(word) + ", name: web_fetch, input: {url: \"" + site.url(path) + "\", extract: \"" +
           std::string(extract) + "\"}}]}}}\n";
  };
  const std::string main_rules =
      call("extone", "/page.html", "find the heading") + call("exttwo", "/text30k", "a big answer") +
      call("extthree", "/text30k", "use a tool") +
      "        - {matcher: {history_contains: \"The heading reads Web page\"}, count: 1, response: {text: \"done1\"}}\n"
      "        - {matcher: {history_contains: \"model_query response exceeded output cap\"}, count: 1, response: "
      "{text: \"done2\"}}\n"
      "        - {matcher: {history_contains: \"model_query response contained tool_use block\"}, count: 1, response: "
      "{text: \"done3\"}}\n";
  auto provider = [](std::string_view name, std::string_view rules) {
    return "  " + std::string(name) + ":\n    kind: {type: custom_open_ai_compatible}\n    protocol: test\n"
           "    url: \"http://127.0.0.1:9\"\n    auth: {type: no_auth}\n    test:\n      rules:\n" + std::string(rules) +
           "      default: error\n";
  };
  const std::string first_mini =
      "        - {matcher: {history_contains: \"a big answer\"}, response: {text: \"" + std::string(20001, 'x') + "\"}}\n"
      "        - {matcher: {history_contains: \"use a tool\"}, response: {tool_use: {calls: [{id: t1, name: glob, "
      "input: {pattern: x}}]}}}\n"
      "        - {matcher: {history_contains: \"find the heading\"}, response: hang}\n";
  const std::string second_mini =
      "        - {matcher: {history_contains: \"Document content:\\n# Web page\"}, response: {text: \"The heading reads "
      "Web page\"}}\n";
  spit(global() / "config.yaml",
       "providers:\n" + provider("scripted", main_rules) + provider("sa", first_mini) + provider("sb", second_mini) +
           "models:\n"
           "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
           "  a: {provider: sa, provider_name: a-1, class: mini, context_window: 100000}\n"
           "  b: {provider: sb, provider_name: b-1, class: mini, context_window: 100000}\n"
           "modelgroups:\n  \"ostrawind:default_model_mini\": [a, b]\n"
           "daemon:\n  cache_warming: never\n  log_level: debug\n");
  spit(global() / "permissions.yaml", kAllow);
  spit(project() / ".ostrawind" / "config.yaml", "{}\n");
  spawn();
  ::unsetenv("OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS");
  for (const auto& [prompt, done] : {std::pair{"extone", "done1"}, {"exttwo", "done2"}, {"extthree", "done3"}}) {
    ASSERT_EQ(post_prompt(prompt), 202);
    EXPECT_TRUE(wait_for([&] { return slurp_or_empty(log_path()).find(std::string("\"") + done + "\"") != std::string::npos; }, 90))
        << prompt << "\n" << slurp_or_empty(log_path()) << daemon_log(daemon_.pid);
  }
  const std::string log = daemon_log(daemon_.pid);
  EXPECT_EQ(count_of(log, "web_fetch.extraction_timeout"), 1u) << log;
  EXPECT_NE(log.find("stream_idle"), std::string::npos) << log;
  // The document is cached even when its extraction fails: /text30k was fetched once.
  EXPECT_EQ(count_of(site.log(), " /text30k"), 1u) << site.log();
}

}  // namespace
}  // namespace ow::e2e
