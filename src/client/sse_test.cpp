#include "client/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "client/http_client.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace ow::client::sse_test {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using httpc::testing::Step;
using httpc::testing::chunk;
using httpc::testing::head;
using ::testing::StartsWith;

template <class T>
T run(Task<T> task) {
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

constexpr std::string_view kSession = "0h2m3k-quiet";
constexpr std::string_view kStamp = R"("emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet")";

std::string envelope(std::string_view seq, std::string_view event) {
  return "{\"seq\":" + std::string(seq) + "," + std::string(kStamp) + ",\"event\":" + std::string(event) + "}";
}
std::string heartbeat(int seq) {
  return envelope(std::to_string(seq), R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})");
}

std::string summary(const SseEvent& event) {
  if (const auto* e = std::get_if<SseEvent::Event>(&event.v))
    return "event " + std::string(e->envelope.event.type_name()) + " seq=" +
           (e->envelope.seq ? std::to_string(*e->envelope.seq) : std::string("null"));
  if (const auto* u = std::get_if<SseEvent::Unknown>(&event.v)) return "unknown " + u->event_type;
  if (const auto* m = std::get_if<SseEvent::Malformed>(&event.v)) return "malformed " + m->event_type + ": " + m->error;
  return "discontinuity " + std::to_string(std::get<SseEvent::Discontinuity>(event.v).missed);
}
std::string summary(const std::expected<SseEvent, ParseError>& parsed) {
  return parsed ? summary(*parsed) : "parse error: " + parsed.error().display();
}
std::string summary(const StreamItem& item) { return item ? summary(*item) : "error: " + item.error().display(); }

// An expectation ending in "…" is a prefix.
void expect_text(const std::string& actual, const std::string& expected) {
  constexpr std::string_view kMore = "…";
  if (expected.ends_with(kMore))
    EXPECT_THAT(actual, StartsWith(expected.substr(0, expected.size() - kMore.size())));
  else
    EXPECT_EQ(actual, expected);
}

// The list the reader must know, exactly; "extension_registered" is an alias and stays unknown.
TEST(Sse, KnownEventTypes) {
  const std::set<std::string_view> expected = {
      "heartbeat", "content_block_start", "content_block_delta", "content_block_stop", "message_start",
      "message_complete", "session_idle", "model_error", "harness_error", "stream_discontinuity", "tool_call",
      "tool_result", "job_promoted", "job_completed", "job_expiring", "job_cancelled", "job_updated",
      "session_rewound", "session_state_changed", "daemon_catalog_changed", "session_title_changed", "facet_switch",
      "context_cleared", "model_options_changed", "model_switch", "permission_monitor_switch", "interrogative",
      "ask_user_question", "hook_fired", "context_loaded", "compaction_started", "compaction_complete",
      "compaction_cancelled", "compaction_failed", "compaction_retry", "subagent_compaction_notice",
      "notification_queued", "notifications_drained", "notification_autodrain_switch", "system_reminder",
      "tool_reveal", "tool_exposure_changed", "classifier_decision", "permission_classifier_failed",
      "plugin_registered", "plugin_load_failed", "subagent_started", "subagent_completed", "subagent_model_failover",
      "subagent_messaged", "mcp_server_connected", "mcp_server_disconnected", "mcp_server_reconnecting",
      "mcp_server_disabled", "mcp_server_catalog_shrank", "turn_cancelled", "turn_outcome_v1",
      "pending_turn_input_queued", "pending_turn_input_dequeued", "pending_turn_input_drained",
      "pending_turn_input_discarded", "reload_queued", "goal_resume_queued", "goal_clear_queued",
      "goal_control_failed", "reload_completed", "image_reference_resolved", "retry_wait", "provider_cooldown_wait",
      "agent_block_violation", "interrogative_withdrawn", "goal_driver_update", "service_state_changed",
      "cache_warm_result_v1", "cache_warming_paused_v1", "plugin_health_changed", "plugin_card_emitted",
      "plugin_event"};
  ASSERT_EQ(expected.size(), 78u);
  const auto& known = known_event_types();
  EXPECT_EQ(known.size(), 78u);
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()), expected);
  for (std::string_view name : expected) EXPECT_TRUE(is_known_event_type(name)) << name;
  EXPECT_FALSE(is_known_event_type("extension_registered"));
  EXPECT_FALSE(is_known_event_type("Heartbeat"));
}

TEST(Sse, ParseClassifiesEveryMessage) {
  const std::string plugin = R"({"version":"v9","type":"t"})";
  std::string oversized = R"({"version":"v9","type":"t","pad":")";
  oversized += std::string(16384, 'x') + "\"}";
  const std::string no_discriminator = "malformed <malformed-envelope>: envelope has no reachable event.type discriminator";
  struct Row {
    std::string name;
    std::string data;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"heartbeat", heartbeat(1), "event heartbeat seq=1"},
      {"an unknown kind", envelope("2", R"({"type":"brand_new_kind","x":1})"), "unknown brand_new_kind"},
      {"the alias extension_registered", envelope("2", R"({"type":"extension_registered"})"),
       "unknown extension_registered"},
      {"an array", "[1,2]", no_discriminator},
      {"an empty object", "{}", no_discriminator},
      {"event not an object", R"({"event":"heartbeat"})", no_discriminator},
      {"a numeric type", R"({"event":{"type":7}})", no_discriminator},
      {"a known kind missing a member", envelope("3", R"({"type":"heartbeat"})"),
       "malformed heartbeat: sse data is not valid json: missing field `timestamp`…"},
      {"an envelope missing its session", R"({"seq":1,"event":{"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"}})",
       "malformed heartbeat: sse data is not valid json: missing field `emitted_at`…"},
      {"discontinuity with null seq", envelope("null", R"({"type":"stream_discontinuity","missed":4})"),
       "discontinuity 4"},
      {"discontinuity with numeric seq", envelope("9", R"({"type":"stream_discontinuity","missed":4})"),
       "malformed stream_discontinuity: stream_discontinuity envelope must have seq = null"},
      {"a plugin event", envelope("5", R"({"type":"plugin_event","plugin_event":)" + plugin + "}"),
       "event plugin_event seq=5"},
      {"a plugin event over the size bound",
       envelope("5", R"({"type":"plugin_event","plugin_event":)" + oversized + "}"),
       "malformed plugin_event: plugin event exceeds bounded receive size"},
      {"a plugin event that is null", envelope("5", R"({"type":"plugin_event","plugin_event":null})"),
       "malformed plugin_event: sse data is not valid json: …"},
      {"not JSON", "not json", "parse error: sse data is not valid json: expected ident at line 1 column 2"},
      {"empty data", "", "parse error: sse data is not valid json: EOF while parsing a value at line 1 column 0"},
      {"trailing text", heartbeat(1) + " x", "parse error: sse data is not valid json: trailing characters…"},
      {"the last of repeated members counts", R"({"event":{"type":"heartbeat"},"event":{"type":"nope"}})",
       "unknown nope"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_text(summary(parse_sse_event(row.data)), row.outcome);
  }
}

TEST(Sse, ItemsCarryTheirJson) {
  const std::string unknown = envelope("2", R"({"type":"brand_new_kind","x":[1,{"y":null}]})");
  auto parsed = parse_sse_event(unknown);
  ASSERT_TRUE(parsed);
  const auto& u = std::get<SseEvent::Unknown>(parsed->v);
  EXPECT_EQ(u.raw, boost::json::parse(unknown));

  const auto malformed = parse_sse_event("[1,2]");
  EXPECT_EQ(std::get<SseEvent::Malformed>(malformed->v).raw, boost::json::parse("[1,2]"));

  auto plugin = parse_sse_event(envelope("5", R"({"type":"plugin_event","plugin_event":{"version":"v9","type":"t"}})"));
  ASSERT_TRUE(plugin);
  const auto& e = std::get<SseEvent::Event>(plugin->v).envelope;
  EXPECT_EQ(e.seq, 5u);
  EXPECT_EQ(e.session_id.as_str(), kSession);
  EXPECT_EQ(rl::to_json(e.emitted_at), R"("2026-01-01T00:00:00Z")");
  const auto* kind = e.event.get_if<core::DaemonEvent::PluginEvent>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(rl::to_json(kind->plugin_event), R"({"version":"v9","type":"t"})");
}

// Reads a stream to its end; "end" marks it.
Task<std::vector<std::string>> drain(EventStream stream) {
  std::vector<std::string> out;
  for (int i = 0; i < 50; ++i) {
    auto item = co_await stream.next();
    if (!item) {
      out.emplace_back("end");
      break;
    }
    out.push_back(summary(*item));
  }
  co_return out;
}

const std::string kEventStream = "Content-Type: text/event-stream";
const std::string kChunked = "Transfer-Encoding: chunked";

TEST(Sse, StreamScripts) {
  struct Row {
    std::string name;
    Script script;
    std::vector<std::string> items;
  };
  const std::vector<Row> rows = {
      {"heartbeats",
       Script{{{head(200, "OK", {kEventStream, kChunked})},
               {chunk("data: " + heartbeat(1) + "\n\n")},
               {chunk("data: " + heartbeat(2) + "\n\n")},
               {chunk("")}}},
       {"event heartbeat seq=1", "event heartbeat seq=2", "end"}},
      {"data that is not JSON, then a valid message",
       Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("data: nope\n\ndata: " + heartbeat(2) + "\n\n")},
               {chunk("")}}},
       {"error: sse transport error: sse data is not valid json: expected ident at line 1 column 2",
        "event heartbeat seq=2", "end"}},
      {"one envelope over three data lines, a comment, and a name that plays no part",
       Script{{{head(200, "OK", {kEventStream, kChunked})},
               {chunk(": keep-alive\n\nevent: tool_call\ndata: {\"seq\":3,\ndata: " + std::string(kStamp) +
                      ",\r\ndata: \"event\":{\"type\":\"heartbeat\",\"timestamp\":\"2026-01-01T00:00:00Z\"}}\n\n")},
               {chunk("")}}},
       {"event heartbeat seq=3", "end"}},
      {"a message without data, and one with empty data",
       Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("event: x\nid: 7\n\ndata:\n\n")},
               {chunk("data: " + heartbeat(4) + "\n\n")}, {chunk("")}}},
       {"event heartbeat seq=4", "end"}},
      {"a byte-order mark and parameters on the media type",
       Script{{{head(200, "OK", {"Content-Type: Text/Event-Stream; charset=utf-8", kChunked})},
               {chunk("\xEF\xBB\xBF" "data: " + heartbeat(5) + "\n\n")}, {chunk("")}}},
       {"event heartbeat seq=5", "end"}},
      {"404 on open",
       Script{{{head(404, "Not Found", {"Content-Length: 2"}) + "{}"}}},
       {"error: sse transport error: unexpected status 404 Not Found on opening the stream", "end"}},
      {"a plain-text answer",
       Script{{{head(200, "OK", {"Content-Type: text/plain", "Content-Length: 5"}) + "hello"}}},
       {"error: sse transport error: unexpected content type \"text/plain\" on opening the stream", "end"}},
      {"no content type",
       Script{{{head(200, "OK", {"Content-Length: 0"})}}},
       {"error: sse transport error: unexpected content type (none) on opening the stream", "end"}},
      {"a connection cut mid-stream",
       Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("data: " + heartbeat(6) + "\n\ndata: {\"se")}},
              true, false, true},
       {"event heartbeat seq=6", "error: sse transport error: error reading a body from connection…", "end"}},
      {"an unterminated last message is dropped at the end",
       Script{{{head(200, "OK", {kEventStream})}, {"data: " + heartbeat(7) + "\n\ndata: " + heartbeat(8) + "\n"}}},
       {"event heartbeat seq=7", "end"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server([&](const Recorded&) { return row.script; });
    auto client = HttpClient::with_bearer_token(server.url(""), "tok").value();
    auto stream = EventStream::connect(client.connection(), event_stream_url(client.base_url()));
    ASSERT_TRUE(stream);
    const auto items = run(drain(std::move(*stream)));
    ASSERT_EQ(items.size(), row.items.size()) << ::testing::PrintToString(items);
    for (std::size_t i = 0; i < items.size(); ++i) expect_text(items[i], row.items[i]);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/events");
    EXPECT_EQ(requests[0].header("accept"), "text/event-stream");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");
  }
}

Task<std::vector<std::string>> open_then_drain(EventStream stream) {
  auto opened = co_await stream.wait_until_open();
  std::vector<std::string> out{opened ? std::string("open") : "open failed: " + opened.error().display()};
  auto rest = co_await drain(std::move(stream));
  out.insert(out.end(), rest.begin(), rest.end());
  co_return out;
}

TEST(Sse, WaitUntilOpen) {
  struct Row {
    std::string name;
    Script script;
    std::vector<std::string> items;
  };
  const std::vector<Row> rows = {
      {"opens, then the items follow",
       Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("data: " + heartbeat(1) + "\n\n")}, {chunk("")}}},
       {"open", "event heartbeat seq=1", "end"}},
      {"the server closes before the head", Script{{}}, {"open failed: sse transport error: event stream closed before opening", "end"}},
      {"a refused stream",
       Script{{{head(503, "Service Unavailable", {"Content-Length: 2"}) + "{}"}}},
       {"open failed: sse transport error: unexpected status 503 Service Unavailable on opening the stream", "end"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server([&](const Recorded&) { return row.script; });
    auto stream = EventStream::connect(httpc::Client{}, server.url("/events")).value();
    EXPECT_EQ(run(open_then_drain(std::move(stream))), row.items);
  }
  // Nothing listening: the transport's own failure.
  auto refused =
      EventStream::connect(httpc::Client{}, "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()) + "/events");
  const auto items = run(open_then_drain(std::move(*refused)));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_THAT(items[0], StartsWith("open failed: sse transport error: error trying to connect"));
}

// The open notice is logged when a poll consumes it, not when wait_until_open does.
TEST(Sse, OpenNoticeIsLoggedOnce) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("data: " + heartbeat(1) + "\n\n")}, {chunk("")}}};
  });
  {
    base::log::Capture capture;
    run(drain(EventStream::connect(httpc::Client{}, server.url("/events")).value()));
    const auto lines = capture.lines_with_message("sse connection opened");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"target\":\"ostrawind_client::sse\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"level\":\"DEBUG\""), std::string::npos) << lines[0];
  }
  base::log::Capture capture;
  run(open_then_drain(EventStream::connect(httpc::Client{}, server.url("/events")).value()));
  EXPECT_TRUE(capture.lines_with_message("sse connection opened").empty());
}

Task<std::vector<std::string>> read_one_then_close(EventStream stream) {
  std::vector<std::string> out;
  auto first = co_await stream.next();
  out.push_back(first ? summary(*first) : "end");
  stream.close();
  auto rest = co_await drain(std::move(stream));
  out.insert(out.end(), rest.begin(), rest.end());
  co_return out;
}

// close() ends the stream at once and hangs up, while the server still holds the connection.
TEST(Sse, CloseEndsTheStream) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(200, "OK", {kEventStream, kChunked})}, {chunk("data: " + heartbeat(1) + "\n\n")}}, false, true};
  });
  auto stream = EventStream::connect(httpc::Client{}, server.url("/events")).value();
  EXPECT_EQ(run(read_one_then_close(std::move(stream))), (std::vector<std::string>{"event heartbeat seq=1", "end"}));
  for (int i = 0; i < 500 && server.client_hangups() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.client_hangups(), 1);
}

TEST(Sse, StreamUrl) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://127.0.0.1:7", "http://127.0.0.1:7/events"},
      {"http://127.0.0.1:7/", "http://127.0.0.1:7/events"},
      {"http://127.0.0.1:7///", "http://127.0.0.1:7/events"},
  };
  for (const auto& [base, url] : rows) EXPECT_EQ(event_stream_url(base), url);
}

TEST(Sse, StreamErrorTexts) {
  EXPECT_EQ((StreamError{StreamError::Construct{"why"}}).display(), "failed to construct sse stream: why");
  EXPECT_EQ((StreamError{StreamError::Transport{"why"}}).display(), "sse transport error: why");
  EXPECT_EQ((ParseError{"x"}).display(), "sse data is not valid json: x");
}

}  // namespace
}  // namespace ow::client::sse_test
