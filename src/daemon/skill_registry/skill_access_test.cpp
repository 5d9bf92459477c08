#include "daemon/skill_registry/skill_access.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace ow::daemon::skill_registry {
namespace {

TEST(SkillAccess, Decisions) {
  struct Row {
    std::string_view what;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool closed;
    std::vector<std::string> permitted;
    std::vector<std::string> refused;
    // The one warning expected: pattern and outcome ("" for none).
    std::string warned_pattern = {};
    std::string outcome = {};
  };
  const std::vector<Row> rows = {
      {"empty lists", {}, {}, false, {"a", "ostrawind:duder"}, {}},
      {"one exact name", {"review"}, {}, false, {"review"}, {"review-extra", "revie"}},
      {"name and star", {"review*"}, {}, false, {"review", "review-extra"}, {"other"}},
      {"both lists", {"review"}, {"review"}, false, {}, {"review"}},
      {"deny wins over a glob", {"*"}, {"secret"}, false, {"open"}, {"secret"}},
      {"bad allow glob closes", {"review", "bad["}, {}, false, {}, {"review", "other"}, "bad[",
       "failing the skill access set closed"},
      {"bad deny glob dropped", {}, {"bad[", "secret"}, false, {"other"}, {"secret"}, "bad[",
       "dropping the entry (deny intent at worst weaker than written)"},
      {"closed", {"review"}, {}, true, {}, {"review", "other"}},
      {"colon is exact", {"ostrawind:duder"}, {}, false, {"ostrawind:duder"}, {"ostrawind:duderx", "ostrawind"}},
      {"question mark glob", {"a?c"}, {}, false, {"abc"}, {"ac", "abbc"}},
      {"braces glob", {"{a,b}x"}, {}, false, {"ax", "bx"}, {"cx"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    base::log::Capture capture;
    const SkillAccess access = SkillAccess::compile(row.allow, row.deny, row.closed);
    for (const std::string& name : row.permitted) EXPECT_TRUE(access.permits(name)) << name;
    for (const std::string& name : row.refused) EXPECT_FALSE(access.permits(name)) << name;
    const auto warnings = capture.lines_with_message("skill access glob failed to compile");
    if (row.warned_pattern.empty()) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    const auto line = boost::json::parse(warnings[0]);
    EXPECT_EQ(line.at("level").as_string(), "WARN");
    const auto& fields = line.at("fields");
    EXPECT_EQ(fields.at("pattern").as_string(), row.warned_pattern);
    EXPECT_EQ(fields.at("outcome").as_string(), row.outcome);
    EXPECT_EQ(fields.at("field").as_string(), row.allow.empty() ? "skills_deny" : "skills_allow");
    EXPECT_NE(std::string(fields.at("err").as_string()).find("bad["), std::string::npos);
  }
  EXPECT_FALSE(SkillAccess::deny_all().permits("anything"));
  EXPECT_TRUE(SkillAccess::deny_all().closed());
  EXPECT_FALSE(SkillAccess::compile({"ok", "bad["}, {}, false).closed());
  EXPECT_TRUE(SkillAccess::compile({"ok", "bad["}, {}, false).allow_failed());
}

}  // namespace
}  // namespace ow::daemon::skill_registry
