// web_search end to end: the test build ostrawind-e2e (its service hosts read from
// OW_E2E_WEB_SEARCH_<NAME>_URL) as daemon and as `exec`, in a fresh HOME with the scripted model,
// the permission rule and the search services in the user's configuration, against
// tests/peers/search_services.py on 127.0.0.1 over real sockets.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "search_services.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using Names = std::vector<std::string>;
const std::string kNotAvailable = "operation not available in this context: ";

class WebSearchDaemon : public DaemonSession {
 protected:
  void start(const std::string& rules, const Names& services) {
    ASSERT_TRUE(have_curl_and_python3());
    services_ = std::make_unique<SearchServices>(dir_.path() / "services");
    ASSERT_FALSE(services_->port().empty());
    configure(rules, services);
    spit(global() / "permissions.yaml", kAllowWebSearch);
    spit(project() / ".ostrawind" / "config.yaml", "{}\n");
    spawn();
  }
  void configure(const std::string& rules, const Names& services) {
    spit(global() / "config.yaml", scripted_config(rules, "daemon:\n  cache_warming: never\n" + search_block(services)));
  }
  // Posts `word`, waits for the model's "done-<word>" and the end of its turn (a prompt posted
  // while the turn still ends joins it) and gives the search's tool result.
  std::string turn(const std::string& word) {
    const std::size_t ended = count_of(slurp_or_empty(log_path()), "\"turn_outcome_v1\"");
    EXPECT_EQ(post_prompt(word), 202);
    EXPECT_TRUE(wait_for([&] {
      const std::string log = slurp_or_empty(log_path());
      return log.find("\"done-" + word + "\"") != std::string::npos && count_of(log, "\"turn_outcome_v1\"") > ended;
    }, 90))
        << word << "\n" << slurp_or_empty(log_path()) << daemon_log(daemon_.pid);
    return tool_result_text(slurp_or_empty(log_path()), word);
  }

  std::unique_ptr<SearchServices> services_;
};

TEST_F(WebSearchDaemon, TwoServicesTakeTurnsByCall) {
  start(search_step("a1") + search_step("a2"), {"exa", "brave"});
  const std::string first = turn("a1");
  EXPECT_TRUE(first.starts_with("[\n  {\n    \"title\": \"Brave one\",\n    \"url\": \"https://brave.example/1\",")) << first;
  const auto requests = services_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("service").as_string(), "brave");
  EXPECT_EQ(requests[0].at("method").as_string(), "GET");
  EXPECT_EQ(requests[0].at("path").as_string(), "/brave/res/v1/web/search?q=first%20query&count=5");
  EXPECT_EQ(requests[0].at("headers").at("x-subscription-token").as_string(), "key-brave");

  const std::string second = turn("a2");
  EXPECT_NE(second.find("\"title\": \"Exa summary\""), std::string::npos) << second;
  EXPECT_EQ(services_->services_asked(), (Names{"brave", "exa"}));
  // The key is secret: it is neither in the session's history nor in the daemon's log.
  EXPECT_EQ(slurp_or_empty(log_path()).find("key-brave"), std::string::npos);
  EXPECT_EQ(daemon_log(daemon_.pid).find("key-brave"), std::string::npos);
}

TEST_F(WebSearchDaemon, ARateLimitedServiceIsSkippedUntilANewDaemon) {
  start(search_step("b1") + search_step("b2"), {"brave", "exa"});
  services_->control(R"({"brave":{"status":429}})");
  EXPECT_NE(turn("b1").find("\"title\": \"Exa summary\""), std::string::npos);
  EXPECT_EQ(services_->services_asked(), (Names{"brave", "exa"}));
  EXPECT_NE(turn("b2").find("\"title\": \"Exa summary\""), std::string::npos);
  EXPECT_EQ(services_->services_asked(), (Names{"brave", "exa", "exa"})) << "brave stays benched";
  EXPECT_NE(daemon_log(daemon_.pid).find("benching failed web-search provider"), std::string::npos);

  services_->control("{}");
  stop_daemon(SIGTERM);
  configure(search_step("b3"), {"brave", "exa"});
  resume_daemon();
  EXPECT_TRUE(turn("b3").starts_with("[\n  {\n    \"title\": \"Brave one\""));
  EXPECT_EQ(services_->services_asked(), (Names{"brave", "exa", "exa", "brave"}));
}

TEST_F(WebSearchDaemon, AReloadTriesABenchedServiceAgain) {
  start(search_step("d1"), {"brave"});
  services_->control(R"({"brave":{"status":429}})");
  EXPECT_EQ(turn("d1"), kNotAvailable + "brave search failed with HTTP 429 (rate_limited)");
  services_->control("{}");
  configure(search_step("d2"), {"brave"});
  const std::string status = run_shell("curl -s --http1.1 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: "
                                       "application/json' --data '{}' -H 'Authorization: Bearer " + daemon_.token +
                                       "' http://127.0.0.1:" + std::to_string(daemon_.port) + "/reload")
                                 .out;
  EXPECT_EQ(status, "200") << daemon_log(daemon_.pid);
  EXPECT_TRUE(turn("d2").starts_with("[\n  {\n    \"title\": \"Brave one\""));
  EXPECT_EQ(services_->services_asked(), (Names{"brave", "brave"}));
}

TEST_F(WebSearchDaemon, TwoFailuresAreListedInAttemptOrder) {
  start(search_step("c1"), {"brave", "exa"});
  services_->control(R"({"brave":{"status":429},"exa":{"status":500}})");
  EXPECT_EQ(turn("c1"), kNotAvailable +
                            "all web search providers failed in this call: brave: HttpStatus { provider: Brave, status: "
                            "429 }; exa: HttpStatus { provider: Exa, status: 500 }");
}

// `ostrawind-e2e exec` in a fresh HOME with the configuration under XDG_CONFIG_HOME.
class WebSearchExec : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    char tmpl[] = "/tmp/ow-web-search-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"})
      fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(std::system(("cd " + quoted(project_) + " && git init -q .").c_str()), 0);
    services_ = std::make_unique<SearchServices>(root_ / "services");
    ASSERT_FALSE(services_->port().empty());
    spit(root_ / "xdg/config/ostrawind/permissions.yaml", kAllowWebSearch);
  }
  void TearDown() override {
    services_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  CommandResult exec(const std::string& config, const std::string& prompt) {
    std::error_code ec;
    fs::remove_all(root_ / "xdg/data", ec);   // one session per run
    fs::create_directories(root_ / "xdg/data");
    spit(root_ / "xdg/config/ostrawind/config.yaml", config);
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
  std::unique_ptr<SearchServices> services_;
};

// Each service alone: the request it gets and the first result the model reads.
TEST_F(WebSearchExec, EachServiceAnswersThroughTheProgram) {
  struct Row {
    std::string service, method, path, header, value, body, first_title;
  };
  const std::vector<Row> rows = {
      {"brave", "GET", "/brave/res/v1/web/search?q=rust%20async&count=2", "x-subscription-token", "key-brave", "",
       "Brave one"},
      {"tavily", "POST", "/tavily/search", "authorization", "Bearer key-tavily",
       R"({"query":"rust async","max_results":2})", "Tavily one"},
      {"exa", "POST", "/exa/search", "x-api-key", "key-exa",
       R"({"query":"rust async","numResults":2,"contents":{"text":true,"highlights":true,"summary":true}})",
       "Exa summary"},
      {"kagi", "POST", "/kagi/api/v1/search", "authorization", "Bearer key-kagi",
       R"({"query":"rust async","workflow":"search","limit":2})", "Kagi one"},
      {"parallel", "POST", "/parallel/v1/search", "x-api-key", "key-parallel",
       R"({"search_queries":["rust async"],"mode":"basic"})", "Parallel 1"},
      {"you", "POST", "/you/v1/search", "x-api-key", "key-you", R"({"query":"rust async","count":2})", "You one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    const std::size_t before = services_->requests().size();
    const CommandResult run =
        exec(scripted_config(search_step("go", "{query: \"rust async\", max_results: 2}"), search_block({row.service})),
             "go");
    EXPECT_EQ(run.out, "done-go\n") << slurp(root_ / "err.txt") << session_log();
    const auto requests = services_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.at("method").as_string(), row.method);
    EXPECT_EQ(r.at("path").as_string(), row.path);
    EXPECT_EQ(r.at("headers").at(row.header).as_string(), row.value);
    EXPECT_EQ(r.at("body").as_string(), row.body);
    const boost::json::value answer = boost::json::parse(tool_result_text(session_log(), "go"));
    ASSERT_EQ(answer.as_array().size(), 2u) << answer;
    EXPECT_EQ(answer.as_array()[0].at("title").as_string(), row.first_title);
  }
}

// Brave switched on in `config ui` (in tmux, the same fresh HOME) with its usual key reference;
// with the variable set, exec's web_search reaches the Brave stand-in with that key.
TEST_F(WebSearchExec, BraveSwitchedOnInTheConfiguratorAnswers) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const fs::path file = root_ / "xdg/config/ostrawind/config.yaml";
  spit(file, scripted_config(search_step("go", "{query: \"rust async\", max_results: 2}"), ""));
  const std::string env = "env -u TMUX HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                          " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                          quoted(root_ / "xdg/cache") + " BRAVE_SEARCH_API_KEY=key-brave ";
  {
    TmuxSession ui(TmuxOptions{
        {"bash", "--norc", "-c", "cd " + quoted(project_) + " && " + env + OW_BINARY + " config ui; echo exit=$?; sleep 600"},
        140, 44});
    ASSERT_TRUE(ui.wait_for(literal("Configure Ostrawind"), std::chrono::seconds(20))) << ui.screen();
    for (int i = 0; i < 7; ++i) ui.send_keys({"Tab"});
    ui.send_keys({"Enter"});
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Edit Search Provider: Brave"), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Space"});
    ui.send_keys({"Down"});
    ui.send_keys({"Down"});
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Updated Brave search integration."), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"C-s"});
    ASSERT_TRUE(ui.wait_for(literal("Saved config."), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Escape"});
    ASSERT_TRUE(ui.wait_for(literal("exit=0"), std::chrono::seconds(20))) << ui.screen();
  }
  const std::string saved = slurp(file);
  ASSERT_NE(saved.find("enabled: true\n        key: \"${BRAVE_SEARCH_API_KEY}\""), std::string::npos) << saved;
  const CommandResult run = run_shell("cd " + quoted(project_) + " && timeout 120 " + env + OW_BINARY +
                                      " exec 'go' </dev/null 2>" + quoted(root_ / "err.txt"));
  EXPECT_EQ(run.out, "done-go\n") << slurp(root_ / "err.txt") << session_log();
  const auto requests = services_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("service").as_string(), "brave");
  EXPECT_EQ(requests[0].at("headers").at("x-subscription-token").as_string(), "key-brave");
}

TEST_F(WebSearchExec, WithoutAServiceTheModelIsToldNoneIsConfigured) {
  const std::string config = scripted_config(search_step("go"), "integrations:\n  search:\n    providers:\n"
                                                                 "      exa: {enabled: false, key: key-exa}\n");
  EXPECT_EQ(exec(config, "go").out, "done-go\n") << slurp(root_ / "err.txt");
  EXPECT_EQ(tool_result_text(session_log(), "go"), kNotAvailable + "no web search providers are configured");
  EXPECT_TRUE(services_->requests().empty());
}

// The key comes from the environment, as the README shows.
TEST_F(WebSearchExec, TheKeyIsReadFromTheEnvironment) {
  ::setenv("OW_TEST_BRAVE_KEY", "from-env", 1);
  const std::string config = scripted_config(search_step("go"), "integrations:\n  search:\n    strategy: random\n"
                                                                 "    providers:\n      brave: {enabled: true, key: $OW_TEST_BRAVE_KEY}\n");
  EXPECT_EQ(exec(config, "go").out, "done-go\n") << slurp(root_ / "err.txt");
  ::unsetenv("OW_TEST_BRAVE_KEY");
  ASSERT_EQ(services_->requests().size(), 1u);
  EXPECT_EQ(services_->requests()[0].at("headers").at("x-subscription-token").as_string(), "from-env");
}

// The shipped skill, loaded by the model through the skill tool, carries its research sentence
// exactly when a search service is enabled.
TEST_F(WebSearchExec, TheClarifyingSkillOffersResearchOnlyWithASearchService) {
  const std::string phrase = ", and look up external behaviour in primary sources";
  const std::string rules =
      "        - {matcher: {substring: \"think\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: skill, "
      "input: {name: \"ostrawind:clarifying-problems\"}}]}}}\n"
      "        - {matcher: {history_contains: \"think\"}, count: 1, response: {text: \"done\"}}\n";
  spit(root_ / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: web_search}, {tool: skill}]\n");
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const std::string config =
        scripted_config(rules, "daemon:\n  spice_level: 2\n" + (enabled ? search_block({"kagi"}) : std::string()));
    EXPECT_EQ(exec(config, "think").out, "done\n") << slurp(root_ / "err.txt");
    const std::string skill = tool_result_text(session_log(), "s1");
    EXPECT_NE(skill.find("check the history of the files involved"), std::string::npos) << skill;
    EXPECT_EQ(skill.find(phrase) != std::string::npos, enabled) << skill;
  }
}

// The system prompt's web search guidance comes with an enabled service only.
TEST_F(WebSearchExec, TheSystemPromptGuidesSearchesOnlyWithAService) {
  const std::string rules =
      "        - {matcher: {system_prompt_contains: \"## Searching the web\"}, response: {text: \"guided\"}}\n"
      "        - {matcher: {substring: \"hello\"}, response: {text: \"plain\"}}\n";
  EXPECT_EQ(exec(scripted_config(rules, search_block({"parallel"})), "hello").out, "guided\n") << slurp(root_ / "err.txt");
  EXPECT_EQ(exec(scripted_config(rules), "hello").out, "plain\n") << slurp(root_ / "err.txt");
}

}  // namespace
}  // namespace ow::e2e
