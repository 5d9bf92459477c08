#include "core/state/history_snapshot.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/timestamp.hpp"

namespace ow::core::history_snapshot_test {
namespace {

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kT = "2026-03-04T05:06:07Z";
constexpr const char* kEpoch = "1970-01-01T00:00:00Z";
constexpr const char* kSession = "0k3a9z-amber";

std::string sub(std::string text) {
  const std::pair<std::string, std::string> vars[] = {
      {"$META", R"("projected_index":3,"raw_history_index":5,"item_id":"raw:5")"},
      {"$P", kP},
      {"$T", kT},
      {"$E", kEpoch},
      {"$NP", rl::to_json(NativeCompactionHistoryProjectionV1{})},
  };
  for (const auto& [name, value] : vars)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

struct ItemRow {
  std::string in;
  std::string out;   // "=" for unchanged
  bool known;
};

TEST(SessionHistoryItem, KnownAndUnrecognisedItems) {
  // The native boundary's projection members follow the meta members.
  std::string native = rl::to_json(NativeCompactionHistoryProjectionV1{});
  native = R"({"type":"native_compaction_boundary_v1",$META,)" + native.substr(1);
  const std::vector<ItemRow> rows = {
      {R"({"type":"user",$META,"prompt_id":"$P","content":"hi","emitted_at":"$T"})", "=", true},
      {R"({"content":"hi","prompt_id":"$P","kind":"human",$META,"type":"user","extra":1})",
       R"({"type":"user",$META,"prompt_id":"$P","content":"hi","emitted_at":"$E"})", true},
      {R"({"type":"user",$META,"prompt_id":"$P","content":"hi","kind":"reiterated","emitted_at":"$T"})", "=", true},
      {R"({"type":"assistant","projected_index":0,"item_id":"x","prompt_id":"$P","blocks":[]})",
       R"({"type":"assistant","projected_index":0,"raw_history_index":null,"item_id":"x","prompt_id":"$P","blocks":[],)"
       R"("emitted_at":"$E"})",
       true},
      {R"({"type":"tool_result",$META,"prompt_id":"$P","call_id":"c"})",
       R"({"type":"tool_result",$META,"prompt_id":"$P","call_id":"c","content":null,"is_error":null,"emitted_at":"$E"})",
       true},
      {R"({"type":"facet_switch",$META,"from_facet":"a","to_facet":"b","prompt_id":"$P"})",
       R"({"type":"facet_switch",$META,"from_facet":"a","to_facet":"b","prompt_id":"$P","emitted_at":"$E"})", true},
      {R"({"type":"turn_outcome_v1",$META,"prompt_id":"$P","outcome":"completed","ended_at":"$T","superseded_by":null})",
       R"({"type":"turn_outcome_v1",$META,"prompt_id":"$P","outcome":"completed","ended_at":"$T"})", true},
      {R"({"type":"local_command",$META,"command":"ls","stdout":"","stderr":"","shared_with_agent":true,)"
       R"("prompt_id":"$P","emitted_at":"$T"})",
       R"({"type":"local_command",$META,"command":"ls","stdout":"","stderr":"","exit_code":null,"shared_with_agent":true,)"
       R"("prompt_id":"$P","emitted_at":"$T"})",
       true},
      {R"({"type":"classifier_decision",$META,"prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"deny",)"
       R"("user_authorization_level":"low","reason":"r","risk_level":"extreme","emitted_at":"$T"})",
       R"({"type":"classifier_decision",$META,"prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"deny",)"
       R"("user_permissiveness_level":"low","explanation":"r","emitted_at":"$T"})",
       true},
      {R"({"type":"context_cleared",$META,"facet":"code","plan_path":null,"emitted_at":"$T"})",
       R"({"type":"context_cleared",$META,"facet":"code","emitted_at":"$T"})", true},
      {native, "=", true},
      // unrecognised: kept exactly as read
      {R"({"type":"state_update",$META,"delta":{"type":"popd"}})", "=", false},
      {R"({"type":"classifier_decision",$META,"prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"deny",)"
       R"("explanation":"a","reason":"b","emitted_at":"$T"})",
       "=", false},
      {R"({"type":"classifier_decision",$META,"prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"deny",)"
       R"("risk_level":3,"emitted_at":"$T"})",
       "=", false},
      {R"({"type":"notification",$META})", "=", false},
      {R"({"type":"Assistant",$META,"prompt_id":"$P","blocks":[]})", "=", false},
      {R"({$META,"prompt_id":"$P","blocks":[]})", "=", false},
      {R"({"type":"user","raw_history_index":1,"item_id":"x","prompt_id":"$P","content":"hi"})", "=", false},
      {R"({"type":"user","projected_index":1,"prompt_id":"$P","content":"hi"})", "=", false},
      {R"({"type":"turn_outcome_v1",$META,"prompt_id":"$P","outcome":"completed","emitted_at":"$T"})", "=", false},
      {R"([1,"two",{"z":null,"a":1.5}])", "=", false},
  };
  for (const ItemRow& r : rows) {
    const std::string in = sub(r.in);
    auto item = rl::try_from_json<SessionHistoryItem>(in);
    ASSERT_TRUE(item) << in << ": " << item.error().message;
    EXPECT_EQ(item->item.is_known(), r.known) << in;
    EXPECT_EQ(rl::to_json(*item), r.out == "=" ? in : sub(r.out)) << in;
  }
}

TEST(SessionHistorySnapshot, ReadForms) {
  const std::string head = R"({"session_id":"0k3a9z-amber","history_revision":4,"total_projected_items":1,"offset":0,)";
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {head + R"("items":[]})", head + R"("limit":null,"items":[]})"},
      {head + R"("limit":3,"items":[{"type":"mystery"}],"later":true})", head + R"("limit":3,"items":[{"type":"mystery"}]})"},
      {head + R"("limit":null})", "error: missing field `items`"},
      {R"({"session_id":"0k3a9z-amber","history_revision":4,"total_projected_items":1,"offset":-1,"items":[]})",
       "error: invalid value: integer `-1`, expected usize"},
      {head + R"("items":[],"items":[]})", "error: duplicate field `items`"},
  };
  for (const Row& r : rows) {
    auto s = rl::try_from_json<SessionHistorySnapshot>(r.in);
    EXPECT_EQ(s ? rl::to_json(*s) : "error: " + s.error().message, r.out) << r.in;
  }
}

std::vector<Message> log_of(const std::vector<std::string>& entries) {
  std::vector<Message> log;
  for (const auto& e : entries) log.push_back(rl::from_json<Message>(sub(e)));
  return log;
}

std::string outline(const KnownSessionHistoryItem& item) {
  auto v = rl::to_value(item).as_object();
  const auto& raw = v.at("raw_history_index");
  return std::string(v.at("type").as_string()) + " " + std::to_string(v.at("projected_index").to_number<std::uint64_t>()) + " " +
         (raw.is_null() ? "-" : std::to_string(raw.to_number<std::uint64_t>())) + " " + std::string(v.at("item_id").as_string());
}

const std::vector<std::string> kLog = {
    R"({"type":"user","content":"hi","prompt_id":"$P","emitted_at":"$T"})",
    R"({"type":"assistant","blocks":[{"type":"text","text":"a"}],"prompt_id":"$P","harness_generated":true,"emitted_at":"$T"})",
    R"({"type":"tool_result","prompt_id":"$P","emitted_at":"$T","results":[{"tool_use_id":"t1","content":{"text":"x"}},)"
    R"({"tool_use_id":"t2","content":{"text":"y"},"is_error":true,"write_target":"/w"}]})",
    R"({"type":"notification","notifications":[],"emitted_at":"$T"})",
    R"({"type":"state_update","delta":{"type":"popd"},"emitted_at":"$T"})",
    R"({"type":"subagent_spawn","handle":"h","subagent_type":"explore","model":"m","emitted_at":"$T"})",
    R"({"type":"tool_exposure_reminder","text":"t","emitted_at":"$T"})",
    R"({"type":"classifier_decision_v1","prompt_id":"$P","call_id":"c","tool_name":"t","outcome":"unsure",)"
    R"("risk_level":"high","user_permissiveness_level":"unknown","explanation":"e","emitted_at":"$T"})",
    R"({"type":"image_reference","path":"a.png","media_type":"image/png","data":"YWJj","file_size_bytes":3,)"
    R"("prompt_id":"$P","emitted_at":"$T"})",
};

// The session's start; the synthetic head item carries it.
const rl::Timestamp kStart = base::parse_rfc3339("2026-03-01T10:00:00.5Z").value();

TEST(ProjectHistoryItems, IdsIndicesAndShownKinds) {
  const SessionId session = SessionId::parse(kSession).value();
  auto items = project_history_items(log_of(kLog), session, kStart);
  std::vector<std::string> got;
  for (const auto& i : items) got.push_back(outline(i));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "session_lifecycle 0 - synthetic:created:0", "user 1 0 raw:0", "assistant 2 1 raw:1",
                     "tool_result 3 2 raw:2:tool_result:0", "tool_result 4 2 raw:2:tool_result:1",
                     "state_update 5 4 raw:4", "subagent_spawn_v0 6 5 raw:5", "classifier_decision 7 7 raw:7",
                     "image_reference 8 8 raw:8"}));
  EXPECT_EQ(rl::to_json(items[0]),
            R"({"type":"session_lifecycle","projected_index":0,"raw_history_index":null,"item_id":"synthetic:created:0",)"
            R"("kind":"created","session_id":"0k3a9z-amber","text":"created session 0k3a9z-amber","emitted_at":"2026-03-01T10:00:00.500Z"})");
  EXPECT_EQ(rl::to_json(items[4]),
            sub(R"({"type":"tool_result","projected_index":4,"raw_history_index":2,"item_id":"raw:2:tool_result:1",)"
                R"("prompt_id":"$P","call_id":"t2","content":{"text":"y"},"is_error":true,"write_target":"/w","emitted_at":"$T"})"));
  EXPECT_EQ(rl::to_json(items[2]),
            sub(R"({"type":"assistant","projected_index":2,"raw_history_index":1,"item_id":"raw:1","prompt_id":"$P",)"
                R"("blocks":[{"type":"text","text":"a"}],"emitted_at":"$T"})"));
  EXPECT_EQ(rl::to_json(items[8]),
            sub(R"({"type":"image_reference","projected_index":8,"raw_history_index":8,"item_id":"raw:8","path":"a.png",)"
                R"("media_type":"image/png","file_size_bytes":3,"prompt_id":"$P","emitted_at":"$T"})"));

  auto head = project_history_items(log_of({R"({"type":"session_lifecycle","kind":"created","session_id":"1k3a9z-birch",)"
                                             R"("emitted_at":"$T"})"}),
                                    session, kStart);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(rl::to_json(head[0]),
            sub(R"({"type":"session_lifecycle","projected_index":0,"raw_history_index":0,"item_id":"raw:0","kind":"created",)"
                R"("session_id":"1k3a9z-birch","text":"created session 1k3a9z-birch","emitted_at":"$T"})"));
  EXPECT_EQ(project_history_items({}, session, kStart).size(), 1u);

  Message cleared{Message::ContextCleared{"code", std::filesystem::path("/p/pl\xff" "an.md"), {}}};
  auto lossy = project_history_items(std::span<const Message>(&cleared, 1), session, kStart);
  EXPECT_EQ(std::get<KnownSessionHistoryItem::ContextCleared>(lossy[1].value).plan_path, "/p/pl\xEF\xBF\xBD" "an.md");
}

TEST(BuildHistorySnapshot, Paging) {
  const SessionId session = SessionId::parse(kSession).value();
  std::vector<std::string> entries(kLog.begin(), kLog.end());
  entries.push_back(R"({"type":"user","content":"more","prompt_id":"$P","emitted_at":"$T"})");
  const auto log = log_of(entries);   // 10 projected items
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::optional<std::uint64_t> offset, limit;
    std::vector<std::uint64_t> indices;   // projected indices of the page; {kMax} for a refusal
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10, std::nullopt, {}},
      {11, std::nullopt, {kMax}},
      {8, 5, {8, 9}},
      {0, 0, {}},
      {3, kMax, {3, 4, 5, 6, 7, 8, 9}},
      {kMax, 1, {kMax}},
  };
  for (const Row& r : rows) {
    auto s = build_history_snapshot(session, 42, kStart, log, r.offset, r.limit);
    if (r.indices == std::vector<std::uint64_t>{kMax}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().code(), "invalid_history_window");
      EXPECT_EQ(s.error().display(), "offset must not exceed projected history length");
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_projected_items, 10u);
    EXPECT_EQ(s->history_revision, 42u);
    EXPECT_EQ(s->offset, r.offset.value_or(0));
    EXPECT_EQ(s->limit, r.limit);
    std::vector<std::uint64_t> got;
    for (const auto& i : s->items) got.push_back(i.item.known()->meta().projected_index);
    EXPECT_EQ(got, r.indices);
  }
  auto whole = build_history_snapshot(session, 1, kStart, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(rl::to_json(*whole),
            R"({"session_id":"0k3a9z-amber","history_revision":1,"total_projected_items":1,"offset":0,"limit":null,)"
            R"("items":[{"type":"session_lifecycle","projected_index":0,"raw_history_index":null,)"
            R"("item_id":"synthetic:created:0","kind":"created","session_id":"0k3a9z-amber",)"
            R"("text":"created session 0k3a9z-amber","emitted_at":"2026-03-01T10:00:00.500Z"}]})");
}

TEST(SessionHistorySchemas, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<SessionHistorySnapshot>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"SessionHistorySnapshot", "SessionHistoryItem", "KnownSessionHistoryItem", "HistoryItemMeta",
                           "TurnOutcome", "SystemReminderReason", "NativeCompactionHistoryProjectionV1", "StateDelta",
                           "ContentBlock", "SessionId"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(rl::schema_text(schemas.at("SessionHistorySnapshot").at("required"), false),
            R"(["session_id","history_revision","total_projected_items","offset","items"])");
  EXPECT_EQ(rl::schema_text(schemas.at("SessionHistoryItem"), false),
            R"({"oneOf":[{"$ref":"#/components/schemas/KnownSessionHistoryItem"},{}]})");
  EXPECT_EQ(rl::schema_text(schemas.at("HistoryItemMeta"), false),
            R"({"type":"object","required":["projected_index","item_id"],"properties":{"item_id":{"type":"string"},)"
            R"("projected_index":{"type":"integer","minimum":0},)"
            R"("raw_history_index":{"type":["integer","null"],"minimum":0}}})");
  const auto& alts = schemas.at("KnownSessionHistoryItem").at("oneOf").as_array();
  ASSERT_EQ(alts.size(), 26u);
  EXPECT_EQ(rl::schema_text(alts[15], false),
            R"({"allOf":[{"$ref":"#/components/schemas/HistoryItemMeta"},{"type":"object","required":["handle",)"
            R"("subagent_type","model","emitted_at"],"properties":{"emitted_at":{"type":"string","format":"date-time"},)"
            R"("handle":{"type":"string"},"model":{"type":"string"},"subagent_type":{"type":"string"}}},)"
            R"({"type":"object","required":["type"],"properties":{"type":{"type":"string","enum":["subagent_spawn_v0"]}}}]})");
  EXPECT_EQ(rl::schema_text(alts[20], false),
            R"({"allOf":[{"$ref":"#/components/schemas/HistoryItemMeta"},)"
            R"({"$ref":"#/components/schemas/NativeCompactionHistoryProjectionV1"},)"
            R"({"type":"object","required":["type"],"properties":{"type":{"type":"string",)"
            R"("enum":["native_compaction_boundary_v1"]}}}]})");
}

// The window is planned over the whole log and only its entries are projected: every window
// must equal the same slice of the whole projection, including windows that cut a tool_result
// entry's items in two and windows that start or end on hidden entries.
TEST(BuildHistorySnapshot, WindowEqualsSliceOfWholeProjection) {
  const SessionId session = SessionId::parse(kSession).value();
  for (const bool with_head : {false, true}) {
    std::vector<std::string> entries;
    if (with_head)
      entries.push_back(R"({"type":"session_lifecycle","kind":"created","session_id":"0k3a9z-amber","emitted_at":"$T"})");
    entries.insert(entries.end(), kLog.begin(), kLog.end());
    const auto log = log_of(entries);
    const auto whole = project_history_items(log, session, kStart);
    for (std::uint64_t offset = 0; offset <= whole.size(); ++offset) {
      for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                                       std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{2},
                                                       std::optional<std::uint64_t>{3}}) {
        auto s = build_history_snapshot(session, 7, kStart, log, offset, limit);
        ASSERT_TRUE(s);
        const std::size_t end = limit ? std::min<std::size_t>(whole.size(), offset + *limit) : whole.size();
        std::vector<std::string> got, want;
        for (const auto& i : s->items) got.push_back(rl::to_json(*i.item.known()));
        for (std::size_t i = offset; i < end; ++i) want.push_back(rl::to_json(whole[i]));
        EXPECT_EQ(got, want) << "head " << with_head << " offset " << offset << " limit " << limit.value_or(99);
        EXPECT_EQ(s->total_projected_items, whole.size());
      }
    }
  }
}

}  // namespace
}  // namespace ow::core::history_snapshot_test
