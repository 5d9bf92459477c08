// GET /history served in process over a real socket with curl: the transcript projection of
// the in-memory log the test installs, its window and its refusals, and the public export's
// entry points.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "daemon/routes/extract.hpp"
#include "daemon/routes/public_history_response.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::routes::history_route_test {
namespace {

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kT = "2026-03-04T05:06:07Z";

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string sub(std::string text) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"$P", kP}, {"$T", kT}})
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

const std::string kUser = R"({"type":"user","content":"hi","prompt_id":"$P","emitted_at":"$T"})";
const std::string kAssistant =
    R"({"type":"assistant","blocks":[{"type":"text","text":"a"}],"prompt_id":"$P","emitted_at":"$T"})";
const std::string kThreeResults =
    R"({"type":"tool_result","prompt_id":"$P","emitted_at":"$T","results":[{"tool_use_id":"t1","content":{"text":"x"}},)"
    R"({"tool_use_id":"t2","content":{"text":"y"}},{"tool_use_id":"t3","content":{"text":"z"}}]})";
const std::string kNotification = R"({"type":"notification","notifications":[],"emitted_at":"$T"})";
const std::string kLifecycle =
    R"({"type":"session_lifecycle","kind":"created","session_id":"0k3a9z-amber","emitted_at":"$T"})";

class HistoryRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
      OW_SKIP_WITHOUT_PEER(false, "curl");
    }
  }
  void install(const std::vector<std::string>& entries) {
    std::vector<core::Message> log;
    for (const auto& e : entries) log.push_back(rl::from_json<core::Message>(sub(e)));
    const auto& slots = harness_.state()->session.session_history;
    slots.messages->with([&](history::HistoryLog& h) {
      h = std::move(log);
      slots.mutation_counter->fetch_add(1);
    });
  }
  // The body, then the status on its own line.
  std::string get(const std::string& query) {
    return shell("curl -s --http1.1 -H 'Authorization: Bearer " + harness_.token() + "' -w '\\n%{http_code}' 'http://127.0.0.1:" +
                 std::to_string(harness_.port()) + "/history" + query + "'");
  }
  static std::pair<std::string, std::string> split(const std::string& answer) {
    const auto nl = answer.rfind('\n');
    return {answer.substr(0, nl), answer.substr(nl + 1)};
  }
  // "<projected> <raw or -> <item id>" per item, after "total=<n> offset=<n> limit=<n|null>".
  static std::vector<std::string> outline(const std::string& body) {
    boost::system::error_code error;
    const boost::json::value v = boost::json::parse(body, error);
    if (error || !v.is_object() || !v.as_object().contains("items")) return {"<" + body + ">"};
    const auto& o = v.as_object();
    std::vector<std::string> out{"total=" + boost::json::serialize(o.at("total_projected_items")) +
                                 " offset=" + boost::json::serialize(o.at("offset")) +
                                 " limit=" + boost::json::serialize(o.at("limit"))};
    for (const auto& item : o.at("items").as_array()) {
      const auto& i = item.as_object();
      out.push_back(boost::json::serialize(i.at("projected_index")) + " " + boost::json::serialize(i.at("raw_history_index")) +
                    " " + std::string(i.at("item_id").as_string()));
    }
    return out;
  }

  testing::RouteHarness harness_;
};

TEST_F(HistoryRouteTest, ProjectionWindowAndRefusals) {
  using Outline = std::vector<std::string>;
  const std::string window_error =
      R"({"code":"invalid_history_window","message":"offset must not exceed projected history length"})";
  // Log for most rows: user, assistant, user, notification (raw 3, no item), assistant (raw 4),
  // three tool results (raw 5): 8 items with the synthetic head.
  const std::vector<std::string> log = {kUser, kAssistant, kUser, kNotification, kAssistant, kThreeResults};
  struct Row {
    std::string name;
    std::vector<std::string> log;
    std::string query;
    std::string status;
    Outline items;        // empty: compare `body` instead
    std::string body;
  };
  const std::vector<Row> rows = {
      {"empty log", {}, "", "200", {"total=1 offset=0 limit=null", "0 null synthetic:created:0"}, ""},
      {"lifecycle first", {kLifecycle, kUser}, "", "200", {"total=2 offset=0 limit=null", "0 0 raw:0", "1 1 raw:1"}, ""},
      {"skipped kind and tool results", log, "?offset=3", "200",
       {"total=8 offset=3 limit=null", "3 2 raw:2", "4 4 raw:4", "5 5 raw:5:tool_result:0", "6 5 raw:5:tool_result:1",
        "7 5 raw:5:tool_result:2"}, ""},
      {"window cuts a result entry", log, "?offset=6&limit=1", "200", {"total=8 offset=6 limit=1", "6 5 raw:5:tool_result:1"}, ""},
      {"offset equal to total", log, "?offset=8", "200", {"total=8 offset=8 limit=null"}, ""},
      {"offset past total", log, "?offset=9", "400", {}, window_error},
      {"limit 0", log, "?limit=0", "200", {"total=8 offset=0 limit=0"}, ""},
      {"largest limit", log, "?offset=6&limit=18446744073709551615", "200",
       {"total=8 offset=6 limit=18446744073709551615", "6 5 raw:5:tool_result:1", "7 5 raw:5:tool_result:2"}, ""},
      {"unknown key ignored", log, "?offset=7&colour=red", "200", {"total=8 offset=7 limit=null", "7 5 raw:5:tool_result:2"}, ""},
      {"negative offset", log, "?offset=-1", "400", {},
       R"({"code":"invalid_query","message":"Failed to deserialize query string: offset: expected an unsigned integer, got \"-1\""})"},
      {"limit not a number", log, "?limit=abc", "400", {},
       R"({"code":"invalid_query","message":"Failed to deserialize query string: limit: expected an unsigned integer, got \"abc\""})"},
      {"empty checkpoint is a token", log, "?checkpoint=", "400", {},
       R"({"code":"invalid_cursor","message":"invalid token or cursor"})"},
      {"FRESH is a token", log, "?checkpoint=FRESH", "400", {},
       R"({"code":"invalid_cursor","message":"invalid token or cursor"})"},
  };
  for (const Row& r : rows) {
    install(r.log);
    const auto [body, status] = split(get(r.query));
    EXPECT_EQ(status, r.status) << r.name;
    if (r.items.empty()) {
      EXPECT_EQ(body, r.body) << r.name;
    } else {
      EXPECT_EQ(outline(body), r.items) << r.name << ": " << body;
    }
  }
}

TEST_F(HistoryRouteTest, SyntheticHeadCarriesTheSessionStartAndTheRevisionMatchesTheItems) {
  install({kUser});
  const std::string first = split(get("")).first;
  const boost::json::value v = boost::json::parse(first);
  const auto& head = v.at("items").at(0).as_object();
  EXPECT_EQ(head.at("emitted_at").as_string(), "2023-11-14T22:13:20Z");   // the harness's start time
  EXPECT_EQ(head.at("text").as_string(), "created session 0k3a9z-amber");
  // Same revision, same items; an append moves the revision.
  const std::string second = split(get("")).first;
  EXPECT_EQ(first, second);
  install({kUser, kAssistant});
  const boost::json::value third = boost::json::parse(split(get("")).first);
  EXPECT_GT(third.at("history_revision").to_number<std::uint64_t>(), v.at("history_revision").to_number<std::uint64_t>());
  EXPECT_EQ(third.at("total_projected_items").to_number<std::uint64_t>(), 3u);
}

struct StandIn {
  std::optional<public_history::PublicHistoryError> error;  // nothing: a chunk
  int calls = 0;
  std::uint64_t asked_offset = 0;
};

rt::Task<public_history::ChunkResult> stand_in_chunk(StandIn* s, core::PublicArtifactId artifact, std::uint64_t offset) {
  ++s->calls;
  s->asked_offset = offset;
  if (s->error) co_return std::unexpected(*s->error);
  core::PublicAttachmentChunkV1 chunk;
  chunk.artifact_id = artifact;
  chunk.media_type = "application/octet-stream";
  chunk.total_length = 10;
  chunk.offset = offset;
  chunk.data_base64 = "QUJD";
  co_return chunk;
}

// The attachment route's order on a stand-in for the session's service: a request the route
// refuses never reaches it, and the service's answers and errors pass through unchanged.
TEST(AttachmentRoute, RefusesBeforeTheServiceAndPassesItsAnswersOn) {
  const std::string id = core::PublicArtifactId::random().as_str();
  struct Row {
    const char* name;
    std::string artifact_id;
    std::string query;
    std::optional<public_history::PublicHistoryError> service_error;  // nothing: a chunk
    int status;
    std::string body;   // exact, or the start of a 200's body
    int calls;
  };
  const std::string bad =
      R"({"code":"invalid_artifact_id","message":"artifact id must be an opaque id minted by the daemon"})";
  const std::vector<Row> rows = {
      {"21 characters", id.substr(0, 21), "", std::nullopt, 400, bad, 0},
      {"23 characters", id + "A", "", std::nullopt, 400, bad, 0},
      {"padding", id.substr(0, 20) + "==", "", std::nullopt, 400, bad, 0},
      {"a plus", id.substr(0, 21) + "+", "", std::nullopt, 400, bad, 0},
      {"a slash", id.substr(0, 21) + "/", "", std::nullopt, 400, bad, 0},
      {"dots", "..", "", std::nullopt, 400, bad, 0},
      {"a negative offset", id, "offset=-5", std::nullopt, 400,
       R"({"code":"invalid_query","message":"Failed to deserialize query string: offset: expected an unsigned integer, got \"-5\""})", 0},
      {"a chunk", id, "offset=7&other=1", std::nullopt, 200, R"({"artifact_id":")" + id + R"(","media_type":"application/octet-stream")", 1},
      {"unavailable", id, "", public_history::PublicHistoryError::history_unavailable(), 404,
       R"({"code":"history_unavailable","message":"history unavailable"})", 1},
      {"storage failure", id, "", public_history::PublicHistoryError::io("disk gone"), 500, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandIn stand_in{row.service_error};
    AttachmentChunkSource source = [&stand_in](core::PublicArtifactId artifact, std::uint64_t offset) {
      return stand_in_chunk(&stand_in, artifact, offset);
    };
    httpd::Request request;
    request.method = "GET";
    request.params.emplace("artifact_id", row.artifact_id);
    request.query = row.query;
    rt::TestRuntime runtime;
    auto served = serve_attachment(request, "0k3a9z-amber", source);
    const httpd::Response response = runtime.block_on(std::move(served));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(stand_in.calls, row.calls) << "the service is asked only for a valid request";
    if (row.status == 500) {
      EXPECT_EQ(boost::json::parse(response.body).at("code"), "public_history_io") << response.body;
    } else if (row.status == 200) {
      EXPECT_TRUE(response.body.starts_with(row.body)) << response.body;
      EXPECT_EQ(stand_in.asked_offset, 7u);
    } else {
      EXPECT_EQ(response.body, row.body);
    }
    // Only a request the route took names its fields on the span.
    if (row.status != 400 || row.body == bad) {
      ASSERT_EQ(request.span_fields.size(), 3u);
      EXPECT_EQ(request.span_fields[0].second, debug_quoted(row.artifact_id));
      EXPECT_EQ(request.span_fields[1].second, row.query.empty() ? "AttachmentQuery { offset: None }"
                                                                : "AttachmentQuery { offset: Some(7) }");
      EXPECT_EQ(request.span_fields[2].second, "0k3a9z-amber");
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes::history_route_test
