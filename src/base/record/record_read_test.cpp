// Reading declared records: accepted inputs (shown as what they write back) and the exact
// error texts with their positions.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "base/record/sample_records.hpp"

namespace ow::rl::sample {
namespace {

// The shapes serde_json's own reader tests use, so that their published texts and
// positions can be checked row by row.
struct Inner {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::vector<std::string> c;
  friend bool operator==(const Inner&, const Inner&) = default;
};
OW_RL_DECLARE(Inner);
struct Outer {
  std::vector<Inner> inner;
  friend bool operator==(const Outer&, const Outer&) = default;
};
OW_RL_DECLARE(Outer);
struct Animal {
  struct Dog {
    friend bool operator==(const Dog&, const Dog&) = default;
  };
  struct Cat {
    std::uint64_t age = 0;
    std::string name;
    friend bool operator==(const Cat&, const Cat&) = default;
  };
  std::variant<Dog, std::vector<std::int64_t>, Cat, std::vector<std::string>> v;
  friend bool operator==(const Animal&, const Animal&) = default;
};
OW_RL_DECLARE(Animal);

OW_RL_DEFINE(Inner, record<Inner>("Inner", field<&Inner::a>("a"), field<&Inner::b>("b", with(usize_ops)),
                                  field<&Inner::c>("c")))
OW_RL_DEFINE(Outer, record<Outer>("Outer", field<&Outer::inner>("inner")))
OW_RL_DEFINE(Animal,
  externally_tagged<&Animal::v>("Animal", deny_unknown_fields,
    alt<0>("Dog", "Dog", unit),
    alt<1>("Frog", "Frog", newtype_of<std::vector<std::int64_t>>),
    alt<2>("Cat", "Cat", field<&Animal::Cat::age>("age", with(usize_ops)), field<&Animal::Cat::name>("name")),
    alt<3>("AntHive", "AntHive", newtype_of<std::vector<std::string>>)))

// "ok <compact text written back>" or "error <display text>".
template <class T>
std::string read(std::string_view text) {
  auto r = try_from_json<T>(text);
  if (!r) return "error " + r.error().display();
  return "ok " + to_json(*r);
}

template <class T>
std::string read_value(std::string_view text) {
  auto r = try_from_value<T>(boost::json::parse(text));
  if (!r) return "error " + r.error().display();
  return "ok " + to_json(*r);
}

struct Case {
  const char* input;
  std::string got;
  const char* want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "input: " << c.input;
}

#define ROW(T, text, want) Case{text, read<T>(text), want}

TEST(RecordRead, SmallRecord) {
  using T = ThinkingRunDuration;
  check({
      ROW(T, R"({"first_block_index":1,"duration_ms":2})", R"(ok {"first_block_index":1,"duration_ms":2})"),
      ROW(T, R"({"duration_ms":2,"x":{"deep":[1,{"y":null}]},"x":1,"first_block_index":1})",
          R"(ok {"first_block_index":1,"duration_ms":2})"),
      ROW(T, R"({"first_block_index":1})", "error missing field `duration_ms` at line 1 column 23"),
      ROW(T, R"({})", "error missing field `first_block_index` at line 1 column 2"),
      ROW(T, R"({"first_block_index":1,"first_block_index":2,"duration_ms":1})",
          "error duplicate field `first_block_index` at line 1 column 42"),
      ROW(T, R"({"first_block_index":"x","first_block_index":2})",
          "error invalid type: string \"x\", expected u32 at line 1 column 24"),
      ROW(T, R"({"first_block_index":-1,"duration_ms":1})",
          "error invalid value: integer `-1`, expected u32 at line 1 column 23"),
      ROW(T, R"({"first_block_index":4294967296,"duration_ms":1})",
          "error invalid value: integer `4294967296`, expected u32 at line 1 column 31"),
      ROW(T, R"({"first_block_index":1.5,"duration_ms":1})",
          "error invalid type: floating point `1.5`, expected u32 at line 1 column 24"),
      ROW(T, R"({"first_block_index":1.0,"duration_ms":1})",
          "error invalid type: floating point `1.0`, expected u32 at line 1 column 24"),
      ROW(T, R"({"first_block_index":1,"duration_ms":18446744073709551616})",
          "error invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57"),
      ROW(T, "[1,2]", R"(ok {"first_block_index":1,"duration_ms":2})"),
      ROW(T, "[1]", "error invalid length 1, expected struct ThinkingRunDuration with 2 elements at line 1 column 3"),
      // serde_json reads the declared elements and then expects the closing bracket.
      ROW(T, "[1,2,3]", "error trailing characters at line 1 column 6"),
      ROW(T, "[1, 2 ,\n 3]", "error trailing characters at line 2 column 2"),
      ROW(T, R"("x")", "error invalid type: string \"x\", expected struct ThinkingRunDuration at line 1 column 3"),
      ROW(T, "null", "error invalid type: null, expected struct ThinkingRunDuration at line 1 column 4"),
      ROW(T, "\n  {\"first_block_index\": true}",
          "error invalid type: boolean `true`, expected u32 at line 2 column 28"),
  });
}

TEST(RecordRead, SyntaxErrorsKeepTheirClass) {
  auto r = try_from_json<ThinkingRunDuration>(R"({"first_block_index":1,)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, ReadError::Class::eof);
  r = try_from_json<ThinkingRunDuration>(R"({"first_block_index":1 x)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, ReadError::Class::syntax);
  r = try_from_json<ThinkingRunDuration>(R"({})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, ReadError::Class::data);
}

// Rows of serde_json's reader tests: the texts and the columns (after a scalar, before a
// bracket, after an object for a missing field, after the key for an unknown field).
TEST(RecordRead, PositionsAsSerdeJsonReportsThem) {
  check({
      ROW(Outer, "5", "error invalid type: integer `5`, expected struct Outer at line 1 column 1"),
      ROW(Outer, R"("hello")", "error invalid type: string \"hello\", expected struct Outer at line 1 column 7"),
      ROW(Outer, R"({"inner": true})", "error invalid type: boolean `true`, expected a sequence at line 1 column 14"),
      ROW(Outer, "{}", "error missing field `inner` at line 1 column 2"),
      ROW(Outer, R"({"inner": [{"b": 42, "c": []}]})", "error missing field `a` at line 1 column 29"),
      ROW(Outer, R"({"inner": {}})", "error invalid type: map, expected a sequence at line 1 column 10"),
      ROW(Outer, "[]", "error invalid length 0, expected struct Outer with 1 element at line 1 column 2"),
      ROW(Animal, "[]", "error expected value at line 1 column 1"),
      ROW(Animal, R"("unknown")",
          "error unknown variant `unknown`, expected one of `Dog`, `Frog`, `Cat`, `AntHive` at line 1 column 9"),
      ROW(Animal, R"({"unknown":null})",
          "error unknown variant `unknown`, expected one of `Dog`, `Frog`, `Cat`, `AntHive` at line 1 column 10"),
      ROW(Animal, R"({"Dog":)", "error EOF while parsing a value at line 1 column 7"),
      ROW(Animal, R"({"Dog":})", "error expected value at line 1 column 8"),
      ROW(Animal, R"({"Dog":{}})", "error invalid type: map, expected unit at line 1 column 7"),
      ROW(Animal, R"({"Cat":[]})",
          "error invalid length 0, expected struct variant Animal::Cat with 2 elements at line 1 column 9"),
      ROW(Animal, R"({"Cat":[0]})",
          "error invalid length 1, expected struct variant Animal::Cat with 2 elements at line 1 column 10"),
      ROW(Animal, R"({"Cat":[0, "", 2]})", "error trailing characters at line 1 column 16"),
      ROW(Animal, R"({"Cat":{"age": 5, "name": "Kate", "foo":"bar"}})",
          "error unknown field `foo`, expected `age` or `name` at line 1 column 39"),
      ROW(Animal, R"({"Cat":[0, "Kate",]})", "error trailing comma at line 1 column 19"),
      ROW(Animal, R"({"Cat":{"age": 2, "name": "Kate",}})", "error trailing comma at line 1 column 34"),
      // The same rules on other inputs: white space after a key counts, after a value it does not.
      ROW(Animal, R"({"Cat":{"age": 5, "name": "Kate", "foo"  :"bar"}})",
          "error unknown field `foo`, expected `age` or `name` at line 1 column 41"),
      ROW(Animal, R"({"Cat":{"age": 5 , "age" : 6}})", "error duplicate field `age` at line 1 column 25"),
      ROW(Animal, R"({"Cat":{"age": -5  }})", "error invalid value: integer `-5`, expected usize at line 1 column 17"),
      ROW(Animal, R"({"Cat":{"age": 5, "name": ["x"]}})",
          "error invalid type: sequence, expected a string at line 1 column 26"),
      ROW(Animal, "{\"Cat\":{\"age\": 5\n\n}}", "error missing field `name` at line 3 column 1"),
      ROW(Animal, R"({"Cat":{"age": 5, "name": "Kate"}})", R"(ok {"Cat":{"age":5,"name":"Kate"}})"),
  });
}

TEST(RecordRead, PresencePolicies) {
  const char* defaults =
      R"(ok {"id":"x","exit_code":null,"max_denials":3,"emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})";
  check({
      ROW(Policies, R"({"id":"x"})", defaults),
      ROW(Policies, R"({"id":"x","note":null,"exit_code":null,"metadata":null})", defaults),
      ROW(Policies, R"({"id":"x","max_denials":null})", "error invalid type: null, expected u32 at line 1 column 28"),
      ROW(Policies, R"({"id":"x","non_interactive":null})",
          "error invalid type: null, expected a boolean at line 1 column 32"),
      ROW(Policies, R"({"id":"x","surfaces":null})", "error invalid type: null, expected a sequence at line 1 column 25"),
      ROW(Policies, R"({"id":"x","emitted_at":null})",
          "error invalid type: null, expected a formatted date and time string or a unix timestamp at line 1 column 27"),
      ROW(Policies, R"({"id":"x","kind":"robot"})",
          "error unknown variant `robot`, expected `human` or `harness` at line 1 column 24"),
      ROW(Policies, R"({"id":"x","kind":5})", "error expected value at line 1 column 18"),
      ROW(Policies, R"({"id":"x","kind":{}})", "error expected value at line 1 column 19"),
      ROW(Policies, R"({"id":"x","kind":{"human":null , "harness":null}})", "error expected value at line 1 column 31"),
      ROW(Policies, R"({"id":"x","kind":{"human":[]}})", "error invalid type: sequence, expected unit at line 1 column 26"),
      ROW(Policies, R"({"id":"x","kind":{"robot":null}})", "error unknown variant `robot`, expected `human` or `harness` at line 1 column 25"),
      ROW(Policies, R"({"id":"x","kind":{"harness":null},"non_interactive":false})",
          R"(ok {"id":"x","exit_code":null,"max_denials":3,"kind":"harness","emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})"),
      ROW(Policies, R"({"id":"x","outcome":"paused","emitted_at":"2025-01-02T05:04:05.5+02:00"})",
          R"(ok {"id":"x","exit_code":null,"max_denials":3,"emitted_at":"2025-01-02T03:04:05.500Z","outcome":"paused"})"),
      ROW(Policies, R"({"id":"x","outcome":""})",
          R"(ok {"id":"x","exit_code":null,"max_denials":3,"emitted_at":"1970-01-01T00:00:00Z","outcome":""})"),
      ROW(Policies, R"({"id":"x","outcome":"Completed"})",
          R"(ok {"id":"x","exit_code":null,"max_denials":3,"emitted_at":"1970-01-01T00:00:00Z","outcome":"Completed"})"),
      ROW(Policies, R"({"id":"x","outcome":1})", "error invalid type: integer `1`, expected a string at line 1 column 21"),
      ROW(Policies, R"({"id":"x","emitted_at":"yesterday"})",
          "error input contains invalid characters at line 1 column 34"),
      ROW(Policies, R"({"id":"x","metadata":{"b":1,"a":[],"b":2}})",
          R"(ok {"id":"x","exit_code":null,"max_denials":3,"metadata":{"b":2,"a":[]},"emitted_at":"1970-01-01T00:00:00Z","outcome":"completed"})"),
  });
  auto p = from_json<Policies>(R"({"id":"x","outcome":"paused"})");
  EXPECT_FALSE(p.outcome.is_known());
  EXPECT_EQ(p.outcome.unknown_text(), "paused");
  EXPECT_EQ(from_json<Policies>(R"({"id":"x","outcome":"errored"})").outcome, TurnOutcome::errored);
}

TEST(RecordRead, InternallyTaggedUnion) {
  check({
      ROW(Event, R"({"type":"reload_queued","extra":1})", R"(ok {"type":"reload_queued"})"),
      ROW(Event, R"({"notifications":["n"],"type":"reminder"})",
          R"(ok {"type":"notification","notifications":["n"],"emitted_at":"1970-01-01T00:00:00Z"})"),
      ROW(Event, R"({"type":"extension_registered","name":"p","port":1})",
          R"(ok {"type":"plugin_registered","name":"p","port":1})"),
      ROW(Event, R"({"type":"something_new","x":1})", R"(ok {"type":"unknown"})"),
      ROW(Event, R"({"name":"p"})", "error missing field `type` at line 1 column 12"),
      ROW(Event, R"({"type":"reload_queued","type":"reload_queued"})", "error duplicate field `type` at line 1 column 30"),
      ROW(Event, R"({"type":5})", "error invalid type: integer `5`, expected variant identifier at line 1 column 9"),
      ROW(Event, R"("reload_queued")",
          "error invalid type: string \"reload_queued\", expected internally tagged enum Event at line 1 column 15"),
      ROW(Event, R"({"type":"plugin_registered","name":"p"})", "error missing field `port` at line 1 column 39"),
      ROW(Event, R"({"type":"plugin_registered","name":"p","port":70000})",
          "error invalid value: integer `70000`, expected u16 at line 1 column 51"),
      ROW(Event, R"({"type":"plugin_registered","name":"p","name":"q","port":1})",
          "error duplicate field `name` at line 1 column 45"),
      ROW(Event, R"(["plugin_registered","p",80])", R"(ok {"type":"plugin_registered","name":"p","port":80})"),
      ROW(Event, R"(["plugin_registered","p"])",
          "error invalid length 1, expected struct variant Event::PluginRegistered with 2 elements at line 1 column 25"),
      ROW(Event, R"(["plugin_registered","p",80,1])",
          "error invalid length 3, expected 2 elements in sequence at line 1 column 30"),
      ROW(Event, R"(["notification",[]])", R"(ok {"type":"notification","notifications":[],"emitted_at":"1970-01-01T00:00:00Z"})"),
      ROW(Event, "[]", "error missing field `type` at line 1 column 2"),
      ROW(Event, R"(["reload_queued",1,2])", R"(ok {"type":"reload_queued"})"),
      ROW(FailureReason, R"({"type":"nope"})",
          "error unknown variant `nope`, expected one of `provider`, `timeout`, `canceled` at line 1 column 14"),
  });
}

TEST(RecordRead, ClosedRecordsAndAliases) {
  check({
      ROW(Decision, R"({"reason":"b"})", R"(ok {"explanation":"b","priority":0})"),
      ROW(Decision, R"({"explanation":"a","user_authorization_level":"high"})",
          R"(ok {"explanation":"a","user_permissiveness_level":"high","priority":0})"),
      ROW(Decision, R"({"explanation":"a","reason":"b"})", "error duplicate field `explanation` at line 1 column 27"),
      ROW(Decision, R"({"explanation":"e","bogus":1})",
          "error unknown field `bogus`, expected one of `explanation`, `reason`, `user_authorization_level`, "
          "`user_permissiveness_level`, `priority` at line 1 column 26"),
      ROW(Decision, R"(["e"])", "error invalid length 1, expected struct Decision with 3 elements at line 1 column 5"),
      ROW(Decision, R"(["e",null])", R"(ok {"explanation":"e","priority":0})"),
      ROW(Decision, R"(["e","low",4])", R"(ok {"explanation":"e","user_permissiveness_level":"low","priority":4})"),
      ROW(Monitor, R"({"kind":"standard","classifier_rules":[]})",
          "error unknown field `classifier_rules`, there are no fields at line 1 column 37"),
      ROW(Monitor, R"({"kind":"classifier","x":1})", "error unknown field `x`, expected `classifier_rules` at line 1 column 24"),
      ROW(Monitor, R"({"kind":"bypass"})", "error unknown variant `bypass`, expected `standard` or `classifier` at line 1 column 16"),
      ROW(Monitor, "5", "error invalid type: integer `5`, expected internally tagged enum MonitorWire at line 1 column 1"),
  });
}

// serde's `default` on an Option: missing or null reads as absent, in the array form too, while
// an optional without a declared default must still be given (as null) there.
TEST(RecordRead, DeclaredDefaultOfAnOptional) {
  check({
      ROW(HookBlock, R"({"hook_name":"h","exit_code":2})", R"(ok {"hook_name":"h","exit_code":2,"code":null})"),
      ROW(HookBlock, R"({"hook_name":"h","exit_code":2,"detail":null,"code":null})",
          R"(ok {"hook_name":"h","exit_code":2,"code":null})"),
      ROW(HookBlock, R"({"hook_name":"h","exit_code":2,"detail":"d","code":7})",
          R"(ok {"hook_name":"h","exit_code":2,"detail":"d","code":7})"),
      ROW(HookBlock, R"({"hook_name":"h","exit_code":2,"detail":5})",
          "error invalid type: integer `5`, expected a string at line 1 column 41"),
      ROW(HookBlock, R"(["h",2,null])", R"(ok {"hook_name":"h","exit_code":2,"code":null})"),
      ROW(HookBlock, R"(["h",2,"r"])", R"(ok {"hook_name":"h","exit_code":2,"reason":"r","code":null})"),
      ROW(HookBlock, R"(["h",2,null,"d"])", R"(ok {"hook_name":"h","exit_code":2,"detail":"d","code":null})"),
      ROW(HookBlock, R"(["h",2,null,null,3])", R"(ok {"hook_name":"h","exit_code":2,"code":3})"),
      ROW(HookBlock, R"(["h",2])", "error invalid length 2, expected struct HookBlock with 5 elements at line 1 column 7"),
      ROW(HookBlock, R"(["h"])", "error invalid length 1, expected struct HookBlock with 5 elements at line 1 column 5"),
      ROW(HookBlock, R"(["h",2,null,null,3,4])", "error trailing characters at line 1 column 20"),
  });
}

TEST(RecordRead, ExternallyTaggedAndUntagged) {
  check({
      ROW(ToolError, R"("file_not_found")", R"(ok "file_not_found")"),
      ROW(ToolError, R"({"file_not_found":null})", R"(ok "file_not_found")"),
      ROW(ToolError, R"({"unavailable":{"reason":"r"}})", R"(ok {"unavailable":{"reason":"r"}})"),
      ROW(ToolError, R"({"slow":[1,2]})", R"(ok {"slow":{"first_block_index":1,"duration_ms":2}})"),
      ROW(ToolError, R"("gone")",
          "error unknown variant `gone`, expected one of `file_not_found`, `unavailable`, `slow` at line 1 column 6"),
      ROW(ToolError, R"({"unavailable":{}})", "error missing field `reason` at line 1 column 17"),
      ROW(ToolError, R"({"unavailable":{"reason":"r"},"slow":1})",
          "error expected value at line 1 column 29"),
      ROW(ToolError, R"("unavailable")", "error invalid type: unit variant, expected struct variant at line 1 column 13"),
      ROW(ToolError, R"({"unavailable":5})",
          "error invalid type: integer `5`, expected struct variant ToolError::Unavailable at line 1 column 16"),
      ROW(ToolError, "5", "error expected value at line 1 column 1"),
      ROW(ToolError, "{}", "error expected value at line 1 column 2"),
      ROW(ToolError, R"({"gone":null})", "error unknown variant `gone`, expected one of `file_not_found`, `unavailable`, `slow` at line 1 column 7"),
      ROW(ToolError, R"({"file_not_found":{}})", "error invalid type: map, expected unit at line 1 column 18"),
      ROW(RiskTolerant, R"("high")", R"(ok "high")"),
      ROW(RiskTolerant, R"("HIGH")", R"(ok "HIGH")"),
      ROW(RiskTolerant, "5", "error data did not match any variant of untagged enum Wire at line 1 column 1"),
      ROW(RiskTolerant, "null", "error data did not match any variant of untagged enum Wire at line 1 column 4"),
  });
  EXPECT_EQ(from_json<RiskTolerant>(R"("high")"), RiskTolerant{RiskLevel::high});
  EXPECT_EQ(from_json<RiskTolerant>(R"("HIGH")"), RiskTolerant{std::string("HIGH")});
}

TEST(RecordRead, TagAsIndexOnlyWhereBuffered) {
  check({
      ROW(DaemonEvent, R"({"type":"turn_failed","session":"s","reason":{"type":1,"after_ms":5}})",
          R"(ok {"type":"turn_failed","session":"s","reason":{"type":"timeout","after_ms":5}})"),
      ROW(DaemonEvent, R"({"type":"turn_failed","session":"s","reason":{"type":9}})",
          "error invalid value: integer `9`, expected variant index 0 <= i < 3 at line 1 column 54"),
      ROW(DaemonEvent, R"({"type":"turn_failed","session":"s","reason":{"type":-1}})",
          "error invalid type: integer `-1`, expected variant identifier at line 1 column 55"),
      ROW(FailureReason, R"({"type":1,"after_ms":5})",
          "error invalid type: integer `1`, expected variant identifier at line 1 column 9"),
      ROW(DaemonEvent, R"({"type":"big","text":"t","numbers":[1]})", R"(ok {"type":"big","text":"t","numbers":[1]})"),
      ROW(MonitorRequest, R"({"operation_context":"c","kind":1,"classifier_rules":["r"]})",
          R"(ok {"kind":"classifier","classifier_rules":["r"],"operation_context":"c"})"),
      ROW(MonitorRequest, R"({"kind":"standard","operation_context":"c","operation_context":"d"})",
          "error duplicate field `operation_context` at line 1 column 62"),
      ROW(MonitorRequest, R"({"operation_context":"c"})", "error missing field `kind` at line 1 column 25"),
      ROW(MonitorRequest, R"({"kind":"standard"})", "error missing field `operation_context` at line 1 column 19"),
      ROW(MonitorRequest, "[1]", "error invalid type: sequence, expected struct MonitorRequest at line 1 column 0"),
  });
}

TEST(RecordRead, SpecialMemberTypes) {
  const std::string base =
      R"("at":"2025-01-02T03:04:05Z","ts":"2025-01-02T03:04:05+00:00","event":{"x" : [1, 2]},)"
      R"("providers":{"b":1,"a":2,"b":3},"weights":{"z":1,"a":0.25},"project_path":"/p","input":null,)"
      R"("threshold":1,"retry":-1,"version":8,"count":0)";
  auto with = [&](std::string data) { return "{\"data\":" + data + "," + base + "}"; };
  const std::string ok_tail =
      R"("at":"2025-01-02T03:04:05Z","ts":"2025-01-02T03:04:05+00:00","event":{"x" : [1, 2]},)"
      R"("providers":{"b":3,"a":2},"weights":{"a":0.25,"z":1.0},"project_path":"/p","input":null,)"
      R"("threshold":1.0,"retry":-1,"version":8,"count":0})";
  check({
      Case{"ok", read<Everything>(with(R"("YWJj")")), ("ok {\"data\":\"YWJj\"," + ok_tail).c_str()},
      Case{"empty", read<Everything>(with(R"("")")), ("ok {\"data\":\"\"," + ok_tail).c_str()},
      Case{"padding", read<Everything>(with(R"("YWI")")), "error Invalid padding at line 1 column 13"},
      Case{"symbol", read<Everything>(with(R"("YW-j")")), "error Invalid symbol 45, offset 2. at line 1 column 14"},
      Case{"type", read<Everything>(with("[]")), "error invalid type: sequence, expected a string at line 1 column 8"},
  });
  auto e = from_json<Everything>(with(R"("YWJj")"));
  EXPECT_EQ(e.event.text, R"({"x" : [1, 2]})");
  EXPECT_EQ(e.data.data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(e.big.has_value());
  EXPECT_EQ(read<Everything>("{\"data\":\"\"}"), "error missing field `at` at line 1 column 11");
}

TEST(RecordRead, FromValueHasNoPosition) {
  EXPECT_EQ(read_value<ThinkingRunDuration>(R"({"first_block_index":1})"), "error missing field `duration_ms`");
  EXPECT_EQ(read_value<Event>(R"({"type":"nope"})"), R"(ok {"type":"unknown"})");
  EXPECT_EQ(read_value<Monitor>(R"({"kind":"nope"})"),
            "error unknown variant `nope`, expected `standard` or `classifier`");
  // Values store non-negative integers as int64; they still read as unsigned.
  EXPECT_EQ(read_value<ThinkingRunDuration>(R"({"first_block_index":1,"duration_ms":2})"),
            R"(ok {"first_block_index":1,"duration_ms":2})");
  auto r = try_from_value<ThinkingRunDuration>(boost::json::parse(R"({})"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().pos.has_value());
}

TEST(RecordRead, ThrowingFormCarriesTheError) {
  try {
    (void)from_json<ThinkingRunDuration>("{}");
    FAIL();
  } catch (const ReadFailure& f) {
    EXPECT_STREQ(f.what(), "missing field `first_block_index` at line 1 column 2");
    EXPECT_EQ(f.error().message, "missing field `first_block_index`");
  }
}

TEST(RecordRead, ExpectedListForms) {
  std::vector<std::string_view> names{"a", "b", "c"};
  EXPECT_EQ(one_of(std::span(names).first(1)), "`a`");
  EXPECT_EQ(one_of(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(one_of(names), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace ow::rl::sample

#undef ROW
