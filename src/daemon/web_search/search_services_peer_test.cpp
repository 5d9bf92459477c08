// web_search against tests/peers/search_services.py, the six services' stand-ins on 127.0.0.1
// over real sockets, reached through the test build's settings (OW_E2E_WEB_SEARCH_<NAME>_URL):
// each service's request bytes and answer mapping, malformed answers and statuses, the input
// checks, rotation, failover and benching.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "httpc/testing/python_peer.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/web/http_client.hpp"
#include "daemon/web_search/providers.hpp"
#include "daemon/web_search/web_search_tool.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

extern char** environ;

namespace ow::daemon::web_search {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string text_of(const core::ToolOutput& out) {
  const auto* text = std::get_if<std::string>(&out.content.value);
  return text ? *text : std::string("<not text>");
}

constexpr const char* kServices[] = {"brave", "tavily", "exa", "kagi", "parallel", "you"};

class SearchServicesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    peer_.emplace("search_services.py");
    root_ = peer_->root();
    port_ = peer_->port();
    ASSERT_FALSE(port_.empty()) << "the search services did not start";
    for (const char* service : kServices) {
      std::string env = "OW_E2E_WEB_SEARCH_" + std::string(service) + "_URL";
      for (char& c : env) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ::setenv(env.c_str(), ("http://127.0.0.1:" + port_ + "/" + service).c_str(), 1);
    }
  }
  void TearDown() override { peer_.reset(); }

  void control(std::string_view json) { spit(root_ / "control", json); }
  // One JSON object per request the services received, oldest first.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(fs::exists(root_ / "log") ? slurp(root_ / "log") : std::string());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::vector<std::string> services_asked() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("service").as_string());
    return out;
  }

  // A configuration enabling `services` (in the order given), each with the key "key-<name>".
  static std::shared_ptr<const config::EffectiveConfig> configured(std::vector<std::string> services,
                                                                   config::SearchStrategy strategy = config::SearchStrategy::round_robin) {
    config::SearchIntegrationConfig search;
    search.strategy = strategy;
    auto& p = search.providers;
    for (const auto& s : services) {
      config::SearchApiKeyProviderConfig block{true, "key-" + s};
      if (s == "brave") p.brave = block;
      if (s == "tavily") p.tavily = block;
      if (s == "exa") p.exa = block;
      if (s == "kagi") p.kagi = block;
      if (s == "parallel") p.parallel = block;
      if (s == "you") p.you = block;
    }
    auto effective = std::make_shared<config::EffectiveConfig>();
    effective->config.integrations = config::IntegrationsConfig{};
    effective->config.integrations->search = std::move(search);
    return effective;
  }

  core::ToolOutput call(const WebSearchRuntime& runtime, std::string_view input) {
    const WebSearchTool tool(runtime);
    core::ToolContext context(root_, {}, nullptr, "s", "a");
    rt::Runtime rt({.worker_threads = 2, .thread_name = "ow-test"});
    return rt.block_on(tool.execute(boost::json::parse(input), context));
  }
  static WebSearchRuntime runtime_for(std::shared_ptr<const config::EffectiveConfig> config) {
    return WebSearchRuntime::from_config_snapshot(std::move(config), nullptr);
  }

  fs::path root_;
  std::optional<httpc::testing::PythonPeer> peer_;
  std::string port_;
};

constexpr std::string_view kBrave = R"([
  {
    "title": "Brave one",
    "url": "https://brave.example/1",
    "snippet": "Brave first",
    "published_at": "2 days ago",
    "source": "Brave Site"
  },
  {
    "title": "Brave two",
    "url": "https://brave.example/2"
  }
])";
constexpr std::string_view kTavily = R"([
  {
    "title": "Tavily one",
    "url": "https://tavily.example/1",
    "snippet": "Tavily first",
    "score": 0.87,
    "metadata": {
      "favicon": "https://tavily.example/f.ico"
    }
  },
  {
    "title": "Tavily two",
    "url": "https://tavily.example/2",
    "snippet": "Tavily second",
    "score": 1.0
  }
])";
constexpr std::string_view kExa = R"([
  {
    "title": "Exa summary",
    "url": "https://exa.example/1",
    "snippet": "the summary",
    "published_at": "2025-01-02T00:00:00.000Z",
    "source": "Ann",
    "score": 0.5,
    "metadata": {
      "highlights": [
        "h1",
        "h2"
      ],
      "favicon": "https://exa.example/f.ico"
    }
  },
  {
    "title": "Exa text",
    "url": "https://exa.example/2",
    "snippet": "only text"
  },
  {
    "title": "Exa highlight",
    "url": "https://exa.example/3",
    "snippet": "first highlight",
    "metadata": {
      "highlights": [
        "first highlight",
        "second"
      ]
    }
  },
  {
    "title": "Exa bare",
    "url": "https://exa.example/4",
    "metadata": {
      "favicon": "https://exa.example/g.ico"
    }
  },
  {
    "title": "Exa none",
    "url": "https://exa.example/5"
  }
])";
constexpr std::string_view kKagi = R"([
  {
    "title": "Kagi one",
    "url": "https://kagi.example/1",
    "snippet": "Kagi first",
    "published_at": "2024-05-06T00:00:00Z"
  },
  {
    "title": "Kagi without url",
    "url": "",
    "snippet": "no address"
  }
])";
constexpr std::string_view kParallel = R"([
  {
    "title": "Parallel 1",
    "url": "https://parallel.example/1",
    "snippet": "excerpt 1",
    "published_at": "2024-02-01"
  },
  {
    "title": "Parallel 2",
    "url": "https://parallel.example/2",
    "snippet": "excerpt 2",
    "published_at": "2024-02-02"
  }
])";
constexpr std::string_view kYou = R"([
  {
    "title": "You one",
    "url": "https://you.example/1",
    "snippet": "You description",
    "published_at": "2024-01-01T00:00:00"
  },
  {
    "title": "You two",
    "url": "https://you.example/2",
    "snippet": "You snippet"
  }
])";

TEST_F(SearchServicesPeer, EachServiceGetsItsRequestAndItsAnswerIsMapped) {
  struct Row {
    std::string service;
    std::string input;
    std::string method, path, auth_header, auth_value, body;
    std::string_view answer;
  };
  const std::vector<Row> rows = {
      {"brave", R"({"query":"  rust async\t"})", "GET", "/brave/res/v1/web/search?q=rust%20async&count=5",
       "x-subscription-token", "key-brave", "", kBrave},
      {"tavily", R"({"query":"rust async","max_results":null})", "POST", "/tavily/search", "authorization",
       "Bearer key-tavily", R"({"query":"rust async","max_results":5})", kTavily},
      {"exa", R"({"query":"rust async"})", "POST", "/exa/search", "x-api-key", "key-exa",
       R"({"query":"rust async","numResults":5,"contents":{"text":true,"highlights":true,"summary":true}})", kExa},
      {"kagi", R"({"query":"rust async","max_results":7})", "POST", "/kagi/api/v1/search", "authorization",
       "Bearer key-kagi", R"({"query":"rust async","workflow":"search","limit":7})", kKagi},
      // No count is sent; the seven answers are cut to two.
      {"parallel", R"({"query":"rust async","max_results":2})", "POST", "/parallel/v1/search", "x-api-key",
       "key-parallel", R"({"search_queries":["rust async"],"mode":"basic"})", kParallel},
      {"you", R"({"query":"rust async","max_results":50})", "POST", "/you/v1/search", "x-api-key", "key-you",
       R"({"query":"rust async","count":20})", kYou},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service);
    const std::size_t before = requests().size();
    const core::ToolOutput out = call(runtime_for(configured({row.service})), row.input);
    ASSERT_FALSE(out.is_error) << text_of(out);
    EXPECT_EQ(text_of(out), row.answer);
    const auto seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    const boost::json::object& r = seen.back();
    EXPECT_EQ(r.at("method").as_string(), row.method);
    EXPECT_EQ(r.at("path").as_string(), row.path);
    const auto& headers = r.at("headers").as_object();
    ASSERT_TRUE(headers.contains(row.auth_header)) << boost::json::serialize(headers);
    EXPECT_EQ(headers.at(row.auth_header).as_string(), row.auth_value);
    EXPECT_EQ(headers.at("user-agent").as_string(), "ostrawind-web/0.1");
    EXPECT_EQ(r.at("body").as_string(), row.body);
    if (!row.body.empty()) {
      EXPECT_EQ(headers.at("content-type").as_string(), "application/json");
    }
    // Only the service's own key header is sent.
    for (const char* other : {"x-subscription-token", "authorization", "x-api-key"}) {
      if (row.auth_header != other) {
        EXPECT_FALSE(headers.contains(other)) << other;
      }
    }
  }
}

TEST_F(SearchServicesPeer, AnswersThatDoNotReadAndStatusesThatFail) {
  struct Row {
    std::string service;
    std::string control;   // the service's switch
    std::string expected;  // the tool's text
    bool is_error = true;
  };
  const std::string na = "operation not available in this context: ";
  const std::vector<Row> rows = {
      {"brave", R"({"answer":{"query":{"original":"x"}}})", "[]", false},
      {"brave", R"({"answer":{"web":null}})", "[]", false},
      {"tavily", R"({"answer":{"results":[]}})", "[]", false},
      {"tavily", R"({"answer":{"results":[{"url":"u","score":"0.9"}]}})", na + "tavily search response was malformed"},
      {"exa", R"({"body":"not json"})", na + "exa search response was malformed"},
      {"exa", R"({"answer":{"results":[{"url":"u","highlights":[null]}]}})", na + "exa search response was malformed"},
      {"kagi", R"({"answer":{"data":null}})", na + "kagi search response was malformed"},
      {"you", R"({"answer":{"results":{"web":[{"url":null}]}}})", na + "you search response was malformed"},
      {"you", R"({"answer":{"results":null}})", na + "you search response was malformed"},
      {"parallel", R"({"answer":{"results":[{"url":"u","excerpts":null}]}})", na + "parallel search response was malformed"},
      {"brave", R"({"status":401})", na + "brave search failed with HTTP 401 (unauthorized)"},
      {"tavily", R"({"status":403})", na + "tavily search failed with HTTP 403 (forbidden)"},
      {"exa", R"({"status":429})", na + "exa search failed with HTTP 429 (rate_limited)"},
      {"kagi", R"({"status":503})", na + "kagi search failed with HTTP 503 (server_error)"},
      {"parallel", R"({"status":302})", na + "parallel search failed with HTTP 302 (upstream_error)"},
      {"you", R"({"status":404})", na + "you search failed with HTTP 404 (upstream_error)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.service + " " + row.control);
    control("{\"" + row.service + "\":" + row.control + "}");
    const core::ToolOutput out = call(runtime_for(configured({row.service})), R"({"query":"q"})");
    EXPECT_EQ(out.is_error, row.is_error);
    EXPECT_EQ(text_of(out), row.expected);
  }
}

TEST_F(SearchServicesPeer, InputChecks) {
  struct Row {
    std::string input;
    std::string expected_prefix;   // the error text starts so; empty: success
    std::string brave_path;        // the request sent on success
  };
  const std::vector<Row> rows = {
      {R"({"query":"   "})", "web_search invalid input: `query` must not be empty", ""},
      {R"({"query":" ","max_results":0})", "web_search invalid input: `query` must not be empty", ""},
      {R"({"query":"a","max_results":0})", "web_search invalid input: `max_results` must be at least 1", ""},
      {R"({"query":"a","max_results":-1})", "web_search invalid input: input does not match the tool schema: ", ""},
      {R"({"query":"a","max_results":2.5})", "web_search invalid input: input does not match the tool schema: ", ""},
      {R"({"max_results":2})", "web_search invalid input: input does not match the tool schema: ", ""},
      {R"({"query":"a","max_results":50,"extra":true})", "", "/brave/res/v1/web/search?q=a&count=20"},
      {R"({"query":"a b&c=d"})", "", "/brave/res/v1/web/search?q=a%20b%26c=d&count=5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const std::size_t before = requests().size();
    const core::ToolOutput out = call(runtime_for(configured({"brave"})), row.input);
    if (row.expected_prefix.empty()) {
      EXPECT_FALSE(out.is_error) << text_of(out);
      ASSERT_EQ(requests().size(), before + 1);
      EXPECT_EQ(std::string(requests().back().at("path").as_string()), row.brave_path);
    } else {
      EXPECT_TRUE(out.is_error);
      EXPECT_TRUE(text_of(out).starts_with(row.expected_prefix)) << text_of(out);
      EXPECT_EQ(requests().size(), before) << "nothing is sent for a refused input";
    }
  }
}

TEST_F(SearchServicesPeer, NothingEnabledIsNotConfigured) {
  auto blank = std::make_shared<config::EffectiveConfig>(*configured({"brave"}));
  blank->config.integrations->search->providers.brave->key = "   ";
  auto disabled = std::make_shared<config::EffectiveConfig>(*configured({"tavily"}));
  disabled->config.integrations->search->providers.tavily->enabled = false;
  for (const auto& config : {blank, disabled, std::make_shared<config::EffectiveConfig>()}) {
    const core::ToolOutput out = call(runtime_for(config), R"({"query":"q"})");
    EXPECT_EQ(text_of(out), "operation not available in this context: no web search providers are configured");
    EXPECT_FALSE(has_enabled_providers(config->config));
  }
  EXPECT_TRUE(has_enabled_providers(configured({"you"})->config));
  EXPECT_TRUE(requests().empty());
}

// Brave, Tavily and Exa under round robin over one runtime: the start moves each call, a
// failure benches its service for the runtime's life, a clear brings it back.
TEST_F(SearchServicesPeer, RotationFailoverAndBenching) {
  const WebSearchRuntime runtime = runtime_for(configured({"exa", "brave", "tavily"}));
  auto first_asked = [&] {
    const std::size_t before = requests().size();
    const core::ToolOutput out = call(runtime, R"({"query":"q"})");
    EXPECT_FALSE(out.is_error) << text_of(out);
    const auto asked = services_asked();
    return std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(first_asked(), V{"brave"});
  EXPECT_EQ(first_asked(), V{"tavily"});
  EXPECT_EQ(first_asked(), V{"exa"});
  control(R"({"brave":{"status":429}})");
  EXPECT_EQ(first_asked(), (V{"brave", "tavily"}));
  EXPECT_EQ(runtime.health->benched_kinds(), std::set<SearchProviderKind>{SearchProviderKind::Brave});
  // Tavily and Exa remain; the cursor (now 4) maps onto the shorter list.
  EXPECT_EQ(first_asked(), V{"tavily"});
  EXPECT_EQ(first_asked(), V{"exa"});
  control(R"({"tavily":{"answer":{"results":[]}}})");
  const core::ToolOutput empty = call(runtime, R"({"query":"q"})");
  EXPECT_EQ(text_of(empty), "[]");
  EXPECT_EQ(runtime.health->benched_kinds().size(), 1u) << "an empty answer benches nothing";

  control(R"({"exa":{"status":500},"tavily":{"body":"{"}})");
  const core::ToolOutput both = call(runtime, R"({"query":"q"})");
  EXPECT_EQ(text_of(both),
            "operation not available in this context: all web search providers failed in this call: "
            "exa: HttpStatus { provider: Exa, status: 500 }; tavily: MalformedResponse { provider: Tavily }");
  const std::size_t before = requests().size();
  EXPECT_EQ(text_of(call(runtime, R"({"query":"q"})")),
            "operation not available in this context: all configured web search providers failed earlier in this "
            "session; a daemon reload re-enables them");
  EXPECT_EQ(requests().size(), before);

  control("{}");
  runtime.health->clear();
  EXPECT_EQ(first_asked().size(), 1u);
}

TEST_F(SearchServicesPeer, RandomStrategyListsEveryServiceOnce) {
  const WebSearchRuntime runtime = runtime_for(configured({"kagi", "you"}, config::SearchStrategy::random));
  control(R"({"kagi":{"status":500},"you":{"status":500}})");
  const core::ToolOutput out = call(runtime, R"({"query":"q"})");
  const std::string text = text_of(out);
  EXPECT_TRUE(text.find("kagi: HttpStatus { provider: Kagi, status: 500 }") != std::string::npos) << text;
  EXPECT_TRUE(text.find("you: HttpStatus { provider: You, status: 500 }") != std::string::npos) << text;
  EXPECT_EQ(*runtime.round_robin_cursor, 0u) << "random does not move the cursor";
}

// A client whose total time-out passes while the service waits: the attempt is a time-out and
// the service is benched; a refused connection is a transport failure with its causes.
TEST_F(SearchServicesPeer, TimeOutAndTransportFailures) {
  WebSearchRuntime runtime = runtime_for(configured({"exa"}));
  httpc::ClientConfig quick = web::web_client_config(nullptr);
  quick.total_timeout = std::chrono::milliseconds(300);
  runtime.client_slot->store(httpc::Client(quick));
  control(R"({"exa":{"delay":3}})");
  EXPECT_EQ(text_of(call(runtime, R"({"query":"q"})")), "network request timed out");
  EXPECT_EQ(text_of(call(runtime, R"({"query":"q"})")),
            "operation not available in this context: all configured web search providers failed earlier in this "
            "session; a daemon reload re-enables them");

  ::setenv("OW_E2E_WEB_SEARCH_KAGI_URL", "http://127.0.0.1:9", 1);
  const core::ToolOutput refused = call(runtime_for(configured({"kagi"})), R"({"query":"q"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_NE(text_of(refused).find("refused"), std::string::npos) << text_of(refused);

  const auto error = map_http_client_error(httpc::TransportError{false, true, false, false, "connect failed", {"a", "b"}});
  EXPECT_EQ(error, (WebSearchError{WebSearchError::Transport{"connect failed: a: b"}}));
  EXPECT_EQ((WebSearchError{WebSearchError::Transport{"say \"hi\"\n"}}).debug(), R"(Transport { message: "say \"hi\"\n" })");
}

// A call that passes its deadline while an attempt is in flight abandons it: nothing is benched.
TEST_F(SearchServicesPeer, AnAbandonedAttemptBenchesNothing) {
  const WebSearchRuntime runtime = runtime_for(configured({"tavily"}));
  control(R"({"tavily":{"delay":3}})");
  const WebSearchTool tool(runtime);
  core::ToolContext context(root_, {}, nullptr, "s", "a");
  rt::Runtime rt({.worker_threads = 2, .thread_name = "ow-test"});
  const auto out = rt.block_on(rt::timeout(std::chrono::milliseconds(300),
                                           tool.execute(boost::json::parse(R"({"query":"q"})"), context)));
  EXPECT_FALSE(out.has_value());
  EXPECT_TRUE(runtime.health->benched_kinds().empty());
  control("{}");
  EXPECT_FALSE(call(runtime, R"({"query":"q"})").is_error);
}

TEST_F(SearchServicesPeer, AKeyWithALineBreakIsNeverSent) {
  auto config = std::make_shared<config::EffectiveConfig>(*configured({"brave"}));
  config->config.integrations->search->providers.brave->key = "abc\r\nX-Injected: 1";
  const core::ToolOutput out = call(runtime_for(config), R"({"query":"q"})");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out).find("abc"), std::string::npos) << "the key is not shown: " << text_of(out);
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace ow::daemon::web_search
