#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.hpp"
#include "config/loader/effective/load.hpp"
#include "base/test_temp_dir.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "daemon/provider_setup/consumer_model.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::provider_setup {
namespace {

namespace harness = providers::testing;
using providers::testing::Delivery;

config::ProviderConfig named(config::ProviderConfig entry, std::string name) {
  entry.name = std::move(name);
  return entry;
}

// A provider nothing is sent to.
config::ProviderConfig chat_entry(std::string name) {
  return named(harness::provider_entry(config::ApiType::OpenAiChatCompletions, "http://127.0.0.1:9",
                                       std::pair{"k", config::AuthFormat::bearer_token}),
               std::move(name));
}

config::ModelConfig model(std::string name, std::string provider, std::string wire,
                          core::ToolLoading loading = core::ToolLoading::Eager) {
  config::ModelConfig m;
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.provider_name = std::move(wire);
  m.tool_loading = loading;
  return m;
}

// One fake server answers all three dialects by their paths, from the recorded streams.
httpc::testing::Script by_dialect(const httpc::testing::Recorded& request) {
  const std::string& target = request.target;
  const char* capture = target.find("chat/completions") != std::string::npos ? "chat_text.sse"
                        : target.find("responses") != std::string::npos     ? "responses_text.sse"
                                                                            : "messages_text.sse";
  return harness::sse_answer(harness::read_capture(capture), Delivery::whole);
}

TEST(ProviderSetup, BuildsEveryDialectAndEachStreamsATurn) {
  httpc::testing::FakeServer server(by_dialect);
  config::EffectiveConfig config;
  const std::string base = server.url("");
  config.config.providers = {
      named(harness::provider_entry(config::ApiType::Anthropic, base, std::pair{"k", config::AuthFormat::anthropic_x_api_key}),
            "messages"),
      named(harness::provider_entry(config::ApiType::OpenAiChatCompletions, base, std::pair{"k", config::AuthFormat::bearer_token}),
            "chat"),
      named(harness::provider_entry(config::ApiType::OpenAi, base, std::pair{"k", config::AuthFormat::bearer_token}), "responses"),
  };
  auto map = build_provider_map(config);
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 3u);

  rt::Runtime runtime({.worker_threads = 2});
  for (const char* name : {"messages", "chat", "responses"}) {
    SCOPED_TRACE(name);
    auto items = runtime.block_on(harness::run_turn(map->at(name), harness::user_turn({"hi"})));
    ASSERT_TRUE(items) << items.error().display();
    const bool has_text = std::any_of(items->begin(), items->end(), [](const providers::TurnStreamItem& item) {
      return harness::shown(item).find("text") != std::string::npos;
    });
    EXPECT_TRUE(has_text);
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ProviderSetup, ProviderMapErrors) {
  config::EffectiveConfig none;
  EXPECT_EQ(build_provider_map(none).error(), "no providers configured");

  config::EffectiveConfig bad;
  config::ProviderConfig entry = harness::provider_entry(config::ApiType::OpenAiChatCompletions, "http://127.0.0.1:9");
  entry.name = "broken";
  entry.headers.insert_or_assign("Bad Header", "x");
  bad.config.providers = {entry};
  auto error = build_provider_map(bad);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().starts_with("failed to instantiate provider 'broken': ")) << error.error();

  config::EffectiveConfig missing_store;
  missing_store.config.providers = {entry};
  missing_store.config.daemon.emplace();
  missing_store.config.daemon->tls = config::TlsConfig{std::filesystem::path("/nonexistent/ca.pem")};
  auto store = build_provider_map(missing_store);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("trust store ")) << store.error();
}

TEST(ProviderSetup, NanoModelsAreDowngradedOnlyOnTheNamedTypes) {
  config::EffectiveConfig config;
  config.config.providers = {
      named(harness::provider_entry(config::ApiType::OpenAi, "http://127.0.0.1:9"), "responses"),
      named(harness::provider_entry(config::ApiType::CodexResponses, "http://127.0.0.1:9"), "codex"),
      named(harness::provider_entry(config::ApiType::DeepInfraChatCompletions, "http://127.0.0.1:9"), "deepinfra"),
  };
  for (auto m : {model("small", "responses", "gpt-X-NANO", core::ToolLoading::NativeDeferred),
                 model("codex-small", "codex", "gpt-x-nano", core::ToolLoading::NativeDeferred),
                 model("chat", "deepinfra", "big", core::ToolLoading::NativeDeferred)}) {
    config.config.models.insert_or_assign(m.name, m);
  }
  config.config.default_model = "small";
  const StartupToolLoading checked = validate_all_models_and_compute_downgrade(config);
  EXPECT_TRUE(checked.downgrade_selected);
  ASSERT_EQ(checked.warnings.size(), 1u);   // the eager-only Chat Completions provider
  EXPECT_EQ(checked.warnings[0].model, "chat");

  config::ModelConfig small = config.config.models.find(std::string("small"))->second;
  EXPECT_TRUE(apply_capability_downgrade(small, config.config));
  EXPECT_EQ(small.tool_loading, core::ToolLoading::Eager);
  config::ModelConfig codex = config.config.models.find(std::string("codex-small"))->second;
  EXPECT_FALSE(apply_capability_downgrade(codex, config.config));
  EXPECT_EQ(resolve_edit_format(std::nullopt), "search_replace");
  EXPECT_EQ(resolve_edit_format(std::string("hashline")), "hashline");
}

TEST(ProviderSetup, StartupSelectionGoesThroughTheRoutes) {
  config::EffectiveConfig config;
  config.config.providers = {chat_entry("t")};
  config.config.models.insert_or_assign("m", model("m", "t", "m"));
  config.config.models.insert_or_assign("lost", model("lost", "gone", "lost"));
  model_routing::ModelRoutingCatalog::Groups groups;
  auto name = *core::ModelGroupName::make("pair");
  groups.insert_or_assign(name, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{name}},
                                                             {"m", "lost"}, 0));
  const model_routing::ModelRoutingCatalog catalog(groups, 1);
  auto factory = build_default_provider_factory(config);
  ASSERT_TRUE(factory);

  config.config.default_model = "@mg:pair";
  auto grouped = build_providers_and_model_with_routes(config, catalog, **factory);
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_TRUE(grouped->selection.route);
  EXPECT_EQ(grouped->selection.model.name, "m");

  config.config.default_model = "@mg:trio";
  auto unknown = build_providers_and_model_with_routes(config, catalog, **factory);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("model group ModelGroupName(\"trio\") is not present")) << unknown.error();

  config.config.default_model = "lost";
  auto orphan = build_providers_and_model_with_routes(config, catalog, **factory);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "model 'lost' references unknown provider 'gone'");
}

std::shared_ptr<state::AppState> app_with(config::EffectiveConfig config) {
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), "/", "untitled", base::Timestamp{1'700'000'000, 0}};
  args.credential = std::make_shared<const std::string>("secret");
  args.config = std::move(config);
  return state::new_with_context_and_routes(std::move(args)).state;
}

TEST(ProviderSetup, RebuildFallsBackToTheInMemorySnapshot) {
  base::TempDir tmp;
  const std::filesystem::path config_path = tmp.path() / "config.yaml";
  std::filesystem::create_directories(config_path);   // a directory where the file should be

  config::EffectiveConfig config;
  config.config.providers = {chat_entry("t")};
  auto app = app_with(config);
  auto factory = build_default_provider_factory(config);
  ASSERT_TRUE(factory);

  const ConfigSource source{config_path, std::nullopt, true};
  auto rebuilt = rebuild_provider_from_disk(*app, source, "t", **factory);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_TRUE(rebuilt->used_in_memory_config);
  EXPECT_TRUE(rebuilt->provider);

  auto gone = rebuild_provider_from_disk(*app, source, "other", **factory);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "provider 'other' is no longer present in the config");

  rt::Runtime runtime({.worker_threads = 1});
  auto task = runtime.block_on(rebuild_provider_from_disk_task(app, source, "t"));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->used_in_memory_config);
}

// The factory comes from the snapshot before anything is read: a snapshot that cannot give one
// ends the rebuild there, with the configuration on disk untouched.
TEST(ProviderSetup, RebuildWithoutAFactoryReadsNoConfiguration) {
  base::TempDir tmp;
  const std::filesystem::path config_path = tmp.path() / "config.yaml";
  std::filesystem::create_directories(config_path);   // a re-read would fail and say so

  config::EffectiveConfig config;
  config.config.providers = {chat_entry("t")};
  config.config.daemon.emplace();
  config.config.daemon->tls = config::TlsConfig{tmp.path() / "missing.pem"};
  auto app = app_with(config);

  base::log::Capture capture;
  rt::Runtime runtime({.worker_threads = 1});
  auto rebuilt = runtime.block_on(rebuild_provider_from_disk_task(app, ConfigSource{config_path, std::nullopt, true}, "t"));
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().kind, ProviderRebuildError::Kind::factory_assembly);
  EXPECT_TRUE(rebuilt.error().display().starts_with("provider factory assembly failed: ")) << rebuilt.error().display();
  EXPECT_NE(rebuilt.error().display().find("missing.pem"), std::string::npos) << rebuilt.error().display();
  for (const std::string& line : capture.lines())
    EXPECT_EQ(line.find("config re-read from disk failed"), std::string::npos) << line;
}

TEST(ProviderSetup, RebuildFromDiskKeepsInMemoryDynamicProviders) {
  base::TempDir tmp;
  const std::filesystem::path config_path = tmp.path() / "config.yaml";
  {
    std::ofstream out(config_path);
    out << "providers:\n  t:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
           "    url: http://127.0.0.1:9\n    auth: {type: static_key, key: k}\n"
           "models:\n  m: {provider: t, provider_name: m-1, class: full, context_window: 100000}\n"
           "modelgroups:\n  ostrawind:default_model_full: m\n";
  }
  config::EffectiveConfig config;
  config::ProviderConfig dynamic = chat_entry("found");
  dynamic.dynamic = true;
  config.config.providers = {dynamic};
  auto app = app_with(config);
  auto factory = build_default_provider_factory(config);
  ASSERT_TRUE(factory);
  auto direct = config::load_effective_from_explicit_files(config_path, std::nullopt);
  ASSERT_TRUE(direct) << direct.error().display();
  auto rebuilt = rebuild_provider_from_disk(*app, ConfigSource{config_path, std::nullopt, true}, "found", **factory);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_FALSE(rebuilt->used_in_memory_config);
}

TEST(ConsumerModel, ResolvesASelectorToItsProvider) {
  config::EffectiveConfig config;
  config.config.providers = {chat_entry("t")};
  config.config.models.insert_or_assign("m", model("m", "t", "m-1"));
  config.config.models.insert_or_assign("lost", model("lost", "gone", "lost"));
  auto name = *core::ModelGroupName::make("solo");
  config.model_group_routes.insert_or_assign(
      name, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{name}}, {"m"}, 0));
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), "/", "untitled", base::Timestamp{1'700'000'000, 0}};
  args.credential = std::make_shared<const std::string>("secret");
  args.routing_catalog =
      std::make_shared<const model_routing::ModelRoutingCatalog>(model_routing::ModelRoutingCatalog::from_config(config, 0));
  auto providers = build_provider_map(config);
  ASSERT_TRUE(providers);
  args.providers = *providers;
  args.config = config;
  auto app = state::new_with_context_and_routes(std::move(args)).state;

  auto grouped = consumer_model(*app, "@mg:solo");
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_TRUE(grouped->selection.route);
  EXPECT_EQ(grouped->provider, providers->at("t"));
  EXPECT_EQ(consumer_model(*app, "lost").error(), "model 'lost' references unknown provider 'gone'");
  EXPECT_EQ(consumer_model(*app, "solo").error(),
            "model group references require a prefix: use '@mg:solo', '@modelgroup:solo', 'mg:solo', or 'modelgroup:solo'");
}

}  // namespace
}  // namespace ow::daemon::provider_setup

namespace ow::daemon::provider_setup {
namespace {

// A reload and a provider rebuild each build a factory; both hand out the process's one Kimi
// Code refresh manager, so the tokens it handed out are never forgotten between them.
TEST(ProviderSetup, EveryFactoryHandsOutTheProcessKimiCodeRefreshManager) {
  config::EffectiveConfig config;
  auto reload = build_default_provider_factory(config);
  auto rebuild = build_default_provider_factory(config);
  ASSERT_TRUE(reload && rebuild);
  ASSERT_NE((*reload)->kimi_code_refresh_manager(), nullptr);
  EXPECT_EQ((*reload)->kimi_code_refresh_manager(), (*rebuild)->kimi_code_refresh_manager());
  EXPECT_EQ((*reload)->kimi_code_refresh_manager(), providers::DefaultProviderFactory().kimi_code_refresh_manager());
}

}  // namespace
}  // namespace ow::daemon::provider_setup
