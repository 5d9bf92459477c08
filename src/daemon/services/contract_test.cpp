// One contract per service interface. Each runs against every implementation listed in its
// table: the in-memory forms now; the owning subsystems add their production forms here.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/services/configured_models.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/services/permission_evaluator.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/project_files.hpp"
#include "daemon/services/prompt_route.hpp"
#include "daemon/services/session_state.hpp"
#include "daemon/services/skill_access.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/skill_registry/skill_access.hpp"
#include "daemon/subagent_registry/registry.hpp"

namespace ow::daemon::services {
namespace {

template <class I>
using Factories = std::vector<std::function<std::unique_ptr<I>()>>;

TEST(ServiceContract, SkillRegistry) {
  const std::vector<SkillDefinition> two = {{"zeta", "z", "", {}, false, {}, {}, {}}, {"alpha", "a", "", {}, true, {}, {}, {}}};
  Factories<SkillRegistry> impls = {
      [&] { return std::make_unique<InMemorySkillRegistry>(two, std::vector<std::string>{"acme"}); },
      [&] {
        auto r = std::make_unique<skill_registry::SkillRegistry>();
        for (const SkillDefinition& d : two) r->insert_plugin_skill(d);
        r->set_plugin_catalog({{"acme", "d1"}});
        return r;
      },
  };
  for (auto& make : impls) {
    auto r = make();
    ASSERT_EQ(r->definitions().size(), 2u);
    EXPECT_EQ(r->definitions()[0].name, "alpha");   // sorted by name
    EXPECT_TRUE(r->get("zeta"));
    EXPECT_FALSE(r->get("Zeta"));                   // exact names
    EXPECT_EQ(r->active_plugin_names(), std::vector<std::string>{"acme"});
  }
}

TEST(ServiceContract, SubagentRegistryAndFacets) {
  const std::vector<SubagentDefinition> two = {{"b", "", "@mg:fast"}, {"a", "", std::nullopt}};
  Factories<SubagentRegistry> subagents = {
      [&] { return std::make_unique<InMemorySubagentRegistry>(two); },
      [&] {
        auto r = std::make_unique<subagent_registry::SubagentRegistry>();
        for (const SubagentDefinition& d : two) r->map().insert_or_assign(d.name, d);
        return r;
      }};
  for (auto& make : subagents) {
    auto r = make();
    EXPECT_EQ(r->definitions()[0].name, "a");
    EXPECT_EQ(r->get("b")->model, "@mg:fast");
    EXPECT_FALSE(r->get("c"));
  }
  Factories<FacetRegistry> facets = {
      [] { return std::make_unique<InMemoryFacetRegistry>(std::vector<FacetDefinition>{{"execute"}}); },
      [] { return std::make_unique<facet_registry::FacetRegistry>(facet_registry::FacetRegistry().with_facet({"execute"})); }};
  for (auto& make : facets) {
    EXPECT_TRUE(make()->get("execute"));
    EXPECT_FALSE(make()->get("plan"));
  }
  EXPECT_TRUE(is_valid_tag_name("a-1"));
  EXPECT_FALSE(is_valid_tag_name("A"));
  EXPECT_FALSE(is_valid_tag_name("1a"));
  EXPECT_FALSE(is_valid_tag_name(""));
}

TEST(ServiceContract, SkillAccess) {
  const SkillAccessCompiler exact = [](const auto& allow, const auto& deny, bool closed) {
    return *compile_exact_skill_access(allow, deny, closed);
  };
  std::vector<SkillAccessCompiler> compilers = {exact, skill_registry::compile_skill_access};
  for (const auto& compile : compilers) {
    EXPECT_TRUE(compile({}, {}, false)->permits("any"));
    EXPECT_FALSE(compile({}, {}, true)->permits("any"));
    EXPECT_FALSE(compile({"a"}, {}, false)->permits("b"));
    EXPECT_TRUE(compile({"a"}, {}, false)->permits("a"));
    EXPECT_FALSE(compile({"*"}, {"a"}, false)->permits("a"));
    EXPECT_TRUE(compile({"*"}, {"a"}, false)->permits("b"));
  }
}

TEST(ExactSkillAccess, RefusesAnEmptyPattern) { EXPECT_FALSE(compile_exact_skill_access({""}, {}, false)); }

TEST(ServiceContract, RoutingModelsAndPermissions) {
  Factories<ModelRoutingCatalog> routing = {[] {
    return std::make_unique<InMemoryModelRoutingCatalog>(InMemoryModelRoutingCatalog::Routes{{"fast", {"m1", "m2"}}});
  }};
  for (auto& make : routing) {
    auto r = make();
    EXPECT_EQ(r->group_names(), std::vector<std::string>{"fast"});
    EXPECT_EQ(r->route_for_group("fast"), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_FALSE(r->route_for_group("slow"));
  }
  Factories<ConfiguredModels> models = {[] { return std::make_unique<InMemoryConfiguredModels>(std::vector<std::string>{"m1"}); }};
  for (auto& make : models) {
    auto m = make();
    EXPECT_TRUE(m->resolve_model_reference("m1"));
    EXPECT_TRUE(m->resolve_model_reference("m1(high)"));
    EXPECT_FALSE(m->resolve_model_reference("m2"));
  }
  EXPECT_EQ(parse_group_reference("@mg:fast"), "fast");
  EXPECT_EQ(parse_group_reference("modelgroup:fast"), "fast");
  EXPECT_FALSE(parse_group_reference("fast"));
  Factories<core::PermissionEvaluator> evaluators = {[] { return std::make_unique<InMemoryPermissionEvaluator>(std::set<std::string, std::less<>>{"skill"}); }};
  for (auto& make : evaluators) {
    EXPECT_TRUE(make()->name_is_denied("skill"));
    EXPECT_FALSE(make()->name_is_denied("file_read"));
  }
}

TEST(ServiceContract, ResourceReaders) {
  Factories<VirtualTree> trees = {[] {
    auto t = std::make_unique<InMemoryVirtualTree>();
    t->add("ostrawind://a.md", "A");
    return t;
  }};
  for (auto& make : trees) {
    EXPECT_EQ(make()->read_uri("ostrawind://a.md"), "A");
    EXPECT_FALSE(make()->read_uri("ostrawind://b.md"));
  }
  Factories<PluginResourceCatalog> catalogs = {[] {
    auto c = std::make_unique<InMemoryPluginResourceCatalog>();
    c->add_plugin("acme", "d1");
    c->add_file("acme", "facets/a/main.md", "main");
    c->add_file("acme", "facets/b.md", "b");
    c->add_file("acme", "facets/bin.md", std::string("\xff", 1));
    return c;
  }};
  for (auto& make : catalogs) {
    auto c = make();
    auto main = c->read_text_with_origin(*core::PluginResourceUriV1::parse("plugin+acme://facets/a/main.md"));
    ASSERT_TRUE(main);
    EXPECT_EQ(main->origin, (PluginOrigin{"acme", "d1", "facets/a/main.md"}));
    auto sibling = c->resolve_relative(main->origin, "../b.md");
    ASSERT_TRUE(sibling);
    EXPECT_EQ(c->read_text_at(*sibling), "b");
    EXPECT_EQ(plugin_resource_uri_text(*sibling), "plugin+acme://facets/b.md");
    EXPECT_FALSE(c->resolve_relative(main->origin, "../../../x.md"));
    EXPECT_FALSE(c->read_text_at(PluginOrigin{"acme", "d1", "facets/bin.md"}));
  }
}

// What a waiter's wait ends with: true for the build's completion, false for a closed channel,
// nothing while it would still wait.
std::optional<bool> wait_outcome(rt::watch::Receiver<std::uint64_t>& receiver) {
  auto polled = receiver.on_changed().poll();
  if (!polled) return std::nullopt;
  return polled->has_value();
}

SharedCatalog catalog_of(std::vector<std::string> files) {
  return std::make_shared<const EnumerateResult>(EnumerateResult{std::move(files), 1, false});
}

// The cache's coordination rows. `coordinates` marks the rows only a cache that registers
// builds (the production one) can answer; the in-memory form never makes a caller wait.
TEST(ServiceContract, FileCatalogCache) {
  struct Impl {
    std::string_view name;
    std::function<std::unique_ptr<FileCatalogCache>(std::shared_ptr<rt::Clock>)> make;
    bool coordinates;
  };
  const Impl impls[] = {
      {"production", [](auto clock) { return std::make_unique<ProductionFileCatalogCache>(std::move(clock)); }, true},
      {"in-memory", [](auto) { return std::make_unique<InMemoryFileCatalogCache>(); }, false},
  };
  const FileCatalogKey key{0, false, true};
  const rt::Duration ttl = std::chrono::seconds(30);
  using Build = BuildStart::Build;
  using Wait = BuildStart::Wait;
  using Fresh = BuildStart::Fresh;
  for (const Impl& impl : impls) {
    SCOPED_TRACE(impl.name);
    auto clock = std::make_shared<rt::ManualClock>();
    {
      SCOPED_TRACE("build, then wait for the same key; another key builds");
      auto cache = impl.make(clock);
      EXPECT_FALSE(cache->read(key, ttl));
      auto first = cache->start_build(key, ttl);
      ASSERT_TRUE(std::holds_alternative<Build>(first.v));
      auto second = cache->start_build(key, ttl);
      EXPECT_EQ(std::holds_alternative<Wait>(second.v), impl.coordinates);
      EXPECT_TRUE(std::holds_alternative<Build>(cache->start_build(FileCatalogKey{0, true, true}, ttl).v));
      EXPECT_TRUE(std::holds_alternative<Build>(cache->start_build(FileCatalogKey{0, false, false}, ttl).v));
      EXPECT_EQ(cache->store(catalog_of({"a"}), key, std::get<Build>(first.v).generation, ttl), StoreOutcome::Stored);
      if (auto* wait = std::get_if<Wait>(&second.v)) {
        EXPECT_EQ(wait_outcome(wait->receiver), true);   // the store woke the waiter
      }
      ASSERT_TRUE(cache->read(key, ttl));
      EXPECT_EQ(cache->read(key, ttl)->files, std::vector<std::string>{"a"});
      EXPECT_TRUE(std::holds_alternative<Fresh>(cache->start_build(key, ttl).v));
    }
    {
      SCOPED_TRACE("invalidate between start and store: stale, nothing kept, the waiter closed");
      auto cache = impl.make(clock);
      auto first = cache->start_build(key, ttl);
      auto second = cache->start_build(key, ttl);
      cache->invalidate();
      EXPECT_EQ(cache->generation(), 1u);
      if (auto* wait = std::get_if<Wait>(&second.v)) {
        EXPECT_EQ(wait_outcome(wait->receiver), false);
      }
      EXPECT_EQ(cache->store(catalog_of({"a"}), key, std::get<Build>(first.v).generation, ttl), StoreOutcome::Stale);
      EXPECT_FALSE(cache->read(key, ttl));
      // The old key is cold in the new generation too, and its build registers anew.
      const FileCatalogKey next{1, false, true};
      EXPECT_FALSE(cache->read(next, ttl));
      auto rebuilt = cache->start_build(next, ttl);
      ASSERT_TRUE(std::holds_alternative<Build>(rebuilt.v));
      EXPECT_EQ(std::get<Build>(rebuilt.v).generation, 1u);
    }
    {
      SCOPED_TRACE("a store over a fresh entry keeps the older one");
      auto cache = impl.make(clock);
      EXPECT_EQ(cache->store(catalog_of({"old"}), key, 0, ttl), StoreOutcome::Stored);
      EXPECT_EQ(cache->store(catalog_of({"new"}), key, 0, ttl), StoreOutcome::AlreadyFresh);
      EXPECT_EQ(cache->read(key, ttl)->files, std::vector<std::string>{"old"});
    }
    {
      SCOPED_TRACE("a time-to-live of 0 never reads a catalog");
      auto cache = impl.make(clock);
      EXPECT_EQ(cache->store(catalog_of({"a"}), key, 0, rt::Duration::zero()), StoreOutcome::Stored);
      EXPECT_FALSE(cache->read(key, rt::Duration::zero()));
      EXPECT_TRUE(std::holds_alternative<Build>(cache->start_build(key, rt::Duration::zero()).v));
      EXPECT_EQ(cache->store(catalog_of({"b"}), key, 0, rt::Duration::zero()), StoreOutcome::Stored);
    }
    if (!impl.coordinates) continue;
    {
      SCOPED_TRACE("an entry ages out at its time-to-live");
      auto cache = impl.make(clock);
      EXPECT_EQ(cache->store(catalog_of({"a"}), key, 0, ttl), StoreOutcome::Stored);
      clock->advance(ttl - std::chrono::milliseconds(1));
      EXPECT_TRUE(cache->read(key, ttl));
      clock->advance(std::chrono::milliseconds(1));
      EXPECT_FALSE(cache->read(key, ttl));
      EXPECT_EQ(cache->store(catalog_of({"b"}), key, 0, ttl), StoreOutcome::Stored);
      EXPECT_EQ(cache->read(key, ttl)->files, std::vector<std::string>{"b"});
    }
    {
      SCOPED_TRACE("abandon with an old generation leaves the newer build; with its own it closes the waiters");
      auto cache = impl.make(clock);
      auto old_build = cache->start_build(key, ttl);
      cache->invalidate();
      const FileCatalogKey same{0, false, true};   // a request that formed its key before the invalidation
      auto newer = cache->start_build(same, ttl);
      ASSERT_TRUE(std::holds_alternative<Build>(newer.v));
      EXPECT_EQ(std::get<Build>(newer.v).generation, 1u);
      auto waiter = cache->start_build(same, ttl);
      ASSERT_TRUE(std::holds_alternative<Wait>(waiter.v));
      cache->abandon_build(same, std::get<Build>(old_build.v).generation);
      EXPECT_EQ(wait_outcome(std::get<Wait>(waiter.v).receiver), std::nullopt);
      EXPECT_TRUE(std::holds_alternative<Wait>(cache->start_build(same, ttl).v));
      cache->abandon_build(same, 1);
      EXPECT_EQ(wait_outcome(std::get<Wait>(waiter.v).receiver), false);
      EXPECT_TRUE(std::holds_alternative<Build>(cache->start_build(same, ttl).v));
    }
    {
      SCOPED_TRACE("an unregistered store clears a wedged registration and wakes its waiters");
      auto cache = impl.make(clock);
      (void)cache->start_build(key, ttl);
      auto waiter = cache->start_build(key, ttl);
      ASSERT_TRUE(std::holds_alternative<Wait>(waiter.v));
      EXPECT_EQ(cache->store(catalog_of({"a"}), key, cache->generation(), ttl), StoreOutcome::Stored);
      EXPECT_EQ(wait_outcome(std::get<Wait>(waiter.v).receiver), true);
      clock->advance(ttl);
      EXPECT_TRUE(std::holds_alternative<Build>(cache->start_build(key, ttl).v));
    }
  }
}

TEST(ServiceContract, AgentBlockList) {
  Factories<LazyAgentBlockChecker> blocks = {[] { return std::make_unique<InMemoryAgentBlockChecker>(std::set<std::string, std::less<>>{"secret.txt"}); }};
  for (auto& make : blocks) {
    EXPECT_TRUE(make()->is_blocked("secret.txt"));
    EXPECT_FALSE(make()->is_blocked("open.txt"));
  }
}

TEST(ServiceContract, SymlinkPolicy) {
  project_fs::TestTree tree;
  tree.write("real.yaml", "");
  tree.symlink("link.yaml", tree.path("real.yaml"));
  std::vector<std::unique_ptr<SymlinkPolicy>> impls;
  impls.push_back(std::make_unique<FilesystemSymlinkPolicy>());
  impls.push_back(std::make_unique<InMemorySymlinkPolicy>(std::set<std::filesystem::path>{tree.path("link.yaml")}));
  for (const auto& policy : impls) {
    EXPECT_EQ(policy->check_symlink(tree.path("link.yaml"), "project variables file", false),
              (SymlinkSkipNotice{tree.path("link.yaml").string(), "project variables file"}));
    EXPECT_FALSE(policy->check_symlink(tree.path("link.yaml"), "project variables file", true));
    EXPECT_FALSE(policy->check_symlink(tree.path("real.yaml"), "project variables file", false));
  }
}

TEST(ServiceContract, PromptRouteAndSessionState) {
  std::vector<std::unique_ptr<PromptReferenceCheck>> checks;
  checks.push_back(std::make_unique<PluginAmbiguityReferenceCheck>());
  core::ReferenceCatalogs catalogs({}, {}, {}, {}, {});
  for (const auto& check : checks) EXPECT_FALSE(check->parse_prompt_reference("@skill:x", catalogs));
  Factories<SessionStateDeltas> states = {[] { return std::make_unique<InMemorySessionState>(); }};
  for (auto& make : states) make()->apply_deltas({}, base::Timestamp::from_unix_millis(0));
  EXPECT_EQ((PromptError{PromptError::UnknownSkillRef{{"a", "b"}}}).display(), "prompt references unknown skill(s): a, b");
}

}  // namespace
}  // namespace ow::daemon::services
