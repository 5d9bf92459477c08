// GET /events in both modes, GET /sync and GET /sync/summary, served in process by the real
// state, dispatch actor, authority and router on a loopback server, and read by python3
// clients (tests/e2e/sse_client.py) that check every body against its schema.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/sync/client_token.hpp"
#include "daemon/routes/events_daemon_stream.hpp"
#include "daemon/routes/events_sync_stream.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/routes/sync_summary.hpp"
#include "daemon/sync/production_sync_authority.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using K = core::SyncRecordKindV1;
using testing::RouteHarness;
using testing::RouteHarnessOptions;
using testing::SseDriver;

#define SKIP_WITHOUT_PYTHON() OW_SKIP_WITHOUT_PEER(testing::have_python_jsonschema(), "python3-jsonschema")

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
std::int64_t status_of(const json::object& answer) { return answer.at("status").to_number<std::int64_t>(); }
const json::array& frames_of(const json::object& answer) { return answer.at("frames").as_array(); }
json::object data_of(const json::value& frame) { return json::parse(frame.at("data").as_string()).as_object(); }
// A JSON text value, for comparing with members.
json::value jtext(std::string_view text) { return json::value(json::string(text)); }
bool has_id(const json::value& frame) { return !frame.at("id").is_null(); }
std::uint64_t id_of(const json::value& frame) { return std::stoull(std::string(frame.at("id").as_string())); }
std::string event_type(const json::value& frame) {
  return std::string(data_of(frame).at("event").at("type").as_string());
}

// Every frame of the answer passed its schema.
void expect_valid(const json::object& answer) {
  EXPECT_TRUE(answer.at("invalid").as_array().empty()) << json::serialize(answer.at("invalid"));
  EXPECT_FALSE(answer.contains("error")) << json::serialize(answer);
}

core::DaemonEvent job_event(std::string job_id) { return core::DaemonEvent(core::DaemonEvent::JobPromoted{std::move(job_id), std::nullopt}); }

core::InterrogativeId interrogative_id(char c) {
  return *core::InterrogativeId::parse(std::string(8, c) + "-0000-7000-8000-000000000000");
}
core::DaemonEvent permission_question(const core::InterrogativeId& id) {
  core::DaemonEvent::Interrogative asked;
  asked.interrogative_id = id;
  asked.question = "May I run make?";
  return core::DaemonEvent(rl::Box<core::DaemonEvent::Interrogative>(std::move(asked)));
}
// Registers the question as the asking task does, keeping its responder alive in `responders`.
void register_question(state::AppState& state, const core::InterrogativeId& id,
                       std::vector<rt::oneshot::Receiver<core::InterrogativeResponse>>& responders) {
  auto [tx, rx] = rt::oneshot::channel<core::InterrogativeResponse>();
  responders.push_back(std::move(rx));
  interrogatives::register_and_announce_interrogative(state.permission_state.interrogatives, id, std::move(tx),
                                                      permission_question(id), std::nullopt);
}

K todos(std::uint64_t count) { return K{K::TodosChanged{count}}; }

// ---- admission, keep-alives, refusals before any stream ----

rt::Task<httpd::Response> call_events(std::shared_ptr<state::AppState> state, std::string query) {
  httpd::Request request;
  request.method = "GET";
  request.path = "/events";
  request.query = std::move(query);
  co_return co_await events(state, request);
}

TEST(EventsRoute, EachModeKeepsItsKeepAliveAndHoldsOnePlaceWhileItLives) {
  RouteHarness harness;
  const std::string cursor = harness.cursor();
  const struct {
    std::string query;
    std::chrono::milliseconds keep_alive;
  } rows[] = {{"", std::chrono::seconds(25)}, {"foo=1", std::chrono::seconds(25)}, {"after=" + cursor, std::chrono::seconds(15)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    std::optional<httpd::Response> response = harness.run(call_events(harness.state(), row.query));
    ASSERT_TRUE(response->stream);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type"), "text/event-stream");
    EXPECT_EQ(response->stream->keep_alive_after, row.keep_alive);
    EXPECT_EQ(response->stream->keep_alive_text, ": \n\n");
    EXPECT_EQ(harness.subscribers(), 1u);
    response.reset();
    EXPECT_EQ(harness.subscribers(), 0u) << "the stream's guard gave its place back";
  }
}

TEST(EventsRoute, AdmissionStopsAtTheCapAndAGuardNeverTakesTheCounterBelowZero) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<SubscriberGuard> held;
  for (int i = 0; i < 16; ++i) {
    auto admitted = admit_subscriber(counter);
    ASSERT_TRUE(admitted) << i;
    held.push_back(std::move(*admitted));
  }
  auto refused = admit_subscriber(counter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 16u);
  EXPECT_EQ(too_many_connections_response(refused.error()).body,
            R"x({"code":"too_many_connections","message":"SSE subscriber cap of 16 reached (currently 16)"})x");
  EXPECT_EQ(too_many_connections_response(refused.error()).status, 503);
  counter->store(3);   // someone else reset it: the guards stop at 0
  held.clear();
  EXPECT_EQ(counter->load(), 0u);
}

// ---- the cap over the wire ----

TEST(EventsRoute, SixteenStreamsOfBothModesThenTheCap) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const std::string cursor = harness.cursor();
  for (int i = 0; i < 16; ++i) {
    const bool sync_mode = i % 2 == 1;
    const auto opened = client.open("s" + std::to_string(i), sync_mode ? "/events?after=" + cursor : "/events",
                                    sync_mode ? "sync" : "event");
    ASSERT_EQ(status_of(opened), 200) << i;
    EXPECT_EQ(text_of(opened, "content_type"), "text/event-stream");
  }
  EXPECT_EQ(harness.subscribers(), 16u);
  const std::string refusal = R"x({"code":"too_many_connections","message":"SSE subscriber cap of 16 reached (currently 16)"})x";
  for (const std::string& path : std::vector<std::string>{"/events", "/events?after=" + cursor, "/events?after=garbage"}) {
    const auto seventeenth = client.open("over", path);
    EXPECT_EQ(status_of(seventeenth), 503) << path;
    EXPECT_EQ(text_of(seventeenth, "body"), refusal) << path;
  }
  EXPECT_EQ(harness.subscribers(), 16u) << "nothing was admitted";

  client.close("s0");
  ASSERT_TRUE(harness.subscribers_become(15));
  // None of these keeps a place: refused by the bearer layer, a HEAD whose body the server drops,
  // refused cursors, a refused query.
  const struct {
    std::string path;
    bool token;
    std::string method;
    int status;
  } leave_the_count[] = {
      {"/events", false, "GET", 401},
      {"/events", true, "HEAD", 200},
      {"/events?after=garbage", true, "GET", 400},
      {"/events?after=", true, "GET", 400},
      {"/events?after=a&after=b", true, "GET", 400},
  };
  for (const auto& row : leave_the_count) {
    SCOPED_TRACE(row.method + " " + row.path);
    const auto answer = client.request(row.path, {}, row.token, row.method);
    EXPECT_EQ(status_of(answer), row.status);
    EXPECT_TRUE(harness.subscribers_become(15)) << harness.subscribers();
  }
  EXPECT_EQ(status_of(client.open("again", "/events?after=" + cursor, "sync")), 200);
  EXPECT_EQ(harness.subscribers(), 16u);
}

// ---- daemon-event mode ----

TEST(EventsRoute, EnvelopesReachEverySubscriberInOrderFramedFromTheirOneEncoding) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  for (int i = 0; i < 16; ++i) ASSERT_EQ(status_of(client.open("c" + std::to_string(i), "/events", "event")), 200);
  std::vector<core::DaemonEvent> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(job_event("job_" + std::to_string(i)));
  harness.emit(std::move(sent));
  for (int c = 0; c < 16; ++c) {
    SCOPED_TRACE(c);
    const auto answer = client.frames("c" + std::to_string(c), 20);
    expect_valid(answer);
    const json::array& frames = frames_of(answer);
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const json::value& frame = frames[i];
      ASSERT_TRUE(has_id(frame));
      if (i > 0) {
        EXPECT_EQ(id_of(frame), id_of(frames[i - 1]) + 1) << "strictly increasing, nothing between";
      }
      const json::object envelope = data_of(frame);
      EXPECT_EQ(envelope.at("seq").to_number<std::uint64_t>(), id_of(frame));
      EXPECT_EQ(envelope.at("session_id"), jtext(RouteHarness::kSessionId));
      EXPECT_EQ(envelope.at("event").at("job_id"), jtext("job_" + std::to_string(i)));
      // Byte for byte: the id line, the data line, the empty line; no event line.
      EXPECT_EQ(std::string(frame.at("raw").as_string()),
                "id: " + std::string(frame.at("id").as_string()) + "\ndata: " +
                    std::string(frame.at("data").as_string()) + "\n\n");
    }
  }
}

TEST(EventsRoute, AStalledSubscriberGetsOneDiscontinuityWhileTheOthersSeeEverything) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness(RouteHarnessOptions{{{"OSTRAWIND_TEST_BROADCAST_CAPACITY", "64"}}, {}});
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  // The stalled client reads nothing, on a small receive buffer: large envelopes fill the
  // socket buffers and the server's queue long before 200 have gone out.
  ASSERT_EQ(status_of(client.call({{"op", "open"}, {"name", "stalled"}, {"path", "/events"}, {"schema", "event"},
                                   {"read", false}, {"rcvbuf", 4096}})),
            200);
  for (int c = 0; c < 15; ++c) ASSERT_EQ(status_of(client.open("c" + std::to_string(c), "/events", "event")), 200);
  const std::uint64_t lags_before = harness.state()->events.dispatch_metrics->lag_count.load();
  base::log::Capture logs;
  const std::string padding(64 * 1024, 'x');
  constexpr int kTotal = 200;
  constexpr int kBatch = 8;   // the reading clients never fall 64 behind
  std::vector<std::optional<std::uint64_t>> last_seen(15);
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    std::vector<core::DaemonEvent> batch;
    for (int i = sent; i < sent + kBatch; ++i) batch.push_back(job_event(std::to_string(i) + ":" + padding));
    harness.emit(std::move(batch));
    for (int c = 0; c < 15; ++c) {
      SCOPED_TRACE(c);
      const auto answer = client.call({{"op", "frames"}, {"name", "c" + std::to_string(c)}, {"count", kBatch},
                                       {"timeout", 60}, {"max_data", 256}});
      expect_valid(answer);
      const json::array& frames = frames_of(answer);
      ASSERT_EQ(frames.size(), static_cast<std::size_t>(kBatch));
      for (const json::value& frame : frames) {
        ASSERT_TRUE(has_id(frame)) << "a reading client never lags";
        if (last_seen[c]) {
          EXPECT_EQ(id_of(frame), *last_seen[c] + 1);
        }
        last_seen[c] = id_of(frame);
      }
    }
  }
  const std::optional<std::uint64_t> last_id = last_seen[0];

  const auto stalled = client.call({{"op", "frames"}, {"name", "stalled"}, {"count", kTotal}, {"timeout", 5},
                                    {"max_data", 256}});
  expect_valid(stalled);
  const json::array& frames = frames_of(stalled);
  std::size_t discontinuities = 0;
  std::uint64_t envelopes = 0, missed = 0;
  std::optional<std::uint64_t> previous;
  for (const json::value& frame : frames) {
    if (!has_id(frame)) {
      ++discontinuities;
      const json::object envelope = json::parse(frame.at("data").as_string()).as_object();
      EXPECT_TRUE(envelope.at("seq").is_null());
      EXPECT_EQ(envelope.at("event").at("type"), "stream_discontinuity");
      missed = envelope.at("event").at("missed").to_number<std::uint64_t>();
      EXPECT_EQ(std::string(frame.at("raw").as_string()), "data: " + std::string(frame.at("data").as_string()) + "\n\n");
      if (previous) previous = *previous + missed;
      continue;
    }
    if (previous) {
      EXPECT_EQ(id_of(frame), *previous + 1) << "the stream goes on right after what it missed";
    }
    previous = id_of(frame);
    ++envelopes;
  }
  EXPECT_EQ(discontinuities, 1u);
  EXPECT_GT(missed, 0u);
  EXPECT_EQ(envelopes + missed, static_cast<std::uint64_t>(kTotal));
  EXPECT_EQ(previous, last_id);
  EXPECT_EQ(harness.state()->events.dispatch_metrics->lag_count.load(), lags_before + 1);
  const auto warned = logs.lines_with_message("sse subscriber lagged; synthesizing StreamDiscontinuity");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"level\":\"WARN\""), std::string::npos) << warned[0];
}

TEST(EventsRoute, APendingInterrogativeArrivesFirstWithoutAnId) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  std::vector<rt::oneshot::Receiver<core::InterrogativeResponse>> responders;
  const core::InterrogativeId id = interrogative_id('a');
  register_question(*harness.state(), id, responders);
  harness.emit(permission_question(id));   // broadcast before anyone listens
  ASSERT_EQ(status_of(client.open("c", "/events", "event")), 200);
  harness.emit(job_event("after"));
  const auto answer = client.frames("c", 2);
  expect_valid(answer);
  const json::array& frames = frames_of(answer);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(has_id(frames[0]));
  const json::object replayed = data_of(frames[0]);
  EXPECT_TRUE(replayed.at("seq").is_null());
  EXPECT_EQ(replayed.at("event").at("type"), "interrogative");
  EXPECT_EQ(replayed.at("event").at("interrogative_id"), jtext(id.to_string()));
  EXPECT_EQ(std::string(frames[0].at("raw").as_string()), "data: " + std::string(frames[0].at("data").as_string()) + "\n\n");
  EXPECT_EQ(event_type(frames[1]), "job_promoted");
}

// The frames a source gives until it has nothing ready, taken with next() while one is.
rt::Task<std::vector<std::string>> take_frames(std::shared_ptr<httpd::FrameSource> source, std::size_t count) {
  std::vector<std::string> frames;
  while (frames.size() < count) {
    auto frame = co_await source->next();
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  co_return frames;
}
std::string frame_json(const std::string& frame) { return frame.substr(frame.find("data: ") + 6, frame.size() - frame.find("data: ") - 8); }

// Registers a question and has its live copy broadcast, between the subscriptions and the copy
// of the pending table.
struct RegisterBetween {
  RouteHarness* harness;
  core::InterrogativeId id;
  std::vector<rt::oneshot::Receiver<core::InterrogativeResponse>>* responders;
  rt::Task<void> operator()() const {
    register_question(*harness->state(), id, *responders);
    auto sent = co_await harness->state()->event_sender().send(permission_question(id));
    EXPECT_TRUE(sent);
    EXPECT_TRUE(co_await dispatch::request_drain(harness->state()->events.drain_requests));
  }
};

TEST(EventsRoute, AQuestionRegisteredBetweenSubscribeAndReplayComesOnce) {
  RouteHarness harness;
  std::vector<rt::oneshot::Receiver<core::InterrogativeResponse>> responders;
  const core::InterrogativeId seam = interrogative_id('b');
  auto guard = admit_subscriber(harness.state()->events.subscribers);
  ASSERT_TRUE(guard);
  std::shared_ptr<DaemonEventSource> source = harness.run(open_daemon_event_stream(
      harness.state(), std::move(*guard), RegisterBetween{&harness, seam, &responders}));
  // Then something else, and the same question once more (a second live copy is not dropped).
  std::vector<core::DaemonEvent> later;
  later.push_back(job_event("next"));
  later.push_back(permission_question(seam));
  harness.emit(std::move(later));
  const std::vector<std::string> frames = harness.run(take_frames(source, 3));
  ASSERT_EQ(frames.size(), 3u);
  const auto first = json::parse(frame_json(frames[0])).as_object();
  EXPECT_TRUE(frames[0].starts_with("data: ")) << "replayed, no id";
  EXPECT_EQ(first.at("event").at("interrogative_id"), jtext(seam.to_string()));
  EXPECT_TRUE(frames[1].starts_with("id: ")) << frames[1];
  EXPECT_EQ(json::parse(frame_json(frames[1])).at("event").at("type"), "job_promoted")
      << "the live copy of the replayed question was dropped";
  EXPECT_EQ(json::parse(frame_json(frames[2])).at("event").at("interrogative_id"), jtext(seam.to_string()));
}

TEST(EventsRoute, AfterTheShutdownSignalWhatIsBufferedArrivesThenEveryStreamEnds) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const std::string cursor = harness.cursor();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(status_of(client.open("e" + std::to_string(i), "/events", "event", /*read=*/false)), 200);
    ASSERT_EQ(status_of(client.open("s" + std::to_string(i), "/events?after=" + cursor, "sync", /*read=*/false)), 200);
  }
  std::vector<core::DaemonEvent> sent;
  for (int i = 0; i < 30; ++i) sent.push_back(job_event("job_" + std::to_string(i)));
  harness.emit(std::move(sent));
  for (std::uint64_t i = 0; i < 10; ++i) harness.commit(todos(i));
  harness.signal_shutdown();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto events = client.until_end("e" + std::to_string(i));
    expect_valid(events);
    EXPECT_TRUE(events.at("ended").as_bool());
    EXPECT_EQ(frames_of(events).size(), 30u);
    const auto records = client.until_end("s" + std::to_string(i));
    expect_valid(records);
    EXPECT_TRUE(records.at("ended").as_bool());
    EXPECT_EQ(frames_of(records).size(), 10u);
  }
  EXPECT_TRUE(harness.served_within(std::chrono::seconds(30))) << "the server's drain found every stream ended";
  EXPECT_EQ(harness.subscribers(), 0u);
}

rt::Task<std::expected<std::vector<std::string>, rt::Elapsed>> frames_within(std::shared_ptr<httpd::FrameSource> source,
                                                                            std::size_t most) {
  rt::Task<std::vector<std::string>> taken = take_frames(std::move(source), most);
  co_return co_await rt::timeout(std::chrono::seconds(10), std::move(taken));
}

// A stream admitted after the signal never sees it change: it must still end once what it has
// is sent, or the server's drain would wait for it forever.
TEST(EventsRoute, AStreamOpenedAfterTheShutdownSignalSendsWhatItHasAndEnds) {
  RouteHarness harness;
  const std::string cursor = harness.cursor();
  const core::SyncRecordV1 committed = harness.commit(todos(1));
  std::vector<rt::oneshot::Receiver<core::InterrogativeResponse>> responders;
  register_question(*harness.state(), interrogative_id('c'), responders);
  harness.signal_shutdown();

  auto daemon_guard = admit_subscriber(harness.state()->events.subscribers);
  ASSERT_TRUE(daemon_guard);
  std::shared_ptr<httpd::FrameSource> events = harness.run(open_daemon_event_stream(harness.state(), std::move(*daemon_guard)));
  auto sync_guard = admit_subscriber(harness.state()->events.subscribers);
  ASSERT_TRUE(sync_guard);
  auto records = harness.run(open_sync_stream(harness.state(), cursor, std::move(*sync_guard)));
  ASSERT_TRUE(records);
  const struct {
    const char* mode;
    std::shared_ptr<httpd::FrameSource> source;
    std::string first;   // the start of the one frame: the replayed question, the replayed record
  } rows[] = {{"daemon events", events, "data: "}, {"sync", *records, "id: " + committed.revision.as_str() + "\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    auto frames = harness.run(frames_within(row.source, 5));
    ASSERT_TRUE(frames) << "the stream did not end";
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_TRUE(frames->front().starts_with(row.first)) << frames->front();
  }
}

// ---- sync mode ----

TEST(SyncStream, FollowsTheSnapshotCursorInRevisionOrder) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const auto snapshot = client.request("/sync", {{"200", "snapshot"}});
  ASSERT_EQ(status_of(snapshot), 200);
  expect_valid(snapshot);
  const std::string cursor(json::parse(snapshot.at("body").as_string()).at("cursor").as_string());
  std::vector<core::SyncRecordV1> committed;
  for (std::uint64_t i = 1; i <= 3; ++i) committed.push_back(harness.commit(todos(i)));   // replayed
  ASSERT_EQ(status_of(client.open("s", "/events?after=" + cursor, "sync")), 200);
  for (std::uint64_t i = 4; i <= 6; ++i) committed.push_back(harness.commit(todos(i)));   // live
  const auto answer = client.frames("s", 6);
  expect_valid(answer);
  const json::array& frames = frames_of(answer);
  ASSERT_EQ(frames.size(), 6u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const core::SyncRecordV1& record = committed[i];
    EXPECT_EQ(frames[i].at("id"), jtext(record.revision.as_str()));
    const json::object envelope = data_of(frames[i]);
    EXPECT_TRUE(envelope.at("seq").is_null());
    EXPECT_EQ(envelope.at("emitted_at"), json::parse(rl::to_json(record.emitted_at)));
    EXPECT_EQ(envelope.at("session_id"), jtext(RouteHarness::kSessionId));
    EXPECT_EQ(json::serialize(envelope.at("event")), rl::to_json(record));
    EXPECT_EQ(std::string(frames[i].at("raw").as_string()),
              "id: " + record.revision.as_str() + "\ndata: " + std::string(frames[i].at("data").as_string()) + "\n\n");
  }
  // The cursor of the current revision replays nothing and then follows.
  ASSERT_EQ(status_of(client.open("now", "/events?after=" + harness.cursor(), "sync")), 200);
  const core::SyncRecordV1 next = harness.commit(todos(7));
  const auto followed = client.frames("now", 1);
  ASSERT_EQ(frames_of(followed).size(), 1u);
  EXPECT_EQ(frames_of(followed)[0].at("id"), jtext(next.revision.as_str()));
}

struct CommitBetween {
  RouteHarness* harness;
  std::optional<core::SyncRecordV1>* committed;
  rt::Task<void> operator()() const {
    auto record = co_await harness->state()->events.sync_authority->append(todos(42));
    EXPECT_TRUE(record);
    if (record) *committed = *record;
  }
};

TEST(SyncStream, ARecordCommittedBetweenSubscribeAndReplayAppearsOnce) {
  RouteHarness harness;
  const std::string cursor = harness.cursor();
  auto guard = admit_subscriber(harness.state()->events.subscribers);
  ASSERT_TRUE(guard);
  std::optional<core::SyncRecordV1> seam;
  auto opened = harness.run(open_sync_stream(harness.state(), cursor, std::move(*guard), CommitBetween{&harness, &seam}));
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(seam);
  const core::SyncRecordV1 later = harness.commit(todos(43));
  const std::vector<std::string> frames = harness.run(take_frames(*opened, 2));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("id: " + seam->revision.as_str() + "\n")) << frames[0];
  EXPECT_TRUE(frames[1].starts_with("id: " + later.revision.as_str() + "\n")) << "the live copy was skipped";
}

TEST(SyncStream, AStalledStreamIsResetOnceAndEndsWhileAnotherSeesTheSameRecord) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const std::string cursor = harness.cursor();
  ASSERT_EQ(status_of(client.call({{"op", "open"}, {"name", "stalled"}, {"path", "/events?after=" + cursor},
                                   {"schema", "sync"}, {"read", false}, {"rcvbuf", 4096}})),
            200);
  ASSERT_EQ(status_of(client.open("reader", "/events?after=" + cursor, "sync")), 200);
  const std::string padding(32 * 1024, 'x');
  constexpr int kTotal = 700;   // well past 256 plus what the stalled client's buffers hold
  constexpr int kBatch = 32;
  std::optional<std::uint64_t> last;
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    for (int i = sent; i < sent + kBatch; ++i) harness.commit(K{K::SubagentChanged{"sub-1", padding}});
    const auto answer = client.call({{"op", "frames"}, {"name", "reader"}, {"count", kBatch}, {"timeout", 60},
                                     {"max_data", 256}});
    expect_valid(answer);
    ASSERT_EQ(frames_of(answer).size(), static_cast<std::size_t>(kBatch));
    for (const json::value& frame : frames_of(answer)) {
      if (last) {
        EXPECT_EQ(id_of(frame), *last + 1);
      }
      last = id_of(frame);
    }
  }

  const auto stalled = client.until_end("stalled");
  expect_valid(stalled);
  EXPECT_TRUE(stalled.at("ended").as_bool()) << "the reset is the stream's last frame";
  const json::array& frames = frames_of(stalled);
  ASSERT_GE(frames.size(), 2u);
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(id_of(frames[i]), id_of(frames[i - 1]) + 1);
  const json::value& reset = frames.back();
  const json::object record = data_of(reset).at("event").as_object();
  EXPECT_EQ(record.at("record").at("type"), "reset_required");
  const std::uint64_t reset_revision = id_of(reset);
  const std::uint64_t last_before = id_of(frames[frames.size() - 2]);
  // The receiver kept the last 256 records before the reset; it missed everything between.
  const std::uint64_t missed = reset_revision - 1 - 256 - last_before;
  EXPECT_EQ(record.at("record").at("reason"), jtext(retention_gap_reason(missed)));
  EXPECT_GT(missed, 0u);

  const auto seen = client.frames("reader", 1);
  ASSERT_EQ(frames_of(seen).size(), 1u);
  EXPECT_EQ(frames_of(seen)[0].at("id"), reset.at("id"));
  EXPECT_EQ(frames_of(seen)[0].at("data"), reset.at("data"));
  EXPECT_FALSE(seen.at("ended").as_bool()) << "only the stalled stream ends";
}

// A stand-in whose snapshot and replay are refused with one error; what the production
// authority cannot be made to answer.
class RefusingAuthority final : public sync::SyncAuthority {
 public:
  explicit RefusingAuthority(sync::SyncAuthorityError error) : error_(std::move(error)) {}
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> append(core::SyncRecordKindV1) override {
    co_return std::unexpected(error_);
  }
  rt::Task<std::expected<core::SessionSyncSnapshotV1, sync::SyncAuthorityError>> snapshot() override {
    co_return std::unexpected(error_);
  }
  core::SyncEpochId epoch() const override { return {}; }
  rt::Task<std::expected<std::vector<sync::SharedSyncRecord>, sync::SyncAuthorityError>> replay(
      std::optional<std::string>) override {
    co_return std::unexpected(error_);
  }

 private:
  sync::SyncAuthorityError error_;
};

rt::Task<std::optional<std::string>> next_frame(std::shared_ptr<httpd::FrameSource> source) {
  auto frame = co_await source->next();
  co_return frame;
}

TEST(SyncStream, AResetTheAuthorityCannotCommitEndsTheStreamWithAnError) {
  auto [records, receiver] = rt::broadcast::channel<sync::SharedSyncRecord>(2);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto guard = admit_subscriber(counter);
  ASSERT_TRUE(guard);
  auto shutdown = rt::watch::channel(false);
  auto source = std::make_shared<SyncRecordSource>(SyncStreamState{
      {}, std::move(receiver), shutdown.second, *core::SessionId::parse(RouteHarness::kSessionId),
      std::make_shared<RefusingAuthority>(sync::SyncAuthorityError::stopped()), std::move(*guard)});
  for (std::uint64_t i = 1; i <= 5; ++i) {
    core::SyncRecordV1 record;
    record.revision = core::RevisionString::from_counter(i);
    record.record = core::SyncRecordPayload{todos(i)};
    (void)records.send(std::make_shared<const core::SyncRecordV1>(record));
  }
  base::log::Capture logs;
  rt::Runtime runtime({.worker_threads = 1});
  EXPECT_EQ(runtime.block_on(next_frame(source)), std::nullopt) << "three records lost, no reset to send";
  const auto errors = logs.lines_with_message("sync authority could not commit reset record");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("\"level\":\"ERROR\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("\"error\":\"sync authority stopped\""), std::string::npos) << errors[0];
  EXPECT_EQ(runtime.block_on(next_frame(source)), std::nullopt) << "ended";
  source.reset();
  EXPECT_EQ(counter->load(), 0u);
}

RouteHarnessOptions refused_with(sync::SyncAuthorityError error) {
  RouteHarnessOptions options;
  options.start_sync_authority = [error](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
    return std::shared_ptr<sync::SyncAuthority>(std::make_shared<RefusingAuthority>(error));
  };
  return options;
}

// A compact cursor of an authority that has gone, and a full cursor token of another key.
struct ForeignCursors {
  std::string previous_compact;
  std::string other_key_token;
};
ForeignCursors foreign_cursors(const core::SessionId& session) {
  rt::Runtime runtime({.worker_threads = 1});
  auto previous = sync::ProductionSyncAuthority::start(session);
  ForeignCursors out;
  out.previous_compact = runtime.block_on(previous->snapshot())->cursor.as_str();
  previous->stop();
  const core::ClientTokenCodec other_key = core::ClientTokenCodec::generate_key();
  core::ClientTokenClaimsV1 claims;
  claims.scope = core::KnownClientTokenScope::sync_cursor;
  claims.session_id = session;
  claims.epoch_id = core::SyncEpochId::random();
  claims.expires_at_unix = base::Timestamp::from_system(std::chrono::system_clock::now()).seconds + 600;
  boost::json::object payload;
  payload["revision"] = 0;
  claims.payload = rl::Json(payload);
  out.other_key_token = other_key.mint(claims)->as_str();
  return out;
}

std::string protocol_body(const char* code, const std::string& message) {
  core::ClientProtocolErrorBody body{code, message, std::nullopt};
  return rl::to_json(body);
}

TEST(SyncStream, RefusedQueriesAndCursorsAnswerBeforeAnyStreamOpens) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  const std::string evicted = harness.cursor();
  // More than the journal's 32 MiB: the records after the cursor are evicted.
  for (int i = 0; i < 24; ++i) harness.commit(K{K::SubagentChanged{"sub-1", std::string(1536 * 1024, 'y')}});
  const ForeignCursors foreign = foreign_cursors(*core::SessionId::parse(RouteHarness::kSessionId));
  const std::string invalid = protocol_body("invalid_cursor", "invalid token or cursor");

  RouteHarness wrong_session(refused_with(sync::SyncAuthorityError::from(core::ClientProtocolError::Kind::CursorWrongSession)));
  RouteHarness dropped(refused_with(sync::SyncAuthorityError::dropped_reply()));
  RouteHarness stopped(refused_with(sync::SyncAuthorityError::stopped()));
  const struct {
    RouteHarness* daemon;
    std::string target;
    int status;
    std::string body;   // exact
    const char* schema = "protocol_error";
  } rows[] = {
      {&harness, "/events?after=garbage", 400, invalid},
      {&harness, "/events?after=", 400, invalid},
      {&harness, "/events?after=" + foreign.other_key_token, 400, invalid},
      {&harness, "/events?after=" + foreign.previous_compact, 409,
       protocol_body("epoch_mismatch", core::ClientProtocolError(core::ClientProtocolError::Kind::EpochMismatch).display())},
      {&harness, "/events?after=" + evicted, 410,
       protocol_body("cursor_too_old", core::ClientProtocolError(core::ClientProtocolError::Kind::CursorTooOld).display())},
      {&harness, "/events?after=a&after=b", 400,
       R"({"code":"invalid_query","message":"Failed to deserialize query string: after: key given more than once"})",
       "error"},
      {&wrong_session, "/events?after=s.any", 400,
       protocol_body("cursor_wrong_session",
                     core::ClientProtocolError(core::ClientProtocolError::Kind::CursorWrongSession).display())},
      {&dropped, "/events?after=s.any", 500, protocol_body("internal", "sync authority dropped reply")},
      {&stopped, "/events?after=s.any", 500, protocol_body("internal", "sync authority stopped")},
      {&stopped, "/sync", 500, protocol_body("internal", "sync authority stopped")},
      {&dropped, "/sync/summary", 500, protocol_body("internal", "sync authority dropped reply")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    SseDriver client(row.daemon->port(), row.daemon->token(), row.daemon->schemas());
    const auto answer = client.request(row.target, {{std::to_string(row.status), row.schema}});
    EXPECT_EQ(status_of(answer), row.status);
    EXPECT_EQ(text_of(answer, "body"), row.body);
    expect_valid(answer);
    EXPECT_EQ(text_of(answer, "body").find("detail"), std::string::npos);
    EXPECT_TRUE(row.daemon->subscribers_become(0));
  }
  // Keys other than `after` are ignored: the daemon-event stream.
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const auto other_keys = client.open("foo", "/events?foo=1", "event");
  EXPECT_EQ(status_of(other_keys), 200);
  EXPECT_EQ(text_of(other_keys, "content_type"), "text/event-stream");
}

// ---- summary ----

TEST(SyncSummary, FollowsTurnsAndQuestionsAndScrubsTheTitle) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  const std::string secret = "hunter2-abcdefghijklmnop";
  core::CredentialInventory inventory;
  ASSERT_EQ(inventory.add_secret(secret), core::AddSecretOutcome::added);
  harness.state()->set_credential_inventory(inventory);

  auto summary = [&]() {
    const auto answer = client.request("/sync/summary", {{"200", "summary"}});
    EXPECT_EQ(status_of(answer), 200);
    expect_valid(answer);
    return json::parse(answer.at("body").as_string()).as_object();
  };
  auto authority = harness.state()->events.sync_authority;
  const core::PromptId prompt = core::PromptId::new_v7();
  const std::string question = "11111111-0000-7000-8000-000000000000";
  const struct {
    std::function<void()> step;
    const char* name;
    bool busy;
    bool attention;
  } rows[] = {
      {[] {}, "idle", false, false},
      {[&] { (void)harness.run(authority->publish_turn_started(prompt)); }, "turn started", true, false},
      {[&] { harness.commit(K{K::InterrogativeRegistered{question, "permission", std::nullopt}}); }, "question", true, true},
      {[&] { harness.commit(K{K::InterrogativeResolved{question, "allow"}}); }, "answered", true, false},
      {[&] { (void)harness.run(authority->publish_turn_outcome(prompt, false, std::nullopt)); }, "finalizing", true, false},
      {[&] { (void)harness.run(authority->publish_slot_released()); }, "slot released", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.step();
    const json::object body = summary();
    EXPECT_EQ(body.at("version"), 1);
    EXPECT_EQ(body.at("busy").as_bool(), row.busy);
    EXPECT_EQ(body.at("attention").as_bool(), row.attention);
    EXPECT_FALSE(body.contains("title"));
    // Every step after the first commits a record that counts as activity.
    EXPECT_EQ(body.contains("activity_revision"), std::string_view(row.name) != "idle");
    EXPECT_EQ(body.contains("activity_at"), body.contains("activity_revision"));
  }

  harness.commit(K{K::TitleChanged{"deploy with " + secret, true}});
  const json::object titled = summary();
  EXPECT_EQ(titled.at("title"), jtext("deploy with [ostrawind-redacted]"));
  const auto snapshot = client.request("/sync", {{"200", "snapshot"}});
  expect_valid(snapshot);
  const json::object full = json::parse(snapshot.at("body").as_string()).as_object();
  EXPECT_EQ(full.at("title"), jtext("deploy with " + secret)) << "only the summary is scrubbed";
  EXPECT_EQ(titled.at("daemon_epoch"), full.at("daemon_epoch"));
  // Cursors carry their expiry, so two answers a second apart differ there: compare up to the
  // revision ("s.<epoch>.<revision>.").
  const std::string summary_cursor(titled.at("cursor").as_string()), full_cursor(full.at("cursor").as_string());
  EXPECT_EQ(summary_cursor.substr(0, summary_cursor.find('.', 25) + 1), full_cursor.substr(0, full_cursor.find('.', 25) + 1));
  EXPECT_EQ(titled.at("history_checkpoint"), full.at("history").at("checkpoint_id"));
  EXPECT_EQ(titled.at("history_total_items"), full.at("history").at("total_items"));
}

// The revision a compact cursor ("s.<epoch>.<base-36 revision>.<expiry>.<prefix>") stands for.
std::optional<std::uint64_t> cursor_revision(std::string_view cursor) {
  if (!cursor.starts_with("s.")) return std::nullopt;
  const std::size_t start = cursor.find('.', 2);
  const std::size_t end = start == std::string_view::npos ? start : cursor.find('.', start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(cursor.substr(start + 1, end - start - 1)), nullptr, 36);
}

// The summary's activity is the newest committed record of a kind that counts: a heartbeat
// moves the cursor and leaves it, a queued prompt moves both.
TEST(SyncSummary, ActivityFollowsTheNewestRecordThatCounts) {
  SKIP_WITHOUT_PYTHON();
  RouteHarness harness;
  SseDriver client(harness.port(), harness.token(), harness.schemas());
  auto summary = [&]() {
    const auto answer = client.request("/sync/summary", {{"200", "summary"}});
    EXPECT_EQ(status_of(answer), 200);
    expect_valid(answer);
    auto parsed = rl::try_from_json<core::SyncSummaryV1>(std::string(answer.at("body").as_string()));
    EXPECT_TRUE(parsed) << answer.at("body");
    return parsed ? *parsed : core::SyncSummaryV1{};
  };
  const core::SyncSummaryV1 fresh = summary();
  EXPECT_FALSE(fresh.activity_revision);
  EXPECT_FALSE(fresh.activity_at);

  const core::SyncRecordV1 queued = harness.commit(K{K::PromptQueued{"q-1", std::nullopt}});
  const core::SyncSummaryV1 after_queue = summary();
  EXPECT_EQ(after_queue.activity_revision, queued.revision);
  EXPECT_EQ(after_queue.activity_at, queued.emitted_at);
  EXPECT_EQ(cursor_revision(after_queue.cursor.as_str()), queued.revision.as_counter());

  const struct {
    K record;
    const char* name;
    bool moves;
  } rows[] = {
      {K{K::Heartbeat{base::now_utc()}}, "heartbeat", false},
      {K{K::CatalogPublished{core::RevisionString::from_counter(9)}}, "catalog", false},
      {todos(2), "todos", true},
      {K{K::Heartbeat{base::now_utc()}}, "heartbeat after todos", false},
  };
  core::SyncRecordV1 newest = queued;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const core::SyncRecordV1 committed = harness.commit(row.record);
    if (row.moves) newest = committed;
    const core::SyncSummaryV1 now = summary();
    EXPECT_EQ(now.activity_revision, newest.revision);
    EXPECT_EQ(now.activity_at, newest.emitted_at);
    EXPECT_EQ(cursor_revision(now.cursor.as_str()), committed.revision.as_counter()) << "the cursor moved on";
  }
}

}  // namespace
}  // namespace ow::daemon::routes

#undef SKIP_WITHOUT_PYTHON
