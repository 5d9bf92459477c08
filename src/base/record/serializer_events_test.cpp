// The event stream a declaration sends to a Serializer sink other than JSON text: record and
// union names, member counts, field names in order and omission rules, as serde's data model
// has them. Sinks such as YAML and the revision fingerprint rely on exactly this sequence.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/sample_records.hpp"

namespace ow::rl::sample {
namespace {

// Records every event as a short word; events are joined with "; ".
class EventRecorder final : public Serializer {
 public:
  std::string take() { return std::move(out_); }

  void unit() override { add("unit"); }
  void none() override { add("none"); }
  void some() override { add("some"); }
  void boolean(bool v) override { add(v ? "bool true" : "bool false"); }
  void i32(std::int32_t v) override { add("i32 " + std::to_string(v)); }
  void i64(std::int64_t v) override { add("i64 " + std::to_string(v)); }
  void u8(std::uint8_t v) override { add("u8 " + std::to_string(v)); }
  void u16(std::uint16_t v) override { add("u16 " + std::to_string(v)); }
  void u32(std::uint32_t v) override { add("u32 " + std::to_string(v)); }
  void u64(std::uint64_t v) override { add("u64 " + std::to_string(v)); }
  void f32(float v) override { add("f32 " + std::to_string(v)); }
  void f64(double v) override { add("f64 " + std::to_string(v)); }
  void str(std::string_view v) override { add("str " + std::string(v)); }
  void unit_variant(std::string_view type, std::uint32_t index, std::string_view name) override {
    add("unit_variant " + std::string(type) + " " + std::to_string(index) + " " + std::string(name));
  }
  void newtype_variant(std::string_view type, std::uint32_t index, std::string_view name) override {
    add("newtype_variant " + std::string(type) + " " + std::to_string(index) + " " + std::string(name));
  }
  void begin_seq(std::optional<std::size_t> len) override { add("seq " + length(len)); }
  void end_seq() override { add("end_seq"); }
  void begin_map(std::optional<std::size_t> len) override { add("map " + length(len)); }
  void end_map() override { add("end_map"); }
  void begin_struct(std::string_view name, std::size_t fields) override {
    add("struct " + std::string(name) + " " + std::to_string(fields));
  }
  void begin_struct_variant(std::string_view type, std::uint32_t index, std::string_view variant,
                            std::size_t fields) override {
    add("struct_variant " + std::string(type) + " " + std::to_string(index) + " " + std::string(variant) + " " +
        std::to_string(fields));
  }
  void field(std::string_view name) override { add("field " + std::string(name)); }
  void end_struct() override { add("end"); }
  void raw_json(std::string_view text) override { add("raw " + std::string(text)); }

 private:
  static std::string length(std::optional<std::size_t> len) { return len ? std::to_string(*len) : "?"; }
  void add(const std::string& e) {
    if (!out_.empty()) out_ += "; ";
    out_ += e;
  }
  std::string out_;
};

template <class T>
std::string events(const T& v) {
  EventRecorder r;
  write(v, r);
  return r.take();
}

TEST(SerializerEvents, Records) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  Policies all;
  all.id = "a";
  all.note = "n";
  all.exit_code = -1;
  all.non_interactive = true;
  all.max_denials = 5;
  all.surfaces = {"tui"};
  all.metadata = Json{{"k", 1}};
  all.kind = UserKind::harness;
  all.emitted_at = Timestamp{5, 0};
  all.outcome = Open<TurnOutcome>::unknown("paused");
  Policies null_metadata{.id = "b"};
  null_metadata.metadata = Json(nullptr);
  Everything e;
  e.event.text = R"({"a": 1})";
  e.providers.insert_or_assign("p", 1);
  e.project_path = "/p";
  e.input = Json{{"z", -1}, {"a", Json{1.5, nullptr}}};
  e.threshold = 0.5f;
  e.retry = -3;
  e.version = 1;
  e.count = 2;
  Everything boxed;
  boxed.big = Box<Big>(Big{"t", {7}});
  const Case cases[] = {
      // Members left out are not counted: only `id` and the four always written remain.
      {"omitted members", events(Policies{.id = "x"}),
       "struct Policies 5; field id; str x; field exit_code; none; field max_denials; u32 3; "
       "field emitted_at; str 1970-01-01T00:00:00Z; field outcome; str completed; end"},
      {"every member present", events(all),
       "struct Policies 10; field id; str a; field note; some; str n; field exit_code; some; i32 -1; "
       "field non_interactive; bool true; field max_denials; u32 5; field surfaces; seq 1; str tui; end_seq; "
       "field metadata; some; map 1; str k; u64 1; end_map; field kind; unit_variant UserKind 1 harness; "
       "field emitted_at; str 1970-01-01T00:00:05Z; field outcome; str paused; end"},
      {"JSON null left out", events(null_metadata),
       "struct Policies 5; field id; str b; field exit_code; none; field max_denials; u32 3; "
       "field emitted_at; str 1970-01-01T00:00:00Z; field outcome; str completed; end"},
      {"declared absent default", events(HookBlock{"h", 2, std::nullopt, std::nullopt, std::nullopt}),
       "struct HookBlock 3; field hook_name; str h; field exit_code; i32 2; field code; none; end"},
      {"member types", events(e),
       "struct Everything 12; field data; str ; field at; str 1970-01-01T00:00:00Z; "
       "field ts; str 1970-01-01T00:00:00+00:00; field event; raw {\"a\": 1}; field providers; map 1; str p; u32 1; "
       "end_map; field weights; map 0; end_map; field project_path; str /p; field input; map 2; str z; i64 -1; "
       "str a; seq 2; f64 1.500000; unit; end_seq; end_map; field threshold; f32 0.500000; field retry; i64 -3; "
       "field version; u8 1; field count; u64 2; end"},
      {"boxed optional", events(boxed).substr(events(boxed).find("field big")),
       "field big; some; struct Big 2; field text; str t; field numbers; seq 1; u64 7; end_seq; end; end"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SerializerEvents, Unions) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  DaemonEvent failed;
  failed.v = DaemonEvent::TurnFailed{"s", FailureReason{FailureReason::Canceled{}}};
  DaemonEvent big;
  big.v = Box<Big>(Big{"t", {}});
  const Case cases[] = {
      // Internally tagged: a struct named after the union, the tag first and counted.
      {"internal unit", events(Event{Event::ReloadQueued{}}), "struct Event 1; field type; str reload_queued; end"},
      {"internal fields", events(Event{Event::PluginRegistered{"p", 8}}),
       "struct Event 3; field type; str plugin_registered; field name; str p; field port; u16 8; end"},
      {"nested union", events(failed),
       "struct DaemonEvent 3; field type; str turn_failed; field session; str s; field reason; "
       "struct FailureReason 1; field type; str canceled; end; end"},
      {"boxed alternative", events(big),
       "struct DaemonEvent 3; field type; str big; field text; str t; field numbers; seq 0; end_seq; end"},
      {"other tag key", events(Monitor{Monitor::Classifier{{"r"}}}),
       "struct MonitorWire 2; field kind; str classifier; field classifier_rules; seq 1; str r; end_seq; end"},
      // A newtype kind is written by the held type, with the outer tag added first and counted.
      {"newtype record", events(Wrapped{ThinkingRunDuration{1, 2}}),
       "struct ThinkingRunDuration 3; field type; str duration; field first_block_index; u32 1; "
       "field duration_ms; u64 2; end"},
      {"newtype union", events(Wrapped{Monitor{Monitor::Classifier{{"r"}}}}),
       "struct MonitorWire 3; field type; str monitor; field kind; str classifier; field classifier_rules; "
       "seq 1; str r; end_seq; end"},
      {"newtype union, unit kind", events(Wrapped{Monitor{Monitor::Standard{}}}),
       "struct MonitorWire 2; field type; str monitor; field kind; str standard; end"},
      // Externally tagged: serde's variant events with the variant's index.
      {"external unit", events(ToolError{ToolError::FileNotFound{}}), "unit_variant ToolError 0 file_not_found"},
      {"external fields", events(ToolError{ToolError::Unavailable{"r"}}),
       "struct_variant ToolError 1 unavailable 1; field reason; str r; end"},
      {"external newtype", events(ToolError{ThinkingRunDuration{1, 2}}),
       "newtype_variant ToolError 2 slow; struct ThinkingRunDuration 2; field first_block_index; u32 1; "
       "field duration_ms; u64 2; end"},
      // Untagged: the alternative's own events.
      {"untagged known", events(RiskTolerant{RiskLevel::high}), "unit_variant RiskLevel 2 high"},
      {"untagged text", events(RiskTolerant{std::string("x")}), "str x"},
      // A record with a flattened member is a map of unknown length.
      {"flattened", events(MonitorRequest{Monitor{Monitor::Standard{}}, "ctx"}),
       "map ?; str kind; str standard; str operation_context; str ctx; end_map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The same kinds as JSON text (direct and through the value builder), and read back.
TEST(SerializerEvents, NewtypeKindsRoundTrip) {
  const std::pair<Wrapped, const char*> cases[] = {
      {Wrapped{ThinkingRunDuration{1, 2}}, R"({"type":"duration","first_block_index":1,"duration_ms":2})"},
      {Wrapped{Monitor{Monitor::Classifier{{"r"}}}}, R"({"type":"monitor","kind":"classifier","classifier_rules":["r"]})"},
      {Wrapped{Monitor{Monitor::Standard{}}}, R"({"type":"monitor","kind":"standard"})"},
  };
  for (const auto& [value, json] : cases) {
    auto text = try_to_json(value);
    ASSERT_TRUE(text) << json << ": " << text.error().what();
    EXPECT_EQ(*text, json);
    EXPECT_EQ(to_value(value), boost::json::parse(json));
    auto back = try_from_json<Wrapped>(json);
    ASSERT_TRUE(back) << json << ": " << back.error().display();
    EXPECT_EQ(*back, value);
  }
}

}  // namespace
}  // namespace ow::rl::sample
