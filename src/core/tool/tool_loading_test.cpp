#include "core/tool/tool_loading.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

TEST(ToolLoading, WireNames) {
  EXPECT_EQ(rl::to_json(ToolLoading::NativeDeferred), R"("native_deferred")");
  EXPECT_EQ(rl::from_json<ToolLoading>(R"("no_tools")"), ToolLoading::NoTools);
  EXPECT_EQ(rl::from_json<ToolLoading>(rl::to_json(ToolLoading::NativeDeferred)), ToolLoading::NativeDeferred);
  for (const char* bad : {R"("Eager")", R"("native-deferred")"}) {
    auto r = rl::try_from_json<ToolLoading>(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("expected one of `eager`, `native_deferred`, `no_tools`"))
        << r.error().message;
  }
}

TEST(ToolLoading, Schemas) {
  auto json_schema = rl::json_schema_document(rl::ops_of<ToolLoading>());
  EXPECT_EQ(json_schema.at("description"), "Controls when the model can see the available tools.");
  ASSERT_EQ(json_schema.at("oneOf").as_array().size(), 3u);
  EXPECT_EQ(json_schema.at("oneOf").at(2).at("const"), "no_tools");
  const rl::TypeOps* roots[] = {&rl::ops_of<ToolLoading>()};
  auto openapi = rl::openapi_components(roots);
  EXPECT_EQ(boost::json::serialize(openapi.at("schemas").at("ToolLoading").at("enum")),
            R"(["eager","native_deferred","no_tools"])");
}

}  // namespace
}  // namespace ow::core
