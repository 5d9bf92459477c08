// A real daemon with an approved C-guest plugin `demo` that serves HTTP, driven with
// `curl --http1.1` and the session's bearer token: its OpenAPI document, its operations, the
// refusals of the bridge and a withdrawn approval. The guest answers the request it received as
// its body, so each row sees exactly what reached the plugin.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

struct CurlReply {
  int status = 0;
  std::string head;   // status line and headers
  std::string body;
};

class PluginHttpSession : public PluginToolsSession {
 protected:
  bool install_demo() {
    return install_guest("demo", "demo_http_guest.wasm", "--json 'ostrawind.capabilities.v1=[\"serve_http\"]'",
                         "Serves items");
  }

  // One curl request; `args` are curl options (headers, data) placed before the URL.
  CurlReply curl(const CliSession& s, const std::string& args, const std::string& path) {
    const fs::path head = work() / ("head-" + std::to_string(++replies_));
    const fs::path body = work() / ("reply-" + std::to_string(replies_));
    const std::string command = "curl -s --http1.1 -H 'Authorization: Bearer " + s.token + "' " + args + " -D " +
                                quoted(head) + " -o " + quoted(body) + " -w '%{http_code}' 'http://127.0.0.1:" +
                                std::to_string(s.port) + path + "'";
    const CommandResult ran = run_shell(command);
    CurlReply reply;
    try {
      reply.status = std::stoi(ran.out);
    } catch (...) {
      reply.status = -1;
    }
    reply.head = slurp_or_empty(head);
    reply.body = slurp_or_empty(body);
    return reply;
  }

  static std::string header(const CurlReply& reply, std::string_view name) {
    for (const std::string& line : lines_of(reply.head)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != name) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
    return "<none>";
  }

  // A daemon whose start-up pass loaded `demo` once its question was granted, serving its routes.
  const CliSession* start_serving(const std::string& env = {}) {
    const CliSession* s = start_approved(env);
    if (s == nullptr) return nullptr;
    EXPECT_TRUE(eventually([&] { return curl(*s, "", "/plugins/demo/openapi.json").status == 200; }))
        << curl(*s, "", "/plugins/demo/openapi.json").body << logs();
    return s;
  }

  fs::path approvals_file() const {
    for (const auto& entry : fs::recursive_directory_iterator(config_dir()))
      if (entry.path().filename() == "approvals.json") return entry.path();
    return {};
  }

  int replies_ = 0;
};

json::value parsed(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return ec ? json::value(nullptr) : v;
}

TEST_F(PluginHttpSession, ServesTheDeclaredOperationsAndRefusesTheRest) {
  ASSERT_TRUE(install_demo()) << last_stderr();
  const CliSession* s = start_serving();
  ASSERT_TRUE(s);

  const CurlReply doc = curl(*s, "", "/plugins/demo/openapi.json");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const json::value document = parsed(doc.body);
  ASSERT_TRUE(document.is_object()) << doc.body;
  std::vector<std::string> keys;
  for (const auto& member : document.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"openapi", "x-ostrawind-generation", "info", "servers", "paths", "components"}));
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  EXPECT_EQ(json::serialize(document.at("servers")), R"([{"url":"/plugins/demo/http"}])");
  EXPECT_TRUE(document.at("paths").as_object().contains("/items/{id}")) << doc.body;
  EXPECT_TRUE(document.at("paths").at("/items/{id}").as_object().contains("delete")) << doc.body;

  // The id the plugin received, and only the header it declared: never the bearer token.
  const CurlReply item = curl(*s, "-H 'X-Trace: t-1' -H 'Cookie: c=1'", "/plugins/demo/http/items/42?view=full&tag=a&tag=b");
  ASSERT_EQ(item.status, 200) << item.body;
  const json::value got = parsed(item.body);
  ASSERT_TRUE(got.is_object()) << item.body;
  EXPECT_EQ(json::serialize(got.at("path")), R"({"id":"42"})");
  EXPECT_EQ(json::serialize(got.at("headers")), R"({"x-trace":"t-1"})");
  EXPECT_EQ(json::serialize(got.at("query")), R"({"view":"full","tag":["a","b"]})");
  EXPECT_EQ(item.body.find(s->token), std::string::npos);
  EXPECT_EQ(header(item, "content-type"), "application/json");
  EXPECT_EQ(header(item, "cache-control"), "no-store");

  const CurlReply created =
      curl(*s, "-X POST -H 'Content-Type: application/json; charset=utf-8' --data-binary '{\"name\":\"pen\"}'",
           "/plugins/demo/http/items");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find(R"("body":{"name":"pen"})"), std::string::npos) << created.body;

  const fs::path big = work() / "big.json";
  spit(big, "\"" + std::string(1'048'575, 'x') + "\"");   // 1,048,577 bytes
  ASSERT_EQ(fs::file_size(big), 1'048'577u);

  const CurlReply deleted = curl(*s, "-X DELETE", "/plugins/demo/http/items/42");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(header(deleted, "content-type"), "<none>");

  const CurlReply page = curl(*s, "", "/plugins/demo/http/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>demo</p>");
  EXPECT_EQ(header(page, "content-type"), "text/html");

  const struct {
    const char* name;
    std::string args, path;
    int status;
    std::string code;
  } refusals[] = {
      {"plain-text body", "-X POST -H 'Content-Type: text/plain' --data-binary '{\"name\":\"pen\"}'",
       "/plugins/demo/http/items", 400, "plugin_http_invalid_request"},
      {"body against its schema", "-X POST -H 'Content-Type: application/json' --data-binary '{\"name\":7}'",
       "/plugins/demo/http/items", 400, "plugin_http_invalid_request"},
      {"a body where none is declared", "-X DELETE -H 'Content-Type: application/json' --data-binary '{}'",
       "/plugins/demo/http/items/42", 400, "plugin_http_invalid_request"},
      {"1,048,577-byte body", "-X POST -H 'Content-Type: application/json' --data-binary @" + quoted(big),
       "/plugins/demo/http/items", 413, "plugin_http_body_too_large"},
      {"HEAD on a declared path", "-I", "/plugins/demo/http/items/42", 405, ""},
      {"HEAD elsewhere", "-I", "/plugins/demo/http/nothing", 404, ""},
      {"OPTIONS on a declared path", "-X OPTIONS", "/plugins/demo/http/items/42", 405, "plugin_http_method_not_allowed"},
      {"PUT on a declared path", "-X PUT", "/plugins/demo/http/items/42", 404, "plugin_http_not_found"},
      {"POST on a declared path", "-X POST", "/plugins/demo/http/items/42", 405, "plugin_http_method_not_allowed"},
      {"sensitive query name", "", "/plugins/demo/http/items/42?Access_Token=x", 400, "plugin_http_invalid_request"},
      {"16,385-byte query", "", "/plugins/demo/http/items/42?q=" + std::string(16'383, 'a'), 413,
       "plugin_http_body_too_large"},
      {"encoded dot-dot segment", "", "/plugins/demo/http/items/%2e%2e", 400, "plugin_http_invalid_request"},
      {"dot-dot segment", "--path-as-is", "/plugins/demo/http/items/../page", 400, "plugin_http_invalid_request"},
      {"encoded plugin name", "", "/plugins/d%65mo/http/items/42", 400, "plugin_http_invalid_request"},
      {"text after /http", "", "/plugins/demo/httpx/items/42", 404, ""},
      {"undeclared status", "", "/plugins/demo/http/broken", 502, "plugin_http_invalid_response"},
      {"callback answer version 2", "", "/plugins/demo/http/v2", 502, "plugin_http_invalid_response"},
      {"unknown plugin", "", "/plugins/nobody/http/items/42", 404, "plugin_http_not_found"},
      {"invalid plugin name", "", "/plugins/No_Such/http/items/42", 404, "plugin_http_not_found"},
      {"openapi of an unknown plugin", "", "/plugins/nobody/openapi.json", 404, "plugin_http_not_found"},
  };
  for (const auto& row : refusals) {
    const CurlReply reply = curl(*s, row.args, row.path);
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    if (!row.code.empty()) {
      EXPECT_EQ(reply.body, "{\"code\":\"" + row.code + "\"}") << row.name;
    }
  }
  // The stage of a rejected callback answer is logged, not answered; a failure report is.
  EXPECT_TRUE(eventually([&] {
    const std::string all = logs();
    return all.find("declared_response") != std::string::npos && all.find("callback_version") != std::string::npos;
  })) << logs();
  const CurlReply setup = curl(*s, "", "/plugins/demo/http/setup");
  EXPECT_EQ(setup.status, 502);
  EXPECT_EQ(setup.body, R"({"code":"plugin_http_invalid_response","stage":"callback_failure",)"
                        R"("callback":{"version":1,"status":500,"media_type":"application/json","failure_stage":"open"}})");

  // An approvals file that does not load: the approval cannot be confirmed.
  const fs::path approvals = approvals_file();
  ASSERT_FALSE(approvals.empty());
  const std::string recorded = slurp(approvals);
  spit(approvals, "{");
  const CurlReply unreadable = curl(*s, "", "/plugins/demo/http/items/42");
  EXPECT_EQ(unreadable.status, 503) << unreadable.body;
  EXPECT_EQ(unreadable.body, R"({"code":"plugin_http_approval_unavailable"})");
  spit(approvals, recorded);
  EXPECT_EQ(curl(*s, "", "/plugins/demo/http/items/42").status, 200);

  // A withdrawn approval: the next request is refused, and the document is no longer served.
  spit(approvals, "{\"version\": 1, \"approvals\": {}}\n");
  const CurlReply revoked = curl(*s, "", "/plugins/demo/http/items/42");
  EXPECT_EQ(revoked.status, 403) << revoked.body;
  EXPECT_EQ(revoked.body, R"({"code":"plugin_http_not_approved"})");
  EXPECT_EQ(curl(*s, "", "/plugins/demo/openapi.json").status, 404);
}

TEST_F(PluginHttpSession, ARequestWhileAdmissionIsClosedAnswersGenerationChanged) {
  ASSERT_TRUE(install_demo()) << last_stderr();
  const CliSession* s = start_serving("OW_E2E_PLUGIN_HTTP_ADMISSION_CLOSED=1");
  ASSERT_TRUE(s);
  const CurlReply reply = curl(*s, "", "/plugins/demo/http/items/42");
  EXPECT_EQ(reply.status, 409) << reply.body;
  EXPECT_EQ(reply.body, R"({"code":"plugin_http_generation_changed"})");
}

}  // namespace
}  // namespace ow::e2e
