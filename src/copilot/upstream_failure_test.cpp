#include "copilot/upstream_failure.hpp"

#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using F = UpstreamFailure;

TEST(CopilotUpstreamFailure, EachStatusClassOfAnAnswer) {
  const std::string model_not_found = R"({"error": {"code": "model_not_found",
    "message": "no such model"}})";
  struct Row {
    int status;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<F> failure;
  } rows[] = {
      {200, {}, std::nullopt, std::nullopt},
      {401, {{"Retry-After", "5"}}, std::nullopt, F{F::Auth{401, "Copilot model request rejected the credential with HTTP 401"}}},
      {403, {}, std::nullopt, F{F::Auth{403, "Copilot model request rejected the credential with HTTP 403"}}},
      {429, {{"retry-after", "  12 "}}, std::nullopt, F{F::Transient{429, 12, "Copilot model request failed with HTTP 429"}}},
      {408, {{"Retry-After", "+3"}}, std::nullopt, F{F::Transient{408, 3, "Copilot model request failed with HTTP 408"}}},
      {500, {{"RETRY-AFTER", "-5"}}, std::nullopt, F{F::Transient{500, -5, "Copilot model request failed with HTTP 500"}}},
      {503, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt,
       F{F::Transient{503, std::nullopt, "Copilot model request failed with HTTP 503"}}},
      {503, {}, std::nullopt, F{F::Transient{503, std::nullopt, "Copilot model request failed with HTTP 503"}}},
      {404, {}, model_not_found,
       F{F::Rejected{404, "model_not_found", R"({"error": {"code": "model_not_found", "message": "no such model"}})",
                     R"(Copilot model request was rejected with HTTP 404: {"error": {"code": "model_not_found", "message": "no such model"}})"}}},
      {400, {}, R"({"error": {"code": 7}, "code": " top "})",
       F{F::Rejected{400, "top", R"({"error": {"code": 7}, "code": " top "})",
                     R"(Copilot model request was rejected with HTTP 400: {"error": {"code": 7}, "code": " top "})"}}},
      {400, {}, R"({"error": {"code": 7}})", F{F::Rejected{400, std::nullopt, R"({"error": {"code": 7}})",
                                                            R"(Copilot model request was rejected with HTTP 400: {"error": {"code": 7}})"}}},
      {422, {}, " \t\n ", F{F::Rejected{422, std::nullopt, std::nullopt, "Copilot model request was rejected with HTTP 422"}}},
      {410, {}, std::nullopt, F{F::Rejected{410, std::nullopt, std::nullopt, "Copilot model request was rejected with HTTP 410"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(classify_response(row.status, row.headers, row.body), row.failure) << row.status;
  for (int status : {400, 404, 422, 499}) EXPECT_TRUE(reads_error_body(status)) << status;
  for (int status : {200, 401, 403, 408, 429, 500, 503}) EXPECT_FALSE(reads_error_body(status)) << status;
}

TEST(CopilotUpstreamFailure, RetryAfterIsASignedDecimal) {
  struct Row {
    const char* value;
    std::optional<std::int64_t> seconds;
  } rows[] = {
      {"12", 12}, {" 12 ", 12}, {"+3", 3}, {"-5", -5}, {"0", 0}, {"1.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"12s", std::nullopt}, {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_retry_after(row.value), row.seconds) << row.value;
}

TEST(CopilotUpstreamFailure, TheExcerptIsOneLineWithoutCredentials) {
  struct Row {
    std::string body;
    std::optional<std::string> excerpt;
  } rows[] = {
      {" \t\n ", std::nullopt},
      {"\x01line one\r\n\tline\x7f two  ", "line one line two"},
      {"Authorization: Bearer abc.def, next", "Authorization: Bearer [REDACTED], next"},
      {"bearer x", "Bearer [REDACTED]"},
      {R"({"token": "ghp_secret123", "other": "gho_x"})", R"({"token": "[REDACTED]", "other": "[REDACTED]"})"},
      {"key sk-abc] github_pat_11AB}", "key [REDACTED]] [REDACTED]}"},
      {"ghx_notatoken", "ghx_notatoken"},
      {std::string(600, 'a'), std::string(512, 'a') + "..."},
      {std::string(512, 'a'), std::string(512, 'a')},
      {"caf\xc3", "caf\xef\xbf\xbd"},
  };
  for (const Row& row : rows) EXPECT_EQ(body_excerpt(row.body), row.excerpt) << row.body;
}

rt::Task<std::pair<std::optional<F>, std::string>> fetch_and_classify(std::string url) {
  auto boundary = *CopilotRequestBoundary::create(true);
  BoundaryContext context;
  auto sending = boundary->send_request(BoundaryRequest{"GET", std::move(url), {}, ""}, context);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::pair{std::optional<F>(), "head: " + answer.error()};
  auto classifying = classify_upstream(answer->status, answer->headers, std::move(answer->body), context.cancel);
  auto [failure, body] = co_await std::move(classifying);
  std::string received;
  while (true) {
    auto reading = body->next();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      received += "<error>";
      break;
    }
    if (!*chunk) break;
    received += **chunk;
  }
  co_return std::pair{std::move(failure), std::move(received)};
}

TEST(CopilotUpstreamFailure, AReadAheadErrorBodyReachesTheCliWholeAndInOrder) {
  // Valid JSON with a code as a whole, cut (and so without one) at 16384 bytes.
  const std::string head = R"({"code": "too_long", "pad": ")";
  const std::string big = head + std::string(20000 - head.size() - 2, 'x') + "\"}";
  FakeServer upstream([&](const Recorded& request) {
    if (request.target == "/big")
      return Script{{{httpc::testing::head(404, "Not Found", {"Content-Length: 20000"}) + big}}};
    // Two chunks, then the connection ends before the announced length.
    return Script{{{httpc::testing::head(404, "Not Found", {"Content-Length: 100000"}) + "first,"}, {"second", std::chrono::milliseconds(50)}}};
  });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto [failure, received] = runtime.block_on(fetch_and_classify(upstream.url("/big")));
  EXPECT_EQ(received, big);
  ASSERT_TRUE(failure.has_value());
  const auto& rejected = std::get<F::Rejected>(failure->v);
  EXPECT_EQ(rejected.body_excerpt, head + std::string(512 - head.size(), 'x') + "...");
  EXPECT_FALSE(rejected.error_code.has_value());  // only the first 16384 bytes were classified
  EXPECT_EQ(error_code_of(big), "too_long");

  auto [broken, partial] = runtime.block_on(fetch_and_classify(upstream.url("/broken")));
  EXPECT_EQ(partial, "first,second<error>");
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken, (F{F::Rejected{404, std::nullopt, std::nullopt, "Copilot model request was rejected with HTTP 404"}}));
}

}  // namespace
}  // namespace ow::copilot
