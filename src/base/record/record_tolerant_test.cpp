// Tolerant shapes and the configuration reader: lenient optional levels, Tolerant<K>,
// KnownOr<T>, fallback names and the reports of the unknown-key tracking reader.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/sample_records.hpp"
#include "base/record/schema.hpp"

namespace ow::rl::sample {

OW_RL_DECLARE(Tolerant<RiskLevel>);
OW_RL_DEFINE(Tolerant<RiskLevel>,
  tolerant<RiskLevel>("RiskLevelTolerantV1", doc("A risk level, or a level this build does not know.")))

namespace {

struct Levels {
  std::optional<RiskLevel> risk_level;
  std::optional<RiskLevel> user_permissiveness_level;
  friend bool operator==(const Levels&, const Levels&) = default;
};
OW_RL_DECLARE(Levels);
OW_RL_DEFINE(Levels,
  record<Levels>("Levels",
    field<&Levels::risk_level>("risk_level", lenient_level),
    field<&Levels::user_permissiveness_level>("user_permissiveness_level", alias("user_authorization_level"),
                                              lenient_level)))

struct Display {
  Tolerant<RiskLevel> level;
  std::vector<Tolerant<RiskLevel>> history;
  friend bool operator==(const Display&, const Display&) = default;
};
OW_RL_DECLARE(Display);
OW_RL_DEFINE(Display,
  record<Display>("Display", field<&Display::level>("level"), field<&Display::history>("history", skip_if_empty)))

struct Item {
  KnownOr<ThinkingRunDuration> item;
  friend bool operator==(const Item&, const Item&) = default;
};
OW_RL_DECLARE(Item);
OW_RL_DEFINE(Item, record<Item>("Item", field<&Item::item>("item")))

struct Hint {
  std::optional<std::string> autonomous_hint;
  std::string model;
  friend bool operator==(const Hint&, const Hint&) = default;
};
OW_RL_DECLARE(Hint);
OW_RL_DEFINE(Hint,
  record<Hint>("Hint",
    field<&Hint::autonomous_hint>("autonomous_hint", fallback_alias("auto_facet_hint")),
    field<&Hint::model>("model", default_on_read)))

struct ClosedHint {
  std::optional<std::string> autonomous_hint;
  friend bool operator==(const ClosedHint&, const ClosedHint&) = default;
};
OW_RL_DECLARE(ClosedHint);
OW_RL_DEFINE(ClosedHint,
  record<ClosedHint>("ClosedHint", deny_unknown_fields,
    field<&ClosedHint::autonomous_hint>("autonomous_hint", fallback_alias("auto_facet_hint"))))

// A configuration-like tree: optional blocks, lists of records, maps of records, and the
// shapes whose contents are buffered (a tagged union, a flattened record).
struct Retry {
  std::uint32_t max_retries = 0;
  friend bool operator==(const Retry&, const Retry&) = default;
};
OW_RL_DECLARE(Retry);
struct Daemon {
  std::optional<Retry> retry;
  std::vector<Retry> rules;
  friend bool operator==(const Daemon&, const Daemon&) = default;
};
OW_RL_DECLARE(Daemon);
struct TolerantWrapped {
  Retry retry;
  std::string name;
  friend bool operator==(const TolerantWrapped&, const TolerantWrapped&) = default;
};
OW_RL_DECLARE(TolerantWrapped);
struct Config {
  std::optional<Daemon> daemon;
  std::vector<Retry> list;
  ordered_map<std::string, Retry> models;
  std::optional<Event> event;
  std::optional<MonitorRequest> monitor;
  std::optional<ClosedHint> closed;
  std::optional<Hint> hint;
  std::optional<TolerantWrapped> wrapped;
  friend bool operator==(const Config&, const Config&) = default;
};
OW_RL_DECLARE(Config);

OW_RL_DEFINE(Retry, record<Retry>("Retry", field<&Retry::max_retries>("max_retries", default_on_read)))
OW_RL_DEFINE(Daemon,
  record<Daemon>("Daemon", field<&Daemon::retry>("retry"), field<&Daemon::rules>("rules", skip_if_empty)))
OW_RL_DEFINE(Config,
  record<Config>("Config",
    field<&Config::daemon>("daemon"),
    field<&Config::list>("list", skip_if_empty),
    field<&Config::models>("models", skip_if_empty),
    field<&Config::event>("event"),
    field<&Config::monitor>("monitor"),
    field<&Config::closed>("closed"),
    field<&Config::hint>("hint"),
    field<&Config::wrapped>("wrapped")))
OW_RL_DEFINE(TolerantWrapped,
  record<TolerantWrapped>("Wrapped", field<&TolerantWrapped::retry>("retry", flatten), field<&TolerantWrapped::name>("name", default_on_read)))

template <class T>
std::string read_tolerant(std::string_view text) {
  auto r = try_from_json<T>(text);
  if (!r) return "error " + r.error().display();
  return "ok " + to_json(*r);
}

struct TolerantCase {
  std::string input;
  std::string got;
  std::string want;
};

void check_tolerant(const std::vector<TolerantCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "input: " << c.input;
}

#define ROW(T, text, want) TolerantCase{text, read_tolerant<T>(text), want}

TEST(RecordTolerant, LenientLevels) {
  constexpr const char* kGot = "error expected a string or null for classifier level, got ";
  check_tolerant({
      ROW(Levels, "{}", "ok {}"),
      ROW(Levels, R"({"risk_level":null,"user_permissiveness_level":null})", "ok {}"),
      ROW(Levels, R"({"risk_level":"high","user_authorization_level":"low"})",
          R"(ok {"risk_level":"high","user_permissiveness_level":"low"})"),
      // A level this build does not know reads as absent and is not written back.
      ROW(Levels, R"({"risk_level":"extreme","user_permissiveness_level":"low"})",
          R"(ok {"user_permissiveness_level":"low"})"),
      ROW(Levels, R"({"risk_level":"HIGH"})", "ok {}"),
      ROW(Levels, R"({"risk_level":""})", "ok {}"),
      ROW(Levels, R"({"risk_level":3})", std::string(kGot) + "3 at line 1 column 15"),
      ROW(Levels, R"({"risk_level":2.50})", std::string(kGot) + "2.5 at line 1 column 18"),
      ROW(Levels, R"({"risk_level":true})", std::string(kGot) + "true at line 1 column 18"),
      ROW(Levels, R"({"risk_level":["a", 1]})", std::string(kGot) + R"(["a",1] at line 1 column 22)"),
      ROW(Levels, R"({"risk_level":{"b":1,"a":2,"b":3}})", std::string(kGot) + R"({"b":3,"a":2} at line 1 column 33)"),
      // The level keeps the record's own rules: a repeated name is still a duplicate.
      ROW(Levels, R"({"risk_level":"x","risk_level":"high"})",
          "error duplicate field `risk_level` at line 1 column 30"),
      ROW(Levels, R"({"user_permissiveness_level":"x","user_authorization_level":"high"})",
          "error duplicate field `user_permissiveness_level` at line 1 column 59"),
  });
  EXPECT_EQ(from_json<Levels>(R"({"risk_level":"medium"})").risk_level, RiskLevel::medium);
}

TEST(RecordTolerant, TolerantEnumeration) {
  check_tolerant({
      ROW(Display, R"({"level":"high"})", R"(ok {"level":"high"})"),
      ROW(Display, R"({"level":"HIGH","history":["low","",{"medium":null}]})",
          R"(ok {"level":"HIGH","history":["low","","medium"]})"),
      ROW(Display, R"({"level":5})",
          "error data did not match any variant of untagged enum RiskLevelTolerantV1 at line 1 column 10"),
      ROW(Display, R"({"level":null})",
          "error data did not match any variant of untagged enum RiskLevelTolerantV1 at line 1 column 13"),
      ROW(Display, R"({"level":{"extreme":null}})",
          "error data did not match any variant of untagged enum RiskLevelTolerantV1 at line 1 column 25"),
  });
  auto d = from_json<Display>(R"({"level":"HIGH","history":["low"]})");
  EXPECT_FALSE(d.level.is_known());
  EXPECT_EQ(d.level.unknown_text(), "HIGH");
  EXPECT_EQ(d.history.at(0), RiskLevel::low);
  EXPECT_EQ(to_json(Tolerant<RiskLevel>(RiskLevel::medium)), R"("medium")");

  const TypeOps& t = ops_of<Tolerant<RiskLevel>>();
  SchemaGen openapi(Dialect::openapi);
  EXPECT_EQ(schema_text(t.schema(openapi), false),
            R"({"oneOf":[{"$ref":"#/components/schemas/RiskLevel"},{"type":"string"}],)"
            R"("description":"A risk level, or a level this build does not know."})");
  SchemaGen js(Dialect::json_schema);
  EXPECT_EQ(schema_text(t.schema(js), false),
            R"({"anyOf":[{"$ref":"#/$defs/RiskLevel"},{"type":"string"}],)"
            R"("description":"A risk level, or a level this build does not know."})");
}

TEST(RecordTolerant, KnownOrRaw) {
  check_tolerant({
      ROW(Item, R"({"item":{"duration_ms":2,"first_block_index":1}})",
          R"(ok {"item":{"first_block_index":1,"duration_ms":2}})"),
      ROW(Item, R"({"item":[1,2]})", R"(ok {"item":{"first_block_index":1,"duration_ms":2}})"),
      // Read through a generic value first: a repeated member keeps its last value.
      ROW(Item, R"({"item":{"first_block_index":1,"first_block_index":7,"duration_ms":2}})",
          R"(ok {"item":{"first_block_index":7,"duration_ms":2}})"),
      // Anything the typed read refuses is kept as it was, member order and numbers included.
      ROW(Item, R"({"item":{"duration_ms":2,"z":[1.0,-0,1e20],"a":"\u0001"}})",
          R"(ok {"item":{"duration_ms":2,"z":[1.0,-0.0,1e20],"a":"\u0001"}})"),
      ROW(Item, R"({"item":{"first_block_index":-1,"duration_ms":2}})",
          R"(ok {"item":{"first_block_index":-1,"duration_ms":2}})"),
      ROW(Item, R"({"item":null})", R"(ok {"item":null})"),
      ROW(Item, R"({"item":"text"})", R"(ok {"item":"text"})"),
      ROW(Item, "{}", "error missing field `item` at line 1 column 2"),
  });
  auto known = from_json<Item>(R"({"item":{"first_block_index":1,"duration_ms":2}})");
  ASSERT_TRUE(known.item.is_known());
  EXPECT_EQ(known.item.known()->duration_ms, 2u);
  EXPECT_EQ(known.item.raw(), nullptr);
  auto raw = from_json<Item>(R"({"item":{"duration_ms":2}})");
  ASSERT_FALSE(raw.item.is_known());
  EXPECT_EQ(*raw.item.raw(), boost::json::parse(R"({"duration_ms":2})"));
  EXPECT_EQ(raw, from_json<Item>(R"({"item":{"duration_ms":2}})"));
  EXPECT_NE(raw, known);
  EXPECT_EQ(to_value(raw), boost::json::parse(R"({"item":{"duration_ms":2}})"));
  EXPECT_EQ(KnownOr<ThinkingRunDuration>::from_raw(boost::json::value(5)), from_json<Item>(R"({"item":5})").item);
}

TEST(RecordTolerant, FallbackAlias) {
  check_tolerant({
      ROW(Hint, R"({"auto_facet_hint":"a"})", R"(ok {"autonomous_hint":"a","model":""})"),
      ROW(Hint, R"({"auto_facet_hint":"a","autonomous_hint":"b"})", R"(ok {"autonomous_hint":"b","model":""})"),
      ROW(Hint, R"({"autonomous_hint":"b","auto_facet_hint":5})", R"(ok {"autonomous_hint":"b","model":""})"),
      ROW(Hint, R"({"autonomous_hint":null,"auto_facet_hint":"a"})", R"(ok {"model":""})"),
      ROW(Hint, R"({"auto_facet_hint":"a","auto_facet_hint":"c"})", R"(ok {"autonomous_hint":"c","model":""})"),
      ROW(Hint, R"({"auto_facet_hint":5})", "error invalid type: integer `5`, expected a string at line 1 column 20"),
      ROW(Hint, R"({"autonomous_hint":"a","autonomous_hint":"b"})",
          "error duplicate field `autonomous_hint` at line 1 column 40"),
      ROW(ClosedHint, R"({"auto_facet_hint":"a"})", R"(ok {"autonomous_hint":"a"})"),
      ROW(ClosedHint, R"({"hint":"a"})",
          "error unknown field `hint`, expected `autonomous_hint` or `auto_facet_hint` at line 1 column 7"),
  });
}

// Paths reported by the tracking reader, joined with " ", or the read error.
std::string unknown_keys(std::string_view text) {
  std::string paths;
  auto r = try_from_json_tracked<Config>(text, [&](const std::string& p) {
    if (!paths.empty()) paths += ' ';
    paths += p;
  });
  if (!r) return "error " + r.error().display();
  return paths;
}

TEST(RecordTolerant, UnknownKeyTracking) {
  struct Row {
    const char* input;
    const char* want;
  };
  const Row rows[] = {
      {R"({})", ""},
      {R"({"x":1})", "$.x"},
      {R"({"x":{"deep":[1]},"x":2})", "$.x $.x"},
      {R"({"daemon":{"x":1}})", "$.daemon.?.x"},
      {R"({"daemon":null,"y":1})", "$.y"},
      {R"({"daemon":{"retry":{"x":1,"max_retries":2},"rules":[{},{"z":1}]}})",
       "$.daemon.?.retry.?.x $.daemon.?.rules.1.z"},
      {R"({"list":[{},{},{"x":1}]})", "$.list.2.x"},
      {R"({"models":{"fast":{"colour":"red"}}})", "$.models.fast.colour"},
      {R"({"models":{"a.b":{"c":1}}})", "$.models.a.b.c"},
      // Buffered content: a tagged union's variant and a flattened record are not reported.
      {R"({"event":{"type":"plugin_registered","name":"p","port":1,"x":1}})", ""},
      {R"({"wrapped":{"name":"n","max_retries":1,"x":1}})", ""},
      // A closed union flattened into a record sees the record's unknown members and refuses them.
      {R"({"monitor":{"kind":"classifier","classifier_rules":[],"operation_context":"c","x":1}})",
       "error unknown field `x`, expected `classifier_rules` at line 1 column 81"},
      // A fallback name is known.
      {R"({"hint":{"auto_facet_hint":"a","other":1}})", "$.hint.?.other"},
      {R"({"closed":{"x":1}})",
       "error unknown field `x`, expected `autonomous_hint` or `auto_facet_hint` at line 1 column 14"},
      {R"({"a":1,"daemon":{"retry":{"max_retries":"x"}}})",
       "error invalid type: string \"x\", expected u32 at line 1 column 43"},
  };
  for (const auto& r : rows) EXPECT_EQ(unknown_keys(r.input), r.want) << r.input;

  // The untracked reader accepts the same documents silently.
  EXPECT_TRUE(try_from_json<Config>(R"({"x":1,"daemon":{"x":1}})").has_value());
  // Reading from an already parsed tree tracks the same way.
  auto tree = parse_json_text(R"({"list":[{"q":1}]})");
  ASSERT_TRUE(tree);
  std::vector<std::string> seen;
  auto c = try_from_node_tracked<Config>(tree->root(), [&](const std::string& p) { seen.push_back(p); });
  ASSERT_TRUE(c);
  EXPECT_EQ(seen, std::vector<std::string>{"$.list.0.q"});
}

}  // namespace
}  // namespace ow::rl::sample

#undef ROW
