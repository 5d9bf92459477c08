#include "daemon/routes/extract.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::routes {
namespace {

TEST(InvalidQueryResponse, AnswersWithTheApiErrorBody) {
  const struct {
    const char* parser_error;
    const char* body;
  } rows[] = {
      {"limit: invalid digit found in string",
       R"({"code":"invalid_query","message":"Failed to deserialize query string: limit: invalid digit found in string"})"},
      {"", R"({"code":"invalid_query","message":"Failed to deserialize query string: "})"},
      // The parser's text may quote the input: it is escaped, never spliced into the JSON.
      {"unknown variant `a\"b`\n", R"({"code":"invalid_query","message":"Failed to deserialize query string: unknown variant `a\"b`\n"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.parser_error);
    const httpd::Response response = invalid_query_response(row.parser_error);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.header("content-type"), "application/json");
    EXPECT_EQ(response.body, row.body);
    EXPECT_EQ(response.body.find("retry_after_seconds"), std::string::npos);
  }
}

struct SampleQuery {
  std::optional<std::string> after;
  std::optional<std::uint64_t> limit;
  std::optional<bool> all;
};
constexpr std::array<QueryField<SampleQuery>, 3> kSampleFields{{
    {"after", &SampleQuery::after, nullptr},
    {"limit", nullptr, &SampleQuery::limit},
    {"all", nullptr, nullptr, &SampleQuery::all},
}};

TEST(ExtractQuery, ReadsKnownKeysAndRefusesWithTheParsersText) {
  const struct {
    const char* query;
    std::optional<std::string> after;
    std::optional<std::uint64_t> limit;
    const char* error;   // the parser's text; nullptr when the query is read
    std::optional<bool> all = std::nullopt;
  } rows[] = {
      {"", std::nullopt, std::nullopt, nullptr},
      {"after=s.abc.1&limit=20", "s.abc.1", 20, nullptr},
      {"foo=1&bar", std::nullopt, std::nullopt, nullptr},
      // An empty value is the empty text, not an absent key; a number refuses it.
      {"after=", "", std::nullopt, nullptr},
      {"after", "", std::nullopt, nullptr},
      {"limit=", std::nullopt, std::nullopt, "limit: expected an unsigned integer, got \"\""},
      {"after=a+b%2Bc%20d&&", "a b+c d", std::nullopt, nullptr},
      {"%61fter=x", "x", std::nullopt, nullptr},
      {"after=%E2%80%A6", "\u2026", std::nullopt, nullptr},
      // Unknown keys are ignored however they are written.
      {"x%zz=%zz&limit=3", std::nullopt, 3, nullptr},
      {"limit=18446744073709551615", std::nullopt, 18446744073709551615u, nullptr},
      {"after=a&after=b", std::nullopt, std::nullopt, "after: key given more than once"},
      {"after=a&%61fter=a", std::nullopt, std::nullopt, "after: key given more than once"},
      {"after=%zz", std::nullopt, std::nullopt, "after: invalid percent-encoding"},
      {"after=%4", std::nullopt, std::nullopt, "after: invalid percent-encoding"},
      {"after=100%", std::nullopt, std::nullopt, "after: invalid percent-encoding"},
      {"after=%FF%FE", std::nullopt, std::nullopt, "after: value is not UTF-8"},
      {"limit=ten", std::nullopt, std::nullopt, "limit: expected an unsigned integer, got \"ten\""},
      {"limit=-1", std::nullopt, std::nullopt, "limit: expected an unsigned integer, got \"-1\""},
      {"limit=18446744073709551616", std::nullopt, std::nullopt,
       "limit: expected an unsigned integer, got \"18446744073709551616\""},
      {"limit=%22", std::nullopt, std::nullopt, "limit: expected an unsigned integer, got \"\"\""},
      // A flag is exactly "true" or "false".
      {"all=true", std::nullopt, std::nullopt, nullptr, true},
      {"all=false&limit=1", std::nullopt, 1, nullptr, false},
      {"all=", std::nullopt, std::nullopt, "all: expected a boolean, got \"\""},
      {"all=TRUE", std::nullopt, std::nullopt, "all: expected a boolean, got \"TRUE\""},
      {"all=1", std::nullopt, std::nullopt, "all: expected a boolean, got \"1\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    httpd::Request request;
    request.query = row.query;
    auto query = extract_query(request, kSampleFields);
    if (row.error) {
      ASSERT_FALSE(query);
      EXPECT_EQ(query.error().status, 400);
      EXPECT_EQ(query.error().body, invalid_query_response(row.error).body);
    } else {
      ASSERT_TRUE(query) << query.error().body;
      EXPECT_EQ(query->after, row.after);
      EXPECT_EQ(query->limit, row.limit);
      EXPECT_EQ(query->all, row.all);
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes
