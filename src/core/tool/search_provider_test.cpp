#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/schema.hpp"
#include "core/tool/search_provider.hpp"

namespace ow::core {
namespace {

TEST(SearchProviderKindJson, Texts) {
  struct Row {
    SearchProviderKind kind;
    const char* json;
  };
  for (auto [kind, json] : {Row{SearchProviderKind::Brave, R"("brave")"}, Row{SearchProviderKind::Tavily, R"("tavily")"},
                            Row{SearchProviderKind::Exa, R"("exa")"}, Row{SearchProviderKind::Kagi, R"("kagi")"},
                            Row{SearchProviderKind::Parallel, R"("parallel")"}, Row{SearchProviderKind::You, R"("you")"}}) {
    EXPECT_EQ(rl::to_json(kind), json);
    auto back = rl::try_from_json<SearchProviderKind>(json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, kind);
  }
}

TEST(SearchProviderKindJson, RefusesAnythingButTheSixTexts) {
  struct Row {
    const char* json;
    const char* message;
  };
  for (auto [json, message] : {
           Row{R"("Brave")", "invalid value: string \"Brave\", expected variant identifier"},
           Row{R"(" brave")", "invalid value: string \" brave\", expected variant identifier"},
           Row{R"("")", "invalid value: string \"\", expected variant identifier"},
           Row{R"("you.com")", "invalid value: string \"you.com\", expected variant identifier"},
       }) {
    auto read = rl::try_from_json<SearchProviderKind>(json);
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error().message, message);
  }
  EXPECT_FALSE(rl::try_from_json<SearchProviderKind>("0"));
  EXPECT_FALSE(rl::try_from_json<SearchProviderKind>("null"));
}

TEST(SearchProviderKindJson, Schema) {
  auto doc = rl::json_schema_document(ow_rl_ops(rl::tag_t<SearchProviderKind>{}));
  EXPECT_EQ(doc.at("type"), "string");
  EXPECT_EQ(doc.at("enum"), (boost::json::array{"brave", "tavily", "exa", "kagi", "parallel", "you"}));
}

}  // namespace
}  // namespace ow::core
