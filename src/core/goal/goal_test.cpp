#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/goal/goal.hpp"
#include "core/goal/string_enum_schema.hpp"

namespace ow::core {
namespace {

TEST(GoalEnums, OpenValuesRoundTrip) {
  auto upper = rl::from_json<GoalLifecycle>(R"("Active")");
  EXPECT_FALSE(upper.is_known());
  EXPECT_NE(upper, GoalLifecycle(GoalLifecycleKnown::active));
  EXPECT_EQ(rl::to_json(upper), R"("Active")");
  auto empty = rl::from_json<GoalLifecycle>(R"("")");
  EXPECT_EQ(empty, GoalLifecycle::unknown(""));
  EXPECT_EQ(rl::to_json(empty), R"("")");
  EXPECT_FALSE(rl::try_from_json<GoalLifecycle>("3"));
  EXPECT_FALSE(rl::try_from_json<GoalLifecycle>("null"));
  EXPECT_EQ(rl::from_json<GoalLifecycle>(rl::to_json(GoalLifecycle::unknown("paused"))),
            GoalLifecycle(GoalLifecycleKnown::paused));
  EXPECT_NE(rl::from_json<GoalTransition>(R"("resumed")"), rl::from_json<GoalTransition>(R"("agent_resumed")"));
  EXPECT_EQ(as_str(TerminalReasonKind(TerminalReasonKindKnown::completed)), "completed");
  EXPECT_EQ(from_wire(GoalSourceWire{"model"}), GoalSource(GoalSourceKnown::model));
  EXPECT_EQ(to_wire(GoalTransition::unknown("x")).text, "x");
}

TEST(StringEnumSchema, Builders) {
  std::string_view values[] = {"user", "model", "resumed"};
  EXPECT_EQ(described_string_enum_schema("How a goal came to be the active goal.", values).at("description"),
            "How a goal came to be the active goal. Known values (open set; other strings are forward-compatible): "
            "user, model, resumed.");
  EXPECT_EQ(boost::json::serialize(described_string_enum_schema("No stop", {})),
            R"({"type":"string","description":"No stop"})");
  EXPECT_EQ(boost::json::serialize(described_string_enum_json_schema("d", values)),
            R"({"type":"string","description":"d","examples":["user","model","resumed"]})");
  EXPECT_FALSE(described_string_enum_json_schema("d", {}).as_object().contains("examples"));
  // The registered components use the same forms.
  const rl::TypeOps* roots[] = {&rl::ops_of<GoalSource>()};
  EXPECT_EQ(rl::openapi_components(roots).at("schemas").at("GoalSource"),
            described_string_enum_schema("How a goal came to be the active goal.", values));
}

TEST(TerminalReason, Json) {
  auto r = rl::from_json<TerminalReason>(R"({"kind":"completed","detail":null})");
  EXPECT_FALSE(r.detail);
  EXPECT_EQ(rl::to_json(r), R"({"kind":"completed"})");
  auto odd = rl::from_json<TerminalReason>(R"({"kind":"gave_up"})");
  EXPECT_EQ(rl::to_json(odd), R"({"kind":"gave_up"})");
  EXPECT_EQ(rl::try_from_json<TerminalReason>(R"({"detail":"x"})").error().message, "missing field `kind`");
}

const std::string kGoal =
    R"({"id":"g1","lifecycle":"active","summary":"ship","file":{"path":"/p/g.md","display_path":"g.md"},)"
    R"("created_at":"2024-01-02T03:04:05+02:00","updated_at":"2024-01-02T01:04:05.5Z",)"
    R"("activated_at":"2024-01-02T01:04:05.000001Z","completed_at":null,"source":"user","continuation_count":2,"new":1})";

TEST(CurrentGoal, ReadsDefaultsAndWritesInOrder) {
  auto g = rl::from_json<CurrentGoal>(kGoal);
  EXPECT_EQ(g.agent_resume_count, 0u);
  EXPECT_FALSE(g.completed_at);
  EXPECT_EQ(rl::to_json(g),
            R"({"id":"g1","lifecycle":"active","summary":"ship","file":{"path":"/p/g.md","display_path":"g.md"},)"
            R"("created_at":"2024-01-02T01:04:05Z","updated_at":"2024-01-02T01:04:05.500Z",)"
            R"("activated_at":"2024-01-02T01:04:05.000001Z","source":"user","continuation_count":2,"agent_resume_count":0})");
}

TEST(CurrentGoal, Failures) {
  auto without_file = boost::json::parse(kGoal);
  without_file.as_object().erase("file");
  EXPECT_EQ(rl::try_from_value<CurrentGoal>(without_file).error().message, "missing field `file`");
  auto without_count = boost::json::parse(kGoal);
  without_count.as_object().erase("continuation_count");
  EXPECT_EQ(rl::try_from_value<CurrentGoal>(without_count).error().message, "missing field `continuation_count`");
  auto null_resume = boost::json::parse(kGoal);
  null_resume.as_object()["agent_resume_count"] = nullptr;
  EXPECT_FALSE(rl::try_from_value<CurrentGoal>(null_resume));
  auto bad_time = boost::json::parse(kGoal);
  bad_time.as_object()["created_at"] = 5;
  EXPECT_EQ(rl::try_from_value<CurrentGoal>(bad_time).error().message,
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

TEST(GoalProposal, Json) {
  auto p = rl::from_json<GoalProposalContext>(
      R"({"proposed_summary":"","proposed_file_path":null,"title":"Accept this goal?","action_labels":{"accept":"Accept goal","reject":"Reject goal"}})");
  EXPECT_FALSE(p.proposed_file_path);
  EXPECT_EQ(rl::to_json(p),
            R"({"proposed_summary":"","title":"Accept this goal?","action_labels":{"accept":"Accept goal","reject":"Reject goal"}})");
  EXPECT_EQ(rl::try_from_json<GoalProposalContext>(
                R"({"proposed_summary":"s","title":"t","action_labels":{"accept":"a"}})")
                .error().message,
            "missing field `reject`");
  auto f = rl::from_json<GoalFileReference>(R"({"path":"a","display_path":"b","extra":[]})");
  EXPECT_EQ(rl::to_json(f), R"({"path":"a","display_path":"b"})");
}

TEST(CurrentGoal, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<CurrentGoal>()};
  auto doc = rl::openapi_components(roots);
  const auto& s = doc.at("schemas").as_object();
  for (auto name : {"CurrentGoal", "GoalId", "GoalLifecycle", "GoalFileReference", "TerminalReason", "GoalSource",
                    "TerminalReasonKind"})
    EXPECT_TRUE(s.contains(name)) << name;
  EXPECT_EQ(s.at("CurrentGoal").at("required"),
            boost::json::parse(R"(["id","lifecycle","summary","file","created_at","updated_at","activated_at","source","continuation_count"])"));
}

}  // namespace
}  // namespace ow::core
