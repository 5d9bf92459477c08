#include "extensions/plugin_http_registration.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/json.hpp>

namespace ow::extensions {
namespace {

constexpr std::string_view kOp =
    R"({"method":"GET","path":"/p{N}","callback":"cb","operationId":"o{N}","summary":"s",)"
    R"("request":{"path":{},"query":{},"headers":{}},"responses":{"200":{"application/json":{"schema":{}}}}})";

std::string ops_document(int n) {
  std::string ops;
  for (int i = 0; i < n; ++i) {
    std::string op(kOp);
    for (std::size_t at; (at = op.find("{N}")) != std::string::npos;) op.replace(at, 3, std::to_string(i));
    ops += (i ? "," : "") + op;
  }
  return R"({"version":1,"document":{"operations":[)" + ops + "]}}";
}

std::string submit_outcome(PluginHttpRegistrationStageV1& stage, std::string_view request) {
  auto r = stage.submit(request);
  return r ? "count " + std::to_string(r->operation_count) : r.error().display();
}

std::string finish_outcome(PluginHttpRegistrationStageV1& stage) {
  auto g = stage.finish();
  return g ? "operations " + std::to_string(g->operations.size()) : g.error().display();
}

TEST(PluginHttpRegistration, Stage) {
  // Exactly the limit: padded with white space after the request.
  auto at_limit = ops_document(1);
  at_limit.resize(kPluginHttpDeclarationMaxBytes, ' ');
  auto over_limit = at_limit + " ";
  const struct {
    const char* name;
    std::vector<std::string> submits;
    std::vector<std::string> answers;
    std::string finish;
  } rows[] = {
      {"nothing registered", {}, {}, "operations 0"},
      {"one registration", {ops_document(1)}, {"count 1"}, "operations 1"},
      {"256 operations", {ops_document(256)}, {"count 256"}, "operations 256"},
      {"257 operations",
       {ops_document(257)},
       {"HTTP registration payload is invalid: operation count exceeds the published limit"},
       "HTTP registration payload is invalid: operation count exceeds the published limit"},
      {"second submission poisons finish",
       {ops_document(1), ops_document(1)},
       {"count 1", "HTTP registration may be submitted only once"},
       "HTTP registration payload is invalid: HTTP registration may be submitted only once"},
      {"version 2",
       {R"({"version":2,"document":{"operations":[]}})", ops_document(1)},
       {"HTTP registration request has an unsupported version",
        "HTTP registration payload is invalid: HTTP registration request has an unsupported version"},
       "HTTP registration payload is invalid: HTTP registration request has an unsupported version"},
      {"operations missing",
       {R"({"version":1,"document":{}})"},
       {"HTTP registration payload is invalid: document operations must be an array"},
       "HTTP registration payload is invalid: document operations must be an array"},
      {"exactly 2 MiB", {at_limit}, {"count 1"}, "operations 1"},
      {"one byte more",
       {over_limit},
       {"HTTP registration payload exceeds the 2 MiB limit"},
       "HTTP registration payload is invalid: HTTP registration payload exceeds the 2 MiB limit"},
      {"declaration error surfaces at finish",
       {R"({"version":1,"document":{"operations":[{"method":"get"}]}})"},
       {"count 1"},
       "HTTP registration payload is invalid: HTTP declaration 0 is invalid: unsupported method"},
  };
  for (const auto& r : rows) {
    PluginHttpRegistrationStageV1 stage;
    for (std::size_t i = 0; i < r.submits.size(); ++i)
      EXPECT_EQ(submit_outcome(stage, r.submits[i]), r.answers[i]) << r.name << " submit " << i;
    EXPECT_EQ(finish_outcome(stage), r.finish) << r.name;
    EXPECT_EQ(submit_outcome(stage, ops_document(1)), "HTTP registration is closed") << r.name;
    EXPECT_EQ(finish_outcome(stage), "HTTP registration is closed") << r.name;
  }
}

TEST(PluginHttpRegistration, UnknownMemberNamesTheReader) {
  PluginHttpRegistrationStageV1 stage;
  const auto answer = submit_outcome(stage, R"({"version":1,"document":{"operations":[]},"extra":1})");
  EXPECT_TRUE(answer.starts_with("HTTP registration payload is invalid: ")) << answer;
  EXPECT_NE(answer.find("extra"), std::string::npos) << answer;
}

}  // namespace
}  // namespace ow::extensions
