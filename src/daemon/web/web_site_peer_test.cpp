// The web clients and the web_fetch tool against tests/peers/web_site.py, a python3 web site on
// 127.0.0.1 and 127.0.0.2 over real sockets: redirects answered and never followed, status,
// media and size rules, the total time-out, proxies and the trust store.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/web/http_client.hpp"
#include "daemon/web/web_fetch_tool.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

extern char** environ;

namespace ow::daemon::web {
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

bool have_python3() { return std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0; }

class WebSite {
 public:
  explicit WebSite(const fs::path& dir, std::vector<std::string> extra = {}) : dir_(dir) {
    fs::create_directories(dir_);
    std::vector<std::string> args = {"python3", std::string(OW_SOURCE_DIR) + "/tests/peers/web_site.py",
                                     (dir_ / "port").string(), (dir_ / "log").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ);
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    port_ = slurp(dir_ / "port");
  }
  ~WebSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1", std::string_view scheme = "http") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + port_ + std::string(path);
  }
  std::string log() const { return fs::exists(dir_ / "log") ? slurp(dir_ / "log") : std::string(); }
  const std::string& port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

class WebSitePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_python3(), "python3");
    char tmpl[] = "/tmp/ow-web-site-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    site_ = std::make_unique<WebSite>(root_ / "site");
    ASSERT_FALSE(site_->port().empty()) << "the web site did not start";
  }
  void TearDown() override {
    site_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  template <class T>
  T run(rt::Task<T> task) {
    rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
    return runtime.block_on(std::move(task));
  }

  // The tool over its own runtime, as a registry without the daemon's state builds it.
  core::ToolOutput fetch(const config::Config& config, const std::string& input_json,
                         std::shared_ptr<const WebFetchRuntime> runtime = nullptr) {
    if (!runtime) runtime = standalone_web_fetch_runtime(std::make_shared<const config::Config>(config));
    const WebFetchTool tool(runtime);
    core::ToolContext context(root_, {}, nullptr, "s", "a");
    return run(tool.execute(boost::json::parse(input_json), context));
  }
  core::ToolOutput fetch(const std::string& input_json) { return fetch(config::Config{}, input_json); }

  static boost::json::object answer(const core::ToolOutput& out) {
    EXPECT_FALSE(out.is_error) << text_of(out);
    return out.is_error ? boost::json::object() : boost::json::parse(text_of(out)).as_object();
  }

  fs::path root_;
  std::unique_ptr<WebSite> site_;
};

std::string input(const std::string& url, const std::string& extra = {}) {
  return R"({"url":")" + url + "\"" + extra + "}";
}

TEST_F(WebSitePeer, EmergencyClientsAnswerRedirectsThemselves) {
  for (const bool asked_to_follow : {false, true}) {
    for (const int status : {301, 302, 303, 307, 308}) {
      httpc::ClientConfig prepared;
      prepared.follow_redirects = asked_to_follow;
      auto client = build_emergency_client(prepared);
      ASSERT_TRUE(client) << client.error();
      httpc::Request request;
      request.url = site_->url("/redirect/" + std::to_string(status));
      auto response = run(client->send(std::move(request)));
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ(response->status, status);
      EXPECT_EQ(response->header("Location").value_or(""), "/next");
    }
  }
  EXPECT_EQ(site_->log().find("/next"), std::string::npos) << site_->log();
}

TEST_F(WebSitePeer, BuildFailuresAreTheValidationText) {
  httpc::ClientConfig bad_pem;
  bad_pem.trust_pem = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const auto expected = build_web_client(bad_pem);
  ASSERT_FALSE(expected);
  const auto built = build_emergency_client(bad_pem);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), expected.error());
  EXPECT_EQ(built.error(), "trust store PEM holds no certificate that parses");

  httpc::ClientConfig bad_proxy;
  bad_proxy.proxy = {httpc::ProxyPolicy::Mode::explicit_by_scheme, "", "http://user:secret@proxy:99999"};
  const auto refused = build_web_client(bad_proxy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "https_proxy is not a valid http:// or https:// proxy URL");
  EXPECT_EQ(refused.error().find("secret"), std::string::npos);
}

TEST_F(WebSitePeer, ChainFallsBackPastAnUnusableProxy) {
  config::Config config;
  config.daemon.emplace();
  config.daemon->web = config::WebConfig{std::nullopt, "http://127.0.0.1:99999", false};
  auto client = fetch_http_client_or_default(config, nullptr);
  ASSERT_TRUE(client) << client.error();
  EXPECT_TRUE(client->config().proxy.https_proxy.empty()) << "the fallback client has no proxies";
  EXPECT_FALSE(client->config().follow_redirects);
  EXPECT_EQ(client->config().total_timeout, std::chrono::seconds(25));
  // And through the tool: the fetch works.
  const auto page = answer(fetch(config, input(site_->url("/text30k"))));
  EXPECT_EQ(page.at("total_length").as_int64(), 30000);
}

TEST_F(WebSitePeer, HtmlPageComesBackAsMarkdown) {
  const auto page = answer(fetch(input(site_->url("/page.html"))));
  EXPECT_EQ(page.at("format").as_string(), "markdown");
  EXPECT_EQ(page.at("content_type").as_string(), "text/html; charset=utf-8");
  EXPECT_EQ(page.at("content").as_string(),
            "# Web page\n\nSome *emphasis* and [a link](/other).\n\n- one\n- two");
}

TEST_F(WebSitePeer, PagingAnswersFromTheCache) {
  auto runtime = standalone_web_fetch_runtime(std::make_shared<const config::Config>());
  const auto first = answer(fetch({}, input(site_->url("/text30k")), runtime));
  EXPECT_EQ(first.at("length").as_int64(), 12000);
  EXPECT_EQ(first.at("total_length").as_int64(), 30000);
  EXPECT_TRUE(first.at("truncated").as_bool());
  EXPECT_FALSE(first.at("cached").as_bool());
  const auto second = answer(fetch({}, input(site_->url("/text30k"), R"(,"offset":12000,"length":50000)"), runtime));
  EXPECT_TRUE(second.at("cached").as_bool());
  EXPECT_EQ(second.at("offset").as_int64(), 12000);
  EXPECT_EQ(second.at("length").as_int64(), 18000) << "at most 20000 asked, 18000 left";
  EXPECT_FALSE(second.at("truncated").as_bool());
  EXPECT_EQ(first.at("content").as_string().size() + second.at("content").as_string().size(), 30000u);
  EXPECT_EQ(site_->log(), "127.0.0.1:" + site_->port() + " /text30k\n") << "one request for both pages";
  // no_cache fetches again and still refreshes the entry.
  const auto fresh = answer(fetch({}, input(site_->url("/text30k"), R"(,"no_cache":true)"), runtime));
  EXPECT_FALSE(fresh.at("cached").as_bool());
  const auto third = answer(fetch({}, input(site_->url("/text30k")), runtime));
  EXPECT_TRUE(third.at("cached").as_bool());
}

TEST_F(WebSitePeer, AnswersByPage) {
  struct Row {
    const char* path;
    const char* text;   // the error text, or a fragment of the success answer
    bool error;
  };
  const std::string origin = site_->url("");
  const Row rows[] = {
      {"/redirect/302", "\"location\": \"http://127.0.0.1:", false},
      {"/no-location", "redirect response (status 302) did not include Location header", true},
      {"/missing", "404", true},
      {"/image.png", "web_fetch only supports text-like content", true},
      {"/octet", "\"content\": \"plain words, caf\u00e9\\nsecond line\\n\"", false},
      {"/latin1", "web_fetch only supports text-like content", true},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = fetch(input(site_->url(row.path)));
    EXPECT_EQ(out.is_error, row.error) << row.path << ": " << text_of(out);
    EXPECT_NE(text_of(out).find(row.text), std::string::npos) << row.path << ": " << text_of(out);
  }
  const auto redirect = answer(fetch(input(site_->url("/redirect/307"))));
  EXPECT_EQ(redirect.at("status").as_int64(), 307);
  EXPECT_EQ(redirect.at("location").as_string(), site_->url("/next"));
  EXPECT_EQ(site_->log().find("/next"), std::string::npos) << "never followed";
}

TEST_F(WebSitePeer, LargeBodyIsCappedAndTheTextCut) {
  const auto page = answer(fetch(input(site_->url("/big"), R"(,"offset":1048570)")));
  EXPECT_TRUE(page.at("source_truncated").as_bool());
  EXPECT_EQ(page.at("total_length").as_int64(), 1048576);
  EXPECT_EQ(page.at("length").as_int64(), 6);
}

TEST_F(WebSitePeer, InputRefusals) {
  EXPECT_NE(text_of(fetch(R"({"url":"   "})")).find("`url` must not be empty"), std::string::npos);
  EXPECT_NE(text_of(fetch(input(site_->url("/x"), R"(,"length":0)"))).find("`length` must be at least 1"),
            std::string::npos);
  EXPECT_EQ(site_->log(), "") << "nothing fetched";
}

TEST_F(WebSitePeer, DisallowHttpKeepsLoopbackOnly) {
  config::Config config;
  config.daemon.emplace();
  config.daemon->web = config::WebConfig{std::nullopt, std::nullopt, true};
  EXPECT_FALSE(fetch(config, input(site_->url("/text30k", "LOCALHOST"))).is_error);
  EXPECT_FALSE(fetch(config, input(site_->url("/text30k", "127.0.0.2"))).is_error);
  const core::ToolOutput denied = fetch(config, input("http://10.1.2.3:" + site_->port() + "/text30k"));
  EXPECT_TRUE(denied.is_error);
  EXPECT_EQ(text_of(denied), text_of(core::tool_error(core::ToolError{core::ToolError::PermissionDenied{}})));
  const core::ToolOutput ftp = fetch(config, input("ftp://127.0.0.1/x"));
  EXPECT_EQ(text_of(ftp), text_of(core::tool_error(core::ToolError{core::ToolError::InvalidInput{}})));
  const std::string log = site_->log();
  EXPECT_NE(log.find("localhost:" + site_->port() + " /text30k"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.2:" + site_->port() + " /text30k"), std::string::npos) << log;
}

TEST_F(WebSitePeer, HttpProxyRelays) {
  WebSite proxy(root_ / "proxy", {"--proxy"});
  config::Config config;
  config.daemon.emplace();
  config.daemon->web = config::WebConfig{"http://127.0.0.1:" + proxy.port(), std::nullopt, false};
  const auto page = answer(fetch(config, input(site_->url("/text30k"))));
  EXPECT_EQ(page.at("total_length").as_int64(), 30000);
  EXPECT_NE(proxy.log().find("relay " + site_->url("/text30k")), std::string::npos) << proxy.log();
}

TEST_F(WebSitePeer, TrustStoreLetsTheTestCaThrough) {
  const httpc::testing::TlsMaterial tls = httpc::testing::TlsMaterial::generate();
  spit(root_ / "ca.pem", tls.ca_pem);
  spit(root_ / "cert.pem", tls.server_cert_pem);
  spit(root_ / "key.pem", tls.server_key_pem);
  WebSite secure(root_ / "secure", {"--tls", (root_ / "cert.pem").string(), (root_ / "key.pem").string()});
  const std::string url = secure.url("/text30k", "127.0.0.1", "https");
  const core::ToolOutput without = fetch(input(url));
  EXPECT_TRUE(without.is_error);
  EXPECT_NE(text_of(without).find("network"), std::string::npos) << text_of(without);
  config::Config config;
  config.daemon.emplace();
  config.daemon->tls = config::TlsConfig{root_ / "ca.pem"};
  const auto page = answer(fetch(config, input(url)));
  EXPECT_EQ(page.at("total_length").as_int64(), 30000);
}

// The total time-out counts from the request to the last body byte, so a body that keeps
// trickling in still ends in the network error.
TEST_F(WebSitePeer, TricklingBodyEndsInTheNetworkError) {
  const core::ToolOutput out = fetch(input(site_->url("/trickle")));
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(text_of(out).find("network"), std::string::npos) << text_of(out);
}

}  // namespace
}  // namespace ow::daemon::web
