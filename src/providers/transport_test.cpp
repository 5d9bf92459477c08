// The shared transport: endpoint URLs, identity and custom headers, Retry-After, the trust store
// file, the classification of failed exchanges (each kind provoked for real) and the model list.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "providers/transport.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::transport {
namespace {

namespace fs = std::filesystem;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using providers::testing::plain_answer;

std::string code_of(const core::ProviderError& e) { return std::get<core::ProviderError::Other>(e.v).code; }
std::string message_of(const core::ProviderError& e) { return std::get<core::ProviderError::Other>(e.v).message; }

TEST(EndpointUrl, JoinsAndRefuses) {
  struct Row {
    std::string base, path, expected, code;
  };
  const std::vector<Row> rows = {
      {"  https://api.example.com/ ", "v1/messages", "https://api.example.com/v1/messages", ""},
      {"https://gw.example/api/", "/v1/messages", "https://gw.example/api/v1/messages", ""},
      {"http://127.0.0.1:8080//", "//chat/completions", "http://127.0.0.1:8080/chat/completions", ""},
      {"HTTPS://API.EXAMPLE.COM", "/models", "HTTPS://API.EXAMPLE.COM/models", ""},
      {"api.example.com", "/v1", "provider url \"api.example.com\": must be an absolute URL starting with http:// or https://",
       "invalid_provider_url"},
      {"ftp://files.example", "/v1", "provider url \"ftp://files.example\" must use http:// or https://, got \"ftp\"",
       "invalid_provider_url_scheme"},
      {"https:///v1", "/v1", "provider url \"https:///v1\" is not a valid absolute URL: empty host", "invalid_provider_url"},
  };
  for (const Row& row : rows) {
    auto url = provider_endpoint_url(row.base, row.path);
    if (row.code.empty()) {
      EXPECT_EQ(url.value_or("<error>"), row.expected) << row.base;
    } else {
      ASSERT_FALSE(url) << row.base;
      EXPECT_EQ(code_of(url.error()), row.code);
      EXPECT_EQ(message_of(url.error()), row.expected);
    }
  }
  auto unparsable = provider_endpoint_url("http://exa mple.com", "/v1");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(message_of(unparsable.error()).starts_with("provider url \"http://exa mple.com\" is not a valid absolute URL: "));
}

TEST(RetryAfter, WholeSecondsClampedOrNothing) {
  struct Row {
    std::optional<std::string> header;
    std::optional<std::int64_t> seconds;
    bool warns;
  };
  const std::vector<Row> rows = {
      {"120", 120, false},  {"-5", 0, false},           {"90000", 86400, false}, {"+7", 7, false},
      {"1.5", std::nullopt, true}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, true},
      {"", std::nullopt, true},    {"99999999999999999999", std::nullopt, true}, {"7 ", std::nullopt, true},
      {"\x01", std::nullopt, false}, {std::nullopt, std::nullopt, false},
  };
  for (const Row& row : rows) {
    base::log::Capture capture;
    std::vector<httpc::Header> headers = {{"Content-Type", "text/plain"}};
    if (row.header) headers.emplace_back("retry-after", *row.header);
    EXPECT_EQ(parse_retry_after_header(headers), row.seconds) << row.header.value_or("<absent>");
    EXPECT_EQ(capture.lines_with_message("non-integer retry-after header; ignoring").size(), row.warns ? 1u : 0u)
        << row.header.value_or("<absent>");
  }
}

TEST(HeaderValues, BoundedAt256Characters) {
  const std::string exact(256, 'c');
  EXPECT_EQ(bound_header_value(exact), exact);
  const std::string long_text(300, 'c');
  const std::string bounded = bound_header_value(long_text);
  ASSERT_EQ(bounded.size(), 256u);
  EXPECT_EQ(bounded.substr(0, 192), std::string(191, 'c') + "-");
  EXPECT_EQ(bounded.substr(192).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(bound_header_value(long_text + "x"), bounded);
  // Characters, not bytes: 200 two-byte characters stay whole.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u00e9";
  EXPECT_EQ(bound_header_value(wide), wide);

  EXPECT_EQ(compose_conversation_header_value(long_text, {}), long_text);   // a bare id is not bounded
  EXPECT_EQ(compose_conversation_header_value("conv", {"sub1", "sub0"}), "conv.sub1.sub0");
  EXPECT_EQ(compose_conversation_header_value(long_text, {"s"}).size(), 256u);
  EXPECT_EQ(compose_one_shot_conversation_header_value("sess", EphemeralId::generate_with({}, 1, 2, 3)),
            "sess.eph-19700101_000000000_010203");
  EXPECT_EQ(compose_session_header_value({"sess", "thr", "c", "", {}, std::nullopt}), "sess-thr");
}

TurnRequest identified_turn(bool send, std::string session_id) {
  TurnRequest request = providers::testing::user_turn({"hi"});
  request.send_session_header = send;
  request.set_turn_identity(ProviderTurnIdentity{std::move(session_id), "thread", "conv", "", {"child"}, std::nullopt});
  return request;
}

TEST(IdentityHeaders, OnlyWithTheFlagAndValidValues) {
  httpc::Request configured;
  configured.headers = {{"x-ostrawind-session", "configured"}};
  apply_identity_headers(configured, identified_turn(false, "sess"));
  EXPECT_EQ(configured.headers, (std::vector<httpc::Header>{{"x-ostrawind-session", "configured"}}));

  httpc::Request replaced = configured;
  apply_identity_headers(replaced, identified_turn(true, "sess"));
  EXPECT_EQ(replaced.headers, (std::vector<httpc::Header>{{"x-ostrawind-session", "sess"},
                                                          {"X-Ostrawind-Conversation", "conv.child"}}));

  base::log::Capture capture;
  httpc::Request skipped;
  apply_identity_headers(skipped, identified_turn(true, "s\u00e9ss"));
  EXPECT_EQ(skipped.headers, (std::vector<httpc::Header>{{"X-Ostrawind-Conversation", "conv.child"}}));
  EXPECT_EQ(capture.lines_with_message("could not apply Ostrawind session header").size(), 1u);
}

rt::Task<std::expected<httpc::Response, httpc::TransportError>> send(httpc::Client client, httpc::Request request) {
  co_return co_await client.send(std::move(request));
}

TEST(ProviderClient, UserAgentAndCustomHeaders) {
  FakeServer server([](const Recorded&) { return plain_answer(200, {}, "ok"); });
  rt::Runtime runtime({.worker_threads = 1});
  auto plain = build_provider_client(nullptr, {{"X-Team", "core"}});
  ASSERT_TRUE(plain);
  httpc::Request request;
  request.url = server.url("/a");
  request.headers = {{"x-team", "request wins"}};
  ASSERT_TRUE(runtime.block_on(send(*plain, request)));
  auto custom = build_provider_client(nullptr, {{"user-agent", "custom/1"}});
  ASSERT_TRUE(custom);
  ASSERT_TRUE(runtime.block_on(send(*custom, request)));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Ostrawind v0.10.2");
  EXPECT_EQ(seen[0].header("X-Team"), "request wins");
  EXPECT_EQ(seen[1].header("User-Agent"), "custom/1");

  struct Row {
    std::string name, value, message;
  };
  for (const Row& row : std::vector<Row>{
           {"bad name", "v", "invalid custom header name \"bad name\": invalid HTTP header name"},
           {"", "v", "invalid custom header name \"\": invalid HTTP header name"},
           {"X-Ok", "line\r\nInjected: 1", "invalid custom header value for X-Ok: failed to parse header value"},
           {"X-Ok", "caf\u00e9", "invalid custom header value for X-Ok: failed to parse header value"},
       }) {
    auto refused = build_provider_client(nullptr, {{row.name, row.value}});
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(code_of(refused.error()), "invalid_custom_header");
    EXPECT_EQ(message_of(refused.error()), row.message);
  }
}

TEST(TrustStore, LoadErrorsAndCertificates) {
  const base::TempDir temp;
  const fs::path& dir = temp.path();
  const auto tls = httpc::testing::TlsMaterial::generate();
  auto body = [&](std::string_view pem) {
    const auto begin = pem.find('\n') + 1;
    return std::string(pem.substr(begin, pem.find("-----END") - begin));
  };
  struct Row {
    std::string name, content, message;
  };
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  const std::vector<Row> rows = {
      {"two-begins", begin + begin + "AAAA\n" + end,
       "unmatched PEM boundaries: found 2 BEGIN CERTIFICATE markers and 1 END CERTIFICATE markers"},
      {"text-only", "just some text\n", "no PEM certificates found (expected at least one -----BEGIN CERTIFICATE----- block)"},
      {"reversed", end + "x\n" + begin, "unmatched PEM boundary: BEGIN CERTIFICATE without END CERTIFICATE"},
      {"bad-base64", begin + "!!!!\n" + end, "a certificate in this bundle could not be parsed: Invalid symbol 33, offset 0."},
      {"not-utf8", "\xff\xfe", "could not read file: stream did not contain valid UTF-8"},
  };
  for (const Row& row : rows) {
    std::ofstream(dir / row.name, std::ios::binary) << row.content;
    auto loaded = load_trust_store(dir / row.name);
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error().message, row.message) << row.name;
    EXPECT_EQ(loaded.error().display(), "trust store \"" + (dir / row.name).string() + "\": " + row.message);
  }
  std::ofstream(dir / "not-a-cert", std::ios::binary) << begin << "AAAA\n" << end;
  auto garbage = load_trust_store(dir / "not-a-cert");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("a certificate in this bundle could not be parsed: "));

  auto missing = load_trust_store(dir / "absent.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not read file: No such file or directory (os error 2)");

  // Two certificates with text around them; whitespace inside the base64 is ignored.
  std::ofstream(dir / "good.pem") << "# extra roots\n" << tls.ca_pem << "between\n" << begin << body(tls.server_cert_pem) << "  \n" << end;
  auto good = load_trust_store(dir / "good.pem");
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->size(), 2u);
}

core::ProviderError converted(const std::expected<httpc::Response, httpc::TransportError>& sent) {
  return from_http_client_error(sent.error());
}

TEST(TransportClassification, Table) {
  using K = core::TransportKind;
  struct Row {
    bool timeout, connect, decode, body;
    std::string message, chain;
    K kind;
  };
  const std::vector<Row> rows = {
      {true, true, false, false, "operation timed out: certificate", "", K::timeout},
      {false, true, false, false, "tls handshake failed", "SSL routines::bad record mac", K::other},
      {false, false, false, true, "Bad_Record_Mac seen", "", K::other},
      {false, true, false, false, "invalid peer certificate: UnknownIssuer", "", K::tls_error},
      {false, true, false, false, "error trying to connect: Connection refused", "", K::connection_refused},
      {false, false, false, false, "Connection refused", "", K::other},
      {false, true, false, false, "error trying to connect: dns error", "", K::other},
      {false, false, false, true, "error reading a body from connection", "x → Connection reset by peer", K::stream_interrupted},
      {false, false, true, false, "error decoding response body", "x → unexpected EOF", K::stream_interrupted},
      {false, false, false, false, "connection closed", "unexpected eof", K::other},
  };
  for (const Row& row : rows)
    EXPECT_EQ(classify_transport(row.timeout, row.connect, row.decode, row.body, row.message, row.chain), row.kind)
        << row.message;

  const auto detail = [](const core::ProviderError& e) { return std::get<core::ProviderError::Transport>(e.v).source_detail; };
  EXPECT_EQ(detail(from_http_client_error({.is_connect = true, .message = "error trying to connect: Connection refused"})),
            std::nullopt);
  EXPECT_EQ(detail(from_http_client_error({.is_body = true, .message = "m", .causes = {"c"}})), "is_body=true; source_chain: m → c");
  EXPECT_EQ(detail(from_http_client_error({.is_decode = true, .is_body = true, .message = "m"})),
            "is_decode=true; source_chain: m");
}

TEST(TransportClassification, RealFailures) {
  using K = core::TransportKind;
  rt::Runtime runtime({.worker_threads = 1});
  auto kind_of = [](const core::ProviderError& e) { return std::get<core::ProviderError::Transport>(e.v).kind; };
  auto client = *build_provider_client(nullptr, {});

  httpc::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()) + "/";
  const auto no_listener = converted(runtime.block_on(send(client, refused)));
  EXPECT_EQ(kind_of(no_listener), K::connection_refused);
  EXPECT_EQ(std::get<core::ProviderError::Transport>(no_listener.v).source_detail, std::nullopt);

  const auto tls = httpc::testing::TlsMaterial::generate();
  FakeServer tls_server([](const Recorded&) { return plain_answer(200, {}, "ok"); }, &tls);
  httpc::Request untrusted;
  untrusted.url = tls_server.url("/");
  const auto unknown_ca = converted(runtime.block_on(send(client, untrusted)));
  EXPECT_EQ(kind_of(unknown_ca), K::tls_error) << rl::to_json(unknown_ca);

  FakeServer stalled([](const Recorded&) {
    Script s;
    s.hold_open = true;
    return s;
  });
  httpc::Request slow;
  slow.url = stalled.url("/");
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(kind_of(converted(runtime.block_on(send(client, slow)))), K::timeout);

  FakeServer silent([](const Recorded&) { return Script{}; });   // closes without a byte
  httpc::Request nothing;
  nothing.url = silent.url("/");
  EXPECT_EQ(kind_of(converted(runtime.block_on(send(client, nothing)))), K::other);
}

rt::Task<std::expected<std::string, httpc::TransportError>> read_body(httpc::Client client, httpc::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  co_return co_await response->body.read_all();
}

TEST(TransportClassification, ResetMidBodyIsAnInterruptedStream) {
  FakeServer server([](const Recorded&) {
    Script s;
    s.steps.push_back({httpc::testing::head(200, "OK", {"Content-Length: 1000"}) + "partial"});
    s.abort = true;
    return s;
  });
  rt::Runtime runtime({.worker_threads = 1});
  httpc::Request request;
  request.url = server.url("/");
  auto body = runtime.block_on(read_body(*build_provider_client(nullptr, {}), request));
  ASSERT_FALSE(body);
  const auto error = from_http_client_error(body.error());
  EXPECT_EQ(std::get<core::ProviderError::Transport>(error.v).kind, core::TransportKind::stream_interrupted)
      << rl::to_json(error);
}

rt::Task<std::expected<std::vector<std::string>, core::ProviderError>> list(std::string url, std::chrono::milliseconds timeout) {
  httpc::Request request;
  request.url = std::move(url);
  auto fetch = fetch_model_list(*build_provider_client(nullptr, {}), std::move(request), timeout);
  co_return co_await std::move(fetch);
}

TEST(ModelList, AnswersAndFailures) {
  struct Row {
    int status;
    std::string body;
    std::string expected;   // the ids joined by ",", or the error's JSON
  };
  const std::vector<Row> rows = {
      {200, R"({"data":[{"id":"a","created":1},{"id":"b"},{"id":"a"}],"object":"list"})", "a,b,a"},
      {200, R"({"data":[]})", ""},
      {200, R"([[["x"],["y"]]])", "x,y"},
      {200, R"({"object":"list"})", "malformed"},
      {200, R"({"data":null})", "malformed"},
      {200, R"({"data":[],"data":[]})", "malformed"},
      {200, R"({"data":[{"name":"a"}]})", "malformed"},
      {200, R"([[[]]])", "malformed"},
      {401, "nope", R"({"type":"auth_failed"})"},
      {403, "nope", R"({"type":"auth_failed"})"},
      {404, "", R"({"type":"model_not_found"})"},
      {429, "slow down", R"({"type":"other","code":"http_429","message":"list_models returned HTTP 429: slow down"})"},
      {503, "", R"({"type":"other","code":"http_503","message":"list_models returned HTTP 503: "})"},
  };
  std::size_t next = 0;
  FakeServer server([&](const Recorded&) { return plain_answer(rows[next].status, {}, rows[next].body); });
  rt::Runtime runtime({.worker_threads = 1});
  for (; next < rows.size(); ++next) {
    const Row& row = rows[next];
    auto ids = runtime.block_on(list(server.url("/v1/models"), kModelListTimeout));
    std::string got;
    if (ids) {
      for (const auto& id : *ids) got += (got.empty() ? "" : ",") + id;
    } else if (auto* m = std::get_if<core::ProviderError::ProtocolMalformed>(&ids.error().v)) {
      EXPECT_EQ(m->detail, "list_models response parse failed: error decoding response body for url (" +
                               server.url("/v1/models") + ")");
      got = "malformed";
    } else {
      got = rl::to_json(ids.error());
    }
    EXPECT_EQ(got, row.expected) << row.status << " " << row.body;
  }
  FakeServer stalled([](const Recorded&) {
    Script s;
    s.hold_open = true;
    return s;
  });
  auto late = runtime.block_on(list(stalled.url("/v1/models"), std::chrono::milliseconds(200)));
  ASSERT_FALSE(late);
  EXPECT_EQ(std::get<core::ProviderError::Transport>(late.error().v).kind, core::TransportKind::timeout);
}

}  // namespace
}  // namespace ow::providers::transport
