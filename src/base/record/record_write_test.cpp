// Written texts (compact and pretty), in-memory values and round trips of declared records.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/sample_records.hpp"

namespace ow::rl::sample {
namespace {

Timestamp ts(std::int64_t s, std::uint32_t ns = 0) { return Timestamp{s, ns}; }

TEST(RecordWrite, SmallRecordCompactAndPretty) {
  ThinkingRunDuration d{2, 1500};
  EXPECT_EQ(to_json(d), R"({"first_block_index":2,"duration_ms":1500})");
  EXPECT_EQ(to_json_pretty(d), "{\n  \"first_block_index\": 2,\n  \"duration_ms\": 1500\n}");
}

TEST(RecordWrite, PresencePolicies) {
  struct Case {
    const char* name;
    Policies value;
    const char* json;
  };
  Policies all;
  all.id = "a";
  all.note = "n";
  all.exit_code = -1;
  all.non_interactive = true;
  all.max_denials = 5;
  all.surfaces = {"tui"};
  all.metadata = boost::json::value{{"k", 1}};
  all.kind = UserKind::harness;
  all.emitted_at = ts(1735787045, 120'000'000);
  all.outcome = Open<TurnOutcome>::unknown("paused");
  Policies null_meta;
  null_meta.id = "b";
  null_meta.metadata = boost::json::value(nullptr);
  const Case cases[] = {
      {"defaults", Policies{.id = "x"},
       R"({"id":"x","exit_code":null,"max_denials":3,"emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})"},
      {"everything present", all,
       R"({"id":"a","note":"n","exit_code":-1,"non_interactive":true,"max_denials":5,"surfaces":["tui"],)"
       R"("metadata":{"k":1},"kind":"harness","emitted_at":"2025-01-02T03:04:05.120Z","outcome":"paused"})"},
      {"json null metadata is left out", null_meta,
       R"({"id":"b","exit_code":null,"max_denials":3,"emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.value), c.json);
    // The in-memory value serializes to the same text.
    std::string via_dom;
    JsonWriter w(via_dom);
    serialize_dom(to_value(c.value), w);
    EXPECT_EQ(via_dom, c.json);
  }
}

TEST(RecordWrite, Unions) {
  struct Case {
    const char* name;
    std::string written;
    const char* json;
  };
  Event notification;
  notification.v = Event::Notification{{"a", "b"}, ts(5)};
  DaemonEvent failed;
  failed.v = DaemonEvent::TurnFailed{"s1", FailureReason{FailureReason::Timeout{30}}};
  DaemonEvent big;
  big.v = Box<Big>(Big{"t", {1, 2}});
  const Case cases[] = {
      {"unit variant", to_json(Event{Event::ReloadQueued{}}), R"({"type":"reload_queued"})"},
      {"struct variant", to_json(Event{Event::PluginRegistered{"p", 8080}}),
       R"({"type":"plugin_registered","name":"p","port":8080})"},
      {"variant read by alias writes its name", to_json(notification),
       R"({"type":"notification","notifications":["a","b"],"emitted_at":"1970-01-01T00:00:05Z"})"},
      {"catch-all", to_json(Event{Event::Unknown{}}), R"({"type":"unknown"})"},
      {"other tag key", to_json(Monitor{Monitor::Classifier{{"r"}}}),
       R"({"kind":"classifier","classifier_rules":["r"]})"},
      {"nested union", to_json(failed), R"({"type":"turn_failed","session":"s1","reason":{"type":"timeout","after_ms":30}})"},
      {"boxed alternative", to_json(big), R"({"type":"big","text":"t","numbers":[1,2]})"},
      {"external unit", to_json(ToolError{ToolError::FileNotFound{}}), R"("file_not_found")"},
      {"external fields", to_json(ToolError{ToolError::Unavailable{"offline"}}), R"({"unavailable":{"reason":"offline"}})"},
      {"external newtype", to_json(ToolError{ThinkingRunDuration{1, 2}}),
       R"({"slow":{"first_block_index":1,"duration_ms":2}})"},
      {"untagged known", to_json(RiskTolerant{RiskLevel::high}), R"("high")"},
      {"untagged text", to_json(RiskTolerant{std::string("severe")}), R"("severe")"},
      {"flattened union", to_json(MonitorRequest{Monitor{Monitor::Classifier{{}}}, "ctx"}),
       R"({"kind":"classifier","classifier_rules":[],"operation_context":"ctx"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.json);
  }
}

TEST(RecordWrite, PrettyUnionAndEmptyContainers) {
  MonitorRequest r{Monitor{Monitor::Classifier{{}}}, "ctx"};
  EXPECT_EQ(to_json_pretty(r),
            "{\n  \"kind\": \"classifier\",\n  \"classifier_rules\": [],\n  \"operation_context\": \"ctx\"\n}");
  EXPECT_EQ(to_json_pretty(ToolError{ToolError::Unavailable{"x"}}),
            "{\n  \"unavailable\": {\n    \"reason\": \"x\"\n  }\n}");
}

Everything sample_everything() {
  Everything e;
  e.data.data = {'a', 'b', 'c'};
  e.at = ts(1735787045, 12'500'000);
  e.ts = ts(1735787045);
  e.event.text = R"({"b": 1,  "a":[ 2 ]})";
  e.providers.insert_or_assign("zeta", 1);
  e.providers.insert_or_assign("alpha", 2);
  e.weights = {{"b", 0.5}, {"a", 1.0}};
  e.project_path = "/work/ü";
  e.input = boost::json::parse(R"({"z":1,"a":[true,null,-1,1.5]})");
  e.threshold = 0.1f;
  e.retry = -7;
  e.version = 255;
  e.count = 3;
  e.big = Box<Big>(Big{"b", {}});
  return e;
}

TEST(RecordWrite, SpecialMemberTypes) {
  EXPECT_EQ(to_json(sample_everything()),
            R"({"data":"YWJj","at":"2025-01-02T03:04:05.012500Z","ts":"2025-01-02T03:04:05+00:00",)"
            R"("event":{"b": 1,  "a":[ 2 ]},"providers":{"zeta":1,"alpha":2},"weights":{"a":1.0,"b":0.5},)"
            R"("project_path":"/work/ü","input":{"z":1,"a":[true,null,-1,1.5]},"threshold":0.1,"retry":-7,)"
            R"("version":255,"count":3,"big":{"text":"b","numbers":[]}})");
}

TEST(RecordWrite, F32KeepsShortestFormInValues) {
  auto v = to_value(sample_everything());
  EXPECT_EQ(v.at("threshold").as_double(), 0.1);
  EXPECT_TRUE(v.at("count").is_uint64());
  EXPECT_TRUE(v.at("retry").is_int64());
  // Raw members are spliced as values into the tree.
  EXPECT_EQ(v.at("event").at("a").as_array().size(), 1u);
}

TEST(RecordWrite, NonUtf8PathFailsTheWrite) {
  Everything e = sample_everything();
  e.project_path = std::string("/tmp/\xff\xfe");
  try {
    (void)to_json(e);
    FAIL() << "write succeeded";
  } catch (const WriteError& err) {
    EXPECT_STREQ(err.what(), "path contains invalid UTF-8 characters");
  }
  auto r = try_to_json(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().what(), "path contains invalid UTF-8 characters");
  EXPECT_THROW((void)to_value(e), WriteError);
}

TEST(RecordWrite, RoundTripsThroughTextAndValue) {
  Policies p;
  p.id = "rt";
  p.note = "";
  p.exit_code = 0;
  p.surfaces = {"a", ""};
  p.metadata = boost::json::parse(R"({"b":[1,2],"a":{}})");
  p.kind = UserKind::harness;
  p.emitted_at = ts(-1, 1);
  p.outcome = Open<TurnOutcome>::unknown("");

  Event e1{Event::Notification{{"x"}, ts(9, 5)}};
  DaemonEvent d1{DaemonEvent::TurnFailed{"s", FailureReason{FailureReason::Provider{"boom"}}}};

  EXPECT_EQ(from_json<Policies>(to_json(p)), p);
  EXPECT_EQ(from_json<Policies>(to_json_pretty(p)), p);
  EXPECT_EQ(from_value<Policies>(to_value(p)), p);
  EXPECT_EQ(from_json<Event>(to_json(e1)), e1);
  EXPECT_EQ(from_value<Event>(to_value(e1)), e1);
  EXPECT_EQ(from_json<DaemonEvent>(to_json(d1)), d1);
  EXPECT_EQ(from_value<DaemonEvent>(to_value(d1)), d1);
  for (const auto& t : {ToolError{ToolError::FileNotFound{}}, ToolError{ToolError::Unavailable{"r"}},
                        ToolError{ThinkingRunDuration{3, 4}}}) {
    EXPECT_EQ(from_json<ToolError>(to_json(t)), t);
    EXPECT_EQ(from_value<ToolError>(to_value(t)), t);
  }
  for (const auto& r : {RiskTolerant{RiskLevel::low}, RiskTolerant{std::string("odd")}}) {
    EXPECT_EQ(from_json<RiskTolerant>(to_json(r)), r);
  }
  MonitorRequest m{Monitor{Monitor::Classifier{{"a"}}}, "c"};
  EXPECT_EQ(from_json<MonitorRequest>(to_json(m)), m);

  Everything e = sample_everything();
  EXPECT_EQ(from_json<Everything>(to_json(e)), e);
  // From a value the raw member has no source text and comes back compact.
  Everything back = from_value<Everything>(to_value(e));
  EXPECT_EQ(back.event.text, R"({"b":1,"a":[2]})");
  back.event = e.event;
  EXPECT_EQ(back, e);
}

// Sends every event on to a JsonWriter but does not present itself as one, so records are
// written member by member through the visitor.
class EventsOnly final : public Serializer {
 public:
  explicit EventsOnly(std::string& out) : w_(out) {}
  void unit() override { w_.unit(); }
  void none() override { w_.none(); }
  void some() override { w_.some(); }
  void boolean(bool v) override { w_.boolean(v); }
  void i32(std::int32_t v) override { w_.i32(v); }
  void i64(std::int64_t v) override { w_.i64(v); }
  void u8(std::uint8_t v) override { w_.u8(v); }
  void u16(std::uint16_t v) override { w_.u16(v); }
  void u32(std::uint32_t v) override { w_.u32(v); }
  void u64(std::uint64_t v) override { w_.u64(v); }
  void f32(float v) override { w_.f32(v); }
  void f64(double v) override { w_.f64(v); }
  void str(std::string_view v) override { w_.str(v); }
  void unit_variant(std::string_view t, std::uint32_t i, std::string_view n) override { w_.unit_variant(t, i, n); }
  void newtype_variant(std::string_view t, std::uint32_t i, std::string_view n) override {
    w_.newtype_variant(t, i, n);
  }
  void begin_seq(std::optional<std::size_t> n) override { w_.begin_seq(n); }
  void end_seq() override { w_.end_seq(); }
  void begin_map(std::optional<std::size_t> n) override { w_.begin_map(n); }
  void end_map() override { w_.end_map(); }
  void begin_struct(std::string_view n, std::size_t f) override { w_.begin_struct(n, f); }
  void begin_struct_variant(std::string_view t, std::uint32_t i, std::string_view v, std::size_t f) override {
    w_.begin_struct_variant(t, i, v, f);
  }
  void field(std::string_view n) override { w_.field(n); }
  void end_struct() override { w_.end_struct(); }
  void raw_json(std::string_view text) override { w_.raw_json(text); }

 private:
  JsonWriter w_;
};

template <class T>
std::string via_events(const T& v) {
  std::string out;
  EventsOnly s(out);
  write(v, s);
  return out;
}

// The compact writer appends records directly; the text must equal the event-by-event form.
TEST(RecordWrite, DirectTextEqualsTheEventPath) {
  Policies p;
  p.id = "tab\there \"q\" \x01";
  p.note = "";
  p.exit_code = -3;
  p.non_interactive = true;
  p.surfaces = {"a", ""};
  p.metadata = boost::json::parse(R"({"b":[1,2.5,-0.0],"a":{}})");
  p.kind = UserKind::harness;
  p.emitted_at = ts(-1, 1);
  p.outcome = Open<TurnOutcome>::unknown("new \n");
  std::vector<std::string> texts{to_json(p), to_json(Policies{})};
  std::vector<std::string> events{via_events(p), via_events(Policies{})};
  for (const Event& e : {Event{Event::ReloadQueued{}}, Event{Event::PluginRegistered{"p", 80}},
                         Event{Event::Notification{{"x"}, ts(9, 5)}}, Event{Event::Unknown{}}}) {
    texts.push_back(to_json(e));
    events.push_back(via_events(e));
  }
  for (const DaemonEvent& d : {DaemonEvent{DaemonEvent::TurnFailed{"s", FailureReason{FailureReason::Canceled{}}}},
                               DaemonEvent{Box<Big>(Big{"t", {1, 2}})}}) {
    texts.push_back(to_json(d));
    events.push_back(via_events(d));
  }
  for (const auto& t : {ToolError{ToolError::FileNotFound{}}, ToolError{ToolError::Unavailable{"r"}},
                        ToolError{ThinkingRunDuration{3, 4}}}) {
    texts.push_back(to_json(t));
    events.push_back(via_events(t));
  }
  MonitorRequest m{Monitor{Monitor::Classifier{{"a"}}}, "c"};
  texts.push_back(to_json(m));
  events.push_back(via_events(m));
  texts.push_back(to_json(RiskTolerant{std::string("odd")}));
  events.push_back(via_events(RiskTolerant{std::string("odd")}));
  Everything e = sample_everything();
  e.big = Big{"b", {}};
  texts.push_back(to_json(e));
  events.push_back(via_events(e));
  std::map<std::string, std::vector<Event>> nested{{"k", {Event{Event::PluginRegistered{"p", 1}}, Event{}}}};
  texts.push_back(to_json(nested));
  events.push_back(via_events(nested));
  EXPECT_EQ(texts, events);

  // Records written into containers that the writer itself keeps open.
  std::string out;
  JsonWriter w(out);
  w.begin_seq(3);
  write(ThinkingRunDuration{1, 2}, w);
  w.u32(7);
  write(Event{Event::ReloadQueued{}}, w);
  w.end_seq();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"([{"first_block_index":1,"duration_ms":2},7,{"type":"reload_queued"}])");
}

}  // namespace
}  // namespace ow::rl::sample
