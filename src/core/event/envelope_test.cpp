#include "core/event/event_envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/event/sync_envelope.hpp"

namespace ow::core::envelope_test {
namespace {

constexpr std::string_view kSession = "0h2m3k-quiet";
constexpr std::string_view kEvent = R"({"type":"stream_discontinuity","missed":3})";

std::string without_position(std::string s) {
  if (auto at = s.find(" at line "); at != std::string::npos) s.erase(at);
  return s;
}

SessionId session() { return *SessionId::parse(kSession); }

TEST(Envelope, ConstructorsSetSeqTimeAndEvent) {
  auto before = base::now_utc();
  auto published = EventEnvelope::make(7, session(), DaemonEvent::ReloadQueued{});
  EXPECT_EQ(published.seq, 7u);
  EXPECT_GE(published.emitted_at, before);
  EXPECT_TRUE(rl::to_json(published).starts_with(R"({"seq":7,"emitted_at":")"));

  auto gap = EventEnvelope::discontinuity(session(), 12);
  EXPECT_FALSE(gap.seq);
  gap.emitted_at = {1735787045, 0};
  EXPECT_EQ(rl::to_json(gap),
            R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet",)"
            R"("event":{"type":"stream_discontinuity","missed":12}})");
}

TEST(Envelope, EmittedAtUsesTheFewestFractionDigits) {
  struct Row {
    std::uint32_t nanos;
    std::string text;
  };
  for (const auto& row : std::vector<Row>{{0, "2025-01-02T03:04:05Z"},
                                          {12000000, "2025-01-02T03:04:05.012Z"},
                                          {12500000, "2025-01-02T03:04:05.012500Z"},
                                          {1, "2025-01-02T03:04:05.000000001Z"}}) {
    EventEnvelope e{0, {1735787045, row.nanos}, session(), DaemonEvent::ReloadQueued{}};
    EXPECT_EQ(rl::to_json(e), R"({"seq":0,"emitted_at":")" + row.text +
                                  R"(","session_id":"0h2m3k-quiet","event":{"type":"reload_queued"}})");
  }
}

TEST(Envelope, Reading) {
  struct Row {
    std::string input;
    std::string expected;   // written form or error text
    bool ok = true;
  };
  const std::string tail = R"("session_id":"0h2m3k-quiet","event":)" + std::string(kEvent) + "}";
  std::vector<Row> rows = {
      {R"({"emitted_at":"2025-01-02T03:04:05Z",)" + tail, R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z",)" + tail},
      {R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z",)" + tail,
       R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z",)" + tail},
      {R"({"id":"x","seq":5,"emitted_at":"2025-01-02T05:04:05+02:00",)" + tail,
       R"({"seq":5,"emitted_at":"2025-01-02T03:04:05Z",)" + tail},
      {R"({"seq":5,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet"})", "missing field `event`", false},
      {R"({"seq":5,)" + tail, "missing field `emitted_at`", false},
      {R"({"seq":5,"emitted_at":"2025-01-02T03:04:05Z","event":{"type":"reload_queued"}})",
       "missing field `session_id`", false},
      {R"({"seq":1,"seq":2,"emitted_at":"2025-01-02T03:04:05Z",)" + tail, "duplicate field `seq`", false},
      {R"({"seq":-1,"emitted_at":"2025-01-02T03:04:05Z",)" + tail, "invalid value: integer `-1`, expected u64", false},
      {R"({"seq":1,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet","event":{"type":"nope"}})",
       "unknown variant `nope`", false},
      {R"("x")", "invalid type: string \"x\", expected struct Envelope", false},
      {R"([1,"2025-01-02T03:04:05Z","0h2m3k-quiet",{"type":"reload_queued"}])",
       R"({"seq":1,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet","event":{"type":"reload_queued"}})"},
      {R"([1,"2025-01-02T03:04:05Z","0h2m3k-quiet"])", "invalid length 3, expected struct Envelope with 4 elements",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto e = rl::try_from_json<EventEnvelope>(row.input);
    if (row.ok) {
      ASSERT_TRUE(e) << e.error().display();
      EXPECT_EQ(rl::to_json(*e), row.expected);
      auto from_value = rl::try_from_value<EventEnvelope>(rl::to_value(*e));
      ASSERT_TRUE(from_value);
      EXPECT_EQ(*from_value, *e);
    } else {
      ASSERT_FALSE(e);
      EXPECT_TRUE(without_position(e.error().display()).starts_with(row.expected)) << e.error().display();
    }
  }
}

TEST(Envelope, ReadErrorsFromValuesHaveNoPosition) {
  auto e = rl::try_from_value<EventEnvelope>(boost::json::parse(R"({"seq":1})"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "missing field `emitted_at`");
  auto t = rl::try_from_json<EventEnvelope>(R"({"seq":1})");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().display().find(" at line 1 column "), std::string::npos);
}

TEST(Envelope, ProbeRecordsKeepRawText) {
  auto raw = rl::try_from_json<RawEnvelope>(
      R"({"seq":3,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet","event": {"type" : "x", "n":[1, 2]} })");
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->event.text, R"({"type" : "x", "n":[1, 2]})");
  EXPECT_EQ(raw->seq, 3u);

  auto probe = rl::try_from_json<PluginEventProbe>(
      R"({"seq":1,"event":{"type":"plugin_event","plugin_event":{"version":"v1", "type":"surface_event"}}})");
  ASSERT_TRUE(probe) << probe.error().display();
  EXPECT_EQ(probe->event.type, "plugin_event");
  ASSERT_TRUE(probe->event.plugin_event);
  EXPECT_EQ(probe->event.plugin_event->text, R"({"version":"v1", "type":"surface_event"})");

  auto no_payload = rl::try_from_json<PluginEventProbe>(R"({"event":{"type":"heartbeat","plugin_event":null}})");
  ASSERT_TRUE(no_payload);
  EXPECT_FALSE(no_payload->event.plugin_event);

  struct Row {
    std::string input;
    std::string error;
  };
  std::vector<Row> errors = {
      {R"({"seq":1})", "missing field `event`"},
      {R"({"event":{}})", "missing field `type`"},
      {R"([])", "invalid length 0, expected struct PluginEventProbe with 1 element"},
      {R"({"event":[]})", "invalid length 0, expected struct PluginEventProbeEvent with 2 elements"},
  };
  for (const auto& row : errors) {
    auto p = rl::try_from_json<PluginEventProbe>(row.input);
    ASSERT_FALSE(p) << row.input;
    EXPECT_EQ(without_position(p.error().display()), row.error);
  }
  auto short_raw = rl::try_from_json<RawEnvelope>(R"([1,"2025-01-02T03:04:05Z"])");
  ASSERT_FALSE(short_raw);
  EXPECT_EQ(without_position(short_raw.error().display()),
            "invalid length 2, expected struct RawEnvelope with 4 elements");
}


TEST(Envelope, SyncRecordsTravelWithoutSeq) {
  const std::string record =
      R"({"revision":"5","lineage":"AAAAAAAAAAAAAAAAAAAAAA","emitted_at":"2025-01-02T03:04:05Z",)"
      R"("record":{"type":"reset_required","reason":"r"}})";
  auto sync = rl::try_from_json<SyncRecordV1>(record);
  ASSERT_TRUE(sync) << sync.error().display();
  auto frame = sync_envelope(session(), *sync);
  EXPECT_EQ(rl::to_json(frame), R"({"seq":null,"emitted_at":"2025-01-02T03:04:05Z","session_id":"0h2m3k-quiet","event":)" +
                                    rl::to_json(*sync) + "}");
  auto back = rl::try_from_json<SyncEnvelope>(rl::to_json(frame));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, frame);
}

}  // namespace
}  // namespace ow::core::envelope_test
