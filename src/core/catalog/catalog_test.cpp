#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/catalog/catalog.hpp"

namespace ow::core {
namespace {

SyncEpochId epoch() { return *SyncEpochId::parse("AAAAAAAAAAAAAAAAAAAAAA"); }

TEST(DaemonCatalog, Empty) {
  auto c = DaemonCatalogV1::empty(epoch(), RevisionString::from_counter(0));
  EXPECT_EQ(rl::to_json(c),
            R"({"version":1,"daemon_epoch":"AAAAAAAAAAAAAAAAAAAAAA","catalog_revision":"0","domains":[],"facets":[],)"
            R"("models":[],"subagents":[],"skills":[],"tools":[],"mcp":[],"extensions":[]})");
}

TEST(DaemonCatalog, OmissionsAndForms) {
  DaemonCatalogFacetV1 facet;
  facet.name = "plan";
  facet.colors = {{{255, 0, 16}}, {{1, 2, 3}}};
  EXPECT_EQ(rl::to_json(facet),
            R"({"name":"plan","fallback_models":[],"colors":{"light":[255,0,16],"dark":[1,2,3]},"tools":[],)"
            R"("undeferred_tools":[],"tools_deny":[],"skills_allow":[],"skills_deny":[],"transitions":{}})");
  DaemonCatalogModelV1 model;
  model.name = "m";
  model.label = "M";
  model.provider = "p";
  model.api_type = "openai";
  EXPECT_EQ(rl::to_json(model),
            R"({"name":"m","label":"M","provider":"p","api_type":"openai","reasoning_capability":{"type":"no_reasoning"}})");
  DaemonCatalogToolV1 tool{"t", "d", boost::json::object{}, std::nullopt, "core"};
  EXPECT_EQ(rl::to_json(tool), R"({"name":"t","description":"d","input_schema":{},"source":"core"})");
  model.reasoning_capability = {WireModelReasoningCapability::Effort{"openai", true, {"low", "high"}, std::nullopt}};
  EXPECT_NE(rl::to_json(model).find(R"({"type":"effort","effort_set":"openai","can_disable":true,"levels":["low","high"]})"),
            std::string::npos);
  EXPECT_FALSE(rl::try_from_json<WireModelReasoningCapability>(R"({"can_disable":true})"));
  EXPECT_FALSE(rl::try_from_json<WireModelReasoningCapability>(R"({"type":"magic"})"));
}

TEST(DaemonCatalog, OpenEnumerations) {
  auto cap = rl::from_json<CatalogDomainV1>(R"("Facets")");
  EXPECT_FALSE(cap.is_known());
  EXPECT_EQ(rl::to_json(cap), R"("Facets")");
  EXPECT_EQ(rl::from_json<CatalogDomainV1>(R"("permissions")"), CatalogDomainV1(CatalogDomainKnown::permissions));
  EXPECT_FALSE(rl::try_from_json<CatalogDomainV1>("1"));
  EXPECT_EQ(rl::to_json(rl::from_json<CatalogSkillOriginV1>(R"("plugin")")), R"("plugin")");
  std::vector<std::string> names;
  for (const auto& d : all_catalog_domains()) names.emplace_back(as_str(d));
  EXPECT_EQ(names, (std::vector<std::string>{"extensions", "facets", "models", "mcp", "permissions", "skills", "subagents", "tools"}));
}

TEST(DaemonCatalog, RevisionCounter) {
  EXPECT_EQ(next_catalog_revision(RevisionString::from_counter(41)).as_str(), "42");
  EXPECT_EQ(next_catalog_revision(*RevisionString::parse("abc")).as_str(), "1");
  EXPECT_EQ(next_catalog_revision(RevisionString::from_counter(18446744073709551615ull)).as_str(), "18446744073709551615");
}

TEST(DaemonCatalog, Components) {
  const rl::TypeOps* roots[] = {&rl::ops_of<DaemonCatalogV1>()};
  auto doc = rl::openapi_components(roots);
  const auto& s = doc.at("schemas").as_object();
  for (auto name : {"DaemonCatalogV1", "DaemonCatalogFacetV1", "DaemonCatalogModelV1", "CatalogFacetColorsV1",
                    "WireModelReasoningCapability", "ModelOptionsStateSnapshotV1", "CatalogCapabilityId", "SyncEpochId",
                    "RevisionString", "CatalogDomainV1"})
    EXPECT_TRUE(s.contains(name)) << name;
}

}  // namespace
}  // namespace ow::core
