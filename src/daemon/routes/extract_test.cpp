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

}  // namespace
}  // namespace ow::daemon::routes
