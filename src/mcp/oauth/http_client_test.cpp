#include "mcp/oauth/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpc/fake_server.hpp"
#include "mcp/oauth/test_support.hpp"

namespace ow::mcp::oauth {
namespace {

using ::ow::httpc::testing::FakeServer;
using ::ow::httpc::testing::Recorded;
using ::ow::httpc::testing::Script;
using ::testing::HasSubstr;

using testing::run;

Script answer(int status, std::vector<std::string> headers, std::string body) {
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{::ow::httpc::testing::head(status, "X", std::move(headers)) + body}}, true};
}

rt::Task<std::expected<OAuthResponse, std::string>> send(std::shared_ptr<RecordingOAuthHttpClient> client, OAuthRequest r) {
  auto sending = client->execute(std::move(r));
  auto response = co_await std::move(sending);
  co_return response;
}

std::shared_ptr<RecordingOAuthHttpClient> make_client() {
  auto client = RecordingOAuthHttpClient::create();
  EXPECT_TRUE(client);
  return *client;
}

TEST(RecordingOAuthHttpClient, KeepsTheSixteenNewestResponses) {
  FakeServer server([](const Recorded& r) { return answer(200, {"Content-Type: text/plain"}, r.target); });
  auto client = make_client();
  for (int i = 1; i <= 17; ++i) {
    auto response = run(send(client, OAuthRequest{.url = server.url("/r" + std::to_string(i))}));
    ASSERT_TRUE(response) << response.error();
  }
  auto entries = client->log()->entries();
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.front().body, "/r2");
  EXPECT_EQ(last_response(client->log())->body, "/r17");
  EXPECT_EQ(entries.back().method, "GET");
  EXPECT_EQ(entries.back().url, server.url("/r17"));
}

TEST(RecordingOAuthHttpClient, BodyLimitIsInclusive) {
  FakeServer server([](const Recorded& r) {
    const std::size_t size = r.target == "/exact" ? kOAuthBodyLimit : kOAuthBodyLimit + 1;
    return answer(200, {"Content-Type: application/octet-stream"}, std::string(size, 'x'));
  });
  auto client = make_client();
  auto exact = run(send(client, OAuthRequest{.url = server.url("/exact")}));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), kOAuthBodyLimit);
  auto over = run(send(client, OAuthRequest{.url = server.url("/over")}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "OAuth HTTP response body exceeds 1048576 bytes");
  EXPECT_EQ(client->log()->entries().size(), 1u);   // the refused one is not recorded
}

TEST(RecordingOAuthHttpClient, RedirectsFollowTheSchemeRulesAndStopAfterFive) {
  FakeServer server([](const Recorded& r) {
    if (r.target.starts_with("/hop")) {
      const int n = std::stoi(r.target.substr(4));
      return answer(302, {"Location: /hop" + std::to_string(n + 1)}, "");
    }
    if (r.target == "/to-file") return answer(302, {"Location: file:///etc/passwd"}, "");
    if (r.target == "/once") return answer(302, {"Location: /end"}, "");
    return answer(200, {}, "end");
  });
  auto client = make_client();
  auto followed = run(send(client, OAuthRequest{.url = server.url("/once")}));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "end");
  auto not_followed = run(send(client, OAuthRequest{.url = server.url("/once"), .no_redirect = true}));
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  auto endless = run(send(client, OAuthRequest{.url = server.url("/hop0")}));
  ASSERT_FALSE(endless);
  EXPECT_THAT(endless.error(), HasSubstr("too many redirects"));
  auto scheme = run(send(client, OAuthRequest{.url = server.url("/to-file")}));
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error(), "redirect from http to file refused");
}

RecordedOAuthResponse recorded(std::string content_type, std::string body) {
  RecordedOAuthResponse r;
  r.method = "POST";
  r.url = "https://as.example/token";
  r.status = 400;
  if (!content_type.empty()) r.headers.emplace_back("content-type", content_type);
  r.body = std::move(body);
  return r;
}

TEST(ResponseDump, RendersByContentType) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string rendered;
  };
  const std::string token = R"({"access_token":"A","nested":{"refresh_token":"R","list":[{"client_secret":"S"}]},"token_type":"Bearer"})";
  const Case cases[] = {
      {"Application/Problem+JSON; charset=utf-8", token,
       "{\n  \"access_token\": \"[redacted]\",\n  \"nested\": {\n    \"refresh_token\": \"[redacted]\",\n    \"list\": [\n"
       "      {\n        \"client_secret\": \"[redacted]\"\n      }\n    ]\n  },\n  \"token_type\": \"Bearer\"\n}\n"},
      {"application/vnd.jsonish", R"({"a":1})", "{\n  \"a\": 1\n}\n"},
      {"application/json", "not json {", "not json {\n"},
      {"text/xml", "<?xml version=\"1.0\"?><a><b>text</b><c/></a></z></y>",
       "<?xml version=\"1.0\"?>\n<a>\n  <b>\n    text\n  </b>\n  <c/>\n</a>\n</z>\n</y>\n"},
      {"application/atom+xml", "<feed><entry>x</entry>", "<feed>\n  <entry>\n    x\n  </entry>\n"},
      {"text/plain", "<a>plain</a>", "<a>plain</a>\n"},
      {"json", "{\"a\":1}", "{\"a\":1}\n"},
      {"", "bytes \xff", "bytes \xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    auto dump = build_response_dump(recorded(c.content_type, c.body));
    const std::string head = "POST https://as.example/token\nHTTP 400\n" +
                             (c.content_type.empty() ? std::string() : "content-type: " + c.content_type + "\n") + "\n";
    EXPECT_EQ(dump.text, head + c.rendered) << c.content_type;
  }
}

TEST(ResponseDump, RedactsCookiesAndTruncatesLongBodies) {
  auto r = recorded("text/plain", std::string(20000, 'a'));
  r.headers.emplace_back("set-cookie", "a=1");
  r.headers.emplace_back("Set-Cookie", "b=2");
  r.headers.emplace_back("cache-control", "no-store");
  auto dump = build_response_dump(r);
  EXPECT_THAT(dump.text, HasSubstr("set-cookie: [redacted]\nSet-Cookie: [redacted]\ncache-control: no-store\n"));
  const std::string head = "POST https://as.example/token\nHTTP 400\ncontent-type: text/plain\nset-cookie: [redacted]\n"
                           "Set-Cookie: [redacted]\ncache-control: no-store\n\n";
  const std::size_t full = head.size() + 20000 + 1;
  EXPECT_TRUE(dump.text.ends_with("\n[truncated: 16384 of " + std::to_string(full) + " bytes shown]")) << dump.text.substr(16000);
  EXPECT_EQ(dump.text.size(), 16384 + std::string("\n[truncated: 16384 of ").size() + std::to_string(full).size() +
                                  std::string(" bytes shown]").size());
  EXPECT_EQ(dump.display().substr(0, dump.display().find('\n')), "--- OAuth server response (400 from POST https://as.example/token) ---");
}

TEST(ResponseDump, TruncationKeepsWholeCharacters) {
  // "é" is two bytes; place one across the 16384-byte boundary.
  const std::string head = "POST https://as.example/token\nHTTP 400\ncontent-type: text/plain\n\n";
  std::string body(16383 - head.size(), 'a');
  body += "\xc3\xa9";
  body += std::string(100, 'b');
  auto dump = build_response_dump(recorded("text/plain", body));
  EXPECT_THAT(dump.text, HasSubstr("\n[truncated: 16383 of "));
}

TEST(AttachResponseDump, OnlyAnAuthErrorAfterAPostToTheEndpoint) {
  auto log = std::make_shared<ResponseLog>();
  const auto auth = McpOAuthError::from_auth(AuthError::of(AuthError::Kind::token_refresh_failed, "refused"));
  EXPECT_EQ(attach_response_dump(auth, log, "https://as.example/token"), auth);   // empty log
  auto get = recorded("application/json", "{}");
  get.method = "GET";
  log->record(get);
  EXPECT_EQ(attach_response_dump(auth, log, "https://as.example/token"), auth);   // last was a GET
  log->record(recorded("application/json", R"({"error":"invalid_grant"})"));
  const auto io = McpOAuthError::io("disk");
  EXPECT_EQ(attach_response_dump(io, log, "https://as.example/token"), io);
  EXPECT_EQ(attach_response_dump(auth, log, "https://as.example/other"), auth);
  auto attached = attach_response_dump(auth, log, "https://AS.example:443/token");
  ASSERT_EQ(attached.kind, McpOAuthError::Kind::auth_with_response);
  EXPECT_EQ(attached.display(),
            "MCP OAuth auth error: OAuth token refresh failed: refused\n\n--- OAuth server response (400 from POST "
            "https://as.example/token) ---\nPOST https://as.example/token\nHTTP 400\ncontent-type: application/json\n\n"
            "{\n  \"error\": \"invalid_grant\"\n}\n");
}

TEST(UserinfoRedactedUrl, RemovesCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/cb", "https://h/cb"},
      {"https://user:pw@h/cb", "https://[redacted]h/cb"},
      {"https://user@h:8443/cb?x=1", "https://[redacted]h:8443/cb?x=1"},
      {"http://:pw@h/", "http://[redacted]h/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(userinfo_redacted_url(in), out) << in;
}

TEST(NormalizedUrl, ComparableForms) {
  EXPECT_EQ(normalized_url("HTTPS://Example.COM:443"), "https://example.com/");
  EXPECT_EQ(normalized_url("http://h:80/a/./b/../c"), "http://h/a/c");
  EXPECT_EQ(normalized_url_for_comparison("http://h/mcp/"), normalized_url_for_comparison("http://h/mcp"));
  EXPECT_NE(normalized_url_for_comparison("http://h/mcp"), normalized_url_for_comparison("http://h/other"));
  EXPECT_FALSE(normalized_url("not a url"));
}

}  // namespace
}  // namespace ow::mcp::oauth
