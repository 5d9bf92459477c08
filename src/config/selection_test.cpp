// Naming models: selectors with request options, model references and efforts, model groups,
// and the built-in catalog.
#include <gtest/gtest.h>

#include "config/inference.hpp"
#include "config/model_groups.hpp"
#include "config/preset.hpp"
#include "config/request_options.hpp"

namespace ow::config {
namespace {

core::ModelGroupName group(std::string_view name) { return *core::ModelGroupName::make(name); }

TEST(Selectors, SyntaxAndCanonicalText) {
  const RequestOptionCapabilitySet anthropic = request_option_capability_set(ApiType::Anthropic);
  struct Row {
    std::string selector;
    std::string expected;   // canonical text, or the error display
  };
  for (const Row& row : {
           Row{"  model  ", "model"},
           Row{"model[]", "model"},
           Row{"m(high)[speed=fast]", "m(high)[speed=fast]"},
           Row{"[speed=fast]", "invalid request option selector syntax"},
           Row{"m[speed= fast]", "invalid request option selector syntax"},
           Row{"m[speed=Fast]", "invalid request option selector syntax"},
           Row{"m[speed==fast]", "invalid request option selector syntax"},
           Row{"m[speed=]", "invalid request option selector syntax"},
           Row{"m[speed=fast,]", "invalid request option selector syntax"},
           Row{"m]", "invalid request option selector syntax"},
           Row{"m[speed=fast]x", "invalid request option selector syntax"},
           Row{"m(", "invalid model reference"},
           Row{"m[speed=fast,speed=standard]", "duplicate request option key: speed"},
           Row{"m[speed=turbo]", "invalid request option value: invalid value BoundedRequestOptionString(\"turbo\") for request option speed"},
           Row{"m[colour=red]", "unknown request option key: colour"},
       }) {
    auto parsed = parse_selector(row.selector, anthropic);
    EXPECT_EQ(parsed ? parsed->to_canonical_string() : parsed.error().display(), row.expected) << row.selector;
  }
  const std::string long_key(130, 'k');
  EXPECT_EQ(parse_selector("m[" + long_key + "=v]", anthropic).error().display(),
            "unknown request option key: " + std::string(125, 'k') + "...");

  auto openai = request_option_capabilities_for(ApiType::OpenAi, "openai", "gpt-5.5");
  EXPECT_EQ(parse_selector("gpt-5.5[service_tier=fast]", openai)->to_canonical_string(), "gpt-5.5[service_tier=priority]");
  auto router = request_option_capability_set(ApiType::OpenRouterMessages);
  EXPECT_EQ(parse_selector("m[zdr=true,sort=price]", router)->to_canonical_string(),
            parse_selector("m[sort=price,zdr=true]", router)->to_canonical_string());
  EXPECT_TRUE(request_option_capabilities_for(ApiType::Test, "openai", "gpt-5.5").get("service_tier") == nullptr);
  EXPECT_TRUE(catalog_request_option_declarations("openai", "gpt-5.4-mini").empty());
}

TEST(Selectors, CapabilitySets) {
  auto speed = [](std::vector<std::string> aliases) {
    auto d = core::RequestOptionDeclaration::make(*core::RequestOptionKey::from_str("speed"), core::RequestOptionValueKind::Boolean);
    for (const auto& a : aliases) d.key_aliases.push_back(*core::RequestOptionKey::from_str(a));
    return d;
  };
  auto other = core::RequestOptionDeclaration::make(*core::RequestOptionKey::from_str("fast"), core::RequestOptionValueKind::Boolean);
  EXPECT_EQ(RequestOptionCapabilitySet::make({speed({}), speed({})}).error().display(), "duplicate request option key: speed");
  EXPECT_EQ(RequestOptionCapabilitySet::make({other, speed({"fast"})}).error().display(), "request option alias collides: fast");
  auto set = RequestOptionCapabilitySet::make({speed({"velocity"})});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->canonical_key("velocity")->as_str(), "speed");
  auto canon = set->canonicalize_assignment("velocity", core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("true")));
  ASSERT_TRUE(canon);
  EXPECT_EQ(canon->second, core::RequestOptionValue::boolean(true));
}

TEST(ModelReferences, Parse) {
  struct Row {
    std::string text;
    std::string expected;   // "model|effort", or the error
  };
  for (const Row& row : {
           Row{"  m ( high )  ", "m|high"}, Row{"p/m(low)", "p/m|low"}, Row{"m", "m|"},
           Row{"m()", "model reference \"m()\" has an empty reasoning effort"},
           Row{"(high)", "model reference must include a model name before the effort suffix"},
           Row{"m((high))", "model reference \"m((high))\" has a nested reasoning suffix"},
           Row{"m(high", "invalid reasoning suffix in model reference \"m(high\""},
           Row{"m(high)x", "invalid reasoning suffix in model reference \"m(high)x\""},
           Row{"m)", "invalid reasoning suffix in model reference \"m)\""},
           Row{"m(a/b)", "invalid reasoning effort \"a/b\""}, Row{"", "model reference must not be empty"},
       }) {
    auto parsed = parse_inference_behavior_ref(row.text);
    std::string shown = parsed ? parsed->model + "|" + std::string(parsed->reasoning_effort ? parsed->reasoning_effort->as_str() : "")
                               : parsed.error();
    EXPECT_EQ(shown, row.expected) << row.text;
  }
}

ModelConfig model(std::string name, std::optional<ModelReasoningCapability> reasoning = std::nullopt) {
  ModelConfig m;
  m.name = std::move(name);
  m.provider = "p";
  m.provider_name = m.name;
  m.reasoning = std::move(reasoning);
  return m;
}

TEST(ModelReferences, EffortsAgainstCapabilities) {
  using C = ModelReasoningCapability;
  const ModelConfig lowhigh = model("lh", C{C::Effort{"custom", false, {"low", "high"}, std::nullopt}});
  const ModelConfig disable = model("lh", C{C::Effort{"custom", true, {"low", "high"}, std::nullopt}});
  const ModelConfig think = model("t", C{C::Thinking{false}});
  auto effort = [](std::string_view e) { return std::optional(core::ReasoningEffort::from_wire(std::string(e))); };
  auto shown = [](const std::expected<std::optional<core::ReasoningEffort>, std::string>& r) {
    if (!r) return r.error();
    return *r ? std::string((*r)->as_str()) : std::string("<none>");
  };
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(lowhigh, std::nullopt)), "low");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(lowhigh, effort("medium"))),
            "model \"lh\" does not support reasoning effort \"medium\"; valid efforts: low, high");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(disable, effort("medium"))),
            "model \"lh\" does not support reasoning effort \"medium\"; valid efforts: low, high, none");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(lowhigh, effort("t"))), "t");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(lowhigh, effort("none"))), "model \"lh\" does not support disabling reasoning");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(model("plain"), effort("high"))), "<none>");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(think, std::nullopt)), "t");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(think, effort("none"))), "model \"t\" does not support disabling thinking");
  EXPECT_EQ(shown(resolve_reasoning_effort_for_model(think, effort("high"))),
            "model \"t\" does not support effort selection (requested \"high\")");

  Config c;
  c.models.insert_or_assign("big", model("big"));
  c.models.insert_or_assign("a", model("a"));
  c.models.insert_or_assign("b", model("b"));
  c.models.find("b")->second.provider_name = "a";
  c.default_model = "big";
  c.default_reasoning_effort = core::ReasoningEffort::from_wire("high");
  c.default_small_reasoning_effort = core::ReasoningEffort::from_wire("low");
  EXPECT_EQ(resolve_default_model_alias(c, "default_model:mini"), "big");
  EXPECT_EQ(resolve_default_model_effort(c, "default_model:mini")->as_str(), "low");
  EXPECT_EQ(resolve_default_model_effort(c, "default_model:nano")->as_str(), "high");
  EXPECT_EQ(resolve_model_selection_name(c, "default_model:huge").error(), "model \"default_model:huge\" is not configured");
  EXPECT_EQ(resolve_model_selection_name(c, "p/a").error(), "model display label \"p/a\" matches multiple configured models");
  EXPECT_EQ(resolve_model_selection_name(c, "p/big"), "big");
  EXPECT_EQ(resolve_qualified_model("nope[speed=fast]", c).error().display(), "model 'nope' is not configured");

  EXPECT_NE(reasoning_effort_set("gpt_5_5"), nullptr);
  EXPECT_EQ(reasoning_effort_set("deepseek_v4")->label, "DeepSeek V4 (legacy)");
  EXPECT_EQ(reasoning_effort_set("custom"), nullptr);
  EXPECT_EQ(current_reasoning_effort_sets().size(), 71u);
}

LeafClassifier available_unless(std::string_view gone) {
  return [gone = std::string(gone)](std::string_view leaf) {
    return leaf == gone ? LeafAvailability::Unavailable : LeafAvailability::Available;
  };
}

TEST(ModelGroups, Evaluation) {
  EXPECT_TRUE(builtin_model_groups(std::nullopt, "m", "n").empty());
  const AuthoredModelGroups shipped = builtin_model_groups("f", std::nullopt, std::nullopt);
  ASSERT_EQ(shipped.size(), 12u);
  auto nano = evaluate_group(shipped, group(kTierRootNano), available_unless("f"));
  ASSERT_TRUE(nano);
  ASSERT_EQ(nano->unavailable.size(), 1u);
  EXPECT_EQ(nano->unavailable[0].chain, (std::vector<std::string>{std::string(kTierRootNano), std::string(kTierRootMini),
                                                                   std::string(kTierRootFull)}));

  AuthoredModelGroups groups;
  groups.insert_or_assign(group("g1"), ModelGroupValue{std::vector<std::string>{"A", "@mg:g2", "B", "A"}});
  groups.insert_or_assign(group("g2"), ModelGroupValue{std::string("C")});
  auto flat = evaluate_group(groups, group("g1"), available_unless(""));
  ASSERT_TRUE(flat);
  std::vector<std::string> order;
  for (const auto& leaf : flat->available) order.push_back(leaf.selector + "#" + std::to_string(leaf.ordinal));
  EXPECT_EQ(order, (std::vector<std::string>{"A#0", "C#1", "B#2", "A#3"}));
  EXPECT_EQ(flat->route(0)->candidates.size(), 4u);

  struct Row {
    std::string g1;
    std::string error;
  };
  for (const Row& row : {Row{"@modelgroup:g1", "model group cycle at \"g1\" (chain: g1 -> g1)"},
                         Row{"mg:missing", "model group reference \"missing\" is unknown (chain: g1 -> missing)"},
                         Row{"mg:Bad Name", "model group \"g1\" has invalid leaf \"mg:Bad Name\": "},
                         Row{" mg:g2", "model group \"g1\" has invalid leaf \" mg:g2\": group references must be the complete member value"},
                         Row{"a b", "model group \"g1\" has invalid leaf \"a b\": selector must not contain whitespace"},
                         Row{"   ", "model group \"g1\" has invalid leaf \"   \": selector must not be empty"}}) {
    AuthoredModelGroups g = groups;
    g.insert_or_assign(group("g1"), ModelGroupValue{row.g1});
    auto e = evaluate_group(g, group("g1"), available_unless(""));
    ASSERT_FALSE(e) << row.g1;
    EXPECT_TRUE(e.error().display().starts_with(row.error)) << e.error().display();
  }
  groups.insert_or_assign(group("g2"), ModelGroupValue{std::string("@mg:g1")});
  EXPECT_EQ(evaluate_group(groups, group("g1"), available_unless("")).error().display(),
            "model group cycle at \"g1\" (chain: g1 -> g2 -> g1)");

  AuthoredModelGroups authored;
  authored.insert_or_assign(group("ostrawind:plan_facet"), ModelGroupValue{std::vector<std::string>{"x"}});
  auto winners = select_group_winners(shipped, authored, {});
  EXPECT_EQ(winners.find(group("ostrawind:plan_facet"))->second, (ModelGroupValue{std::vector<std::string>{"x"}}));
  EXPECT_TRUE(is_shipped_model_group_name("ostrawind:plan_facet"));
  EXPECT_FALSE(is_shipped_model_group_name("ostrawind:other"));
}

TEST(Catalog, ReferenceRows) {
  std::size_t models = 0;
  for (const auto& p : catalog_providers()) models += p.models.size();
  EXPECT_EQ(catalog_providers().size(), 20u);
  EXPECT_EQ(models, 145u);
  EXPECT_EQ(catalog_by_name("Anthropic"), nullptr);
  ASSERT_NE(catalog_by_name("anthropic"), nullptr);

  struct Row {
    std::string provider;
    std::string model;      // effective name
    std::string wire;
    ModelVariant variant;
    std::uint32_t max_tokens;
    std::uint32_t context_window;
    std::string reasoning;  // "set[+]" "thinking[+]" or "none"; "+" when it can be disabled
    ModelClass cls;
    bool vision;
    bool forced = true;
  };
  const std::vector<Row> rows = {
      {"anthropic", "claude-fable-5-2", "claude-fable-5-2", ModelVariant::claude, 128000, 1000000, "claude_fable_5_2", ModelClass::full, true, false},
      {"deepinfra", "nemotron-3-ultra-550b-a55b", "nvidia/NVIDIA-Nemotron-3-Ultra-550B-A55B", ModelVariant::openai, 131072, 1000000, "thinking", ModelClass::mini, true},
      {"openai", "gpt-5.5", "gpt-5.5", ModelVariant::openai, 128000, 1050000, "gpt_5_5+", ModelClass::full, true},
      {"openai", "gpt-daybreak-blue-latest", "gpt-daybreak-blue-latest", ModelVariant::openai, 128000, 1050000, "gpt_5_6_sol+", ModelClass::full, true},
      {"codex", "gpt-5.5", "gpt-5.5", ModelVariant::openai, 128000, 400000, "gpt_5_5+", ModelClass::full, true},
      {"codex", "gpt-5.6-sol-1m", "gpt-5.6-sol", ModelVariant::openai, 128000, 1000000, "gpt_5_6_sol+", ModelClass::full, true},
      {"codex", "gpt-daybreak-blue-latest", "gpt-daybreak-blue-latest", ModelVariant::openai, 128000, 372000, "gpt_5_6_sol+", ModelClass::full, true},
      {"xiaomi", "mimo-v2.6-pro", "mimo-v2.6-pro", ModelVariant::claude, 131072, 1048576, "thinking+", ModelClass::full, true},
      {"zai", "glm-5.4", "glm-5.4", ModelVariant::claude, 131072, 1000000, "zai_glm_5_4", ModelClass::full, true},
      {"minimax", "MiniMax-M3", "MiniMax-M3", ModelVariant::claude, 131072, 1000000, "thinking+", ModelClass::full, true},
      {"deepseek", "deepseek-v4-pro", "deepseek-v4-pro", ModelVariant::claude, 384000, 1000000, "deepseek_v4_pro+", ModelClass::full, false, false},
      {"google-ai", "gemini-4-argon", "gemini-4-argon", ModelVariant::gemini, 32768, 1048576, "gemini_4_argon", ModelClass::full, true},
      {"kimicode", "kimi-for-coding", "kimi-for-coding", ModelVariant::claude, 8192, 262144, "thinking", ModelClass::full, true},
      {"moonshot", "kimi-k3", "kimi-k3", ModelVariant::openai, 8192, 1048576, "kimi_k3", ModelClass::full, true},
      {"ocgo-c", "glm-5.2", "glm-5.2", ModelVariant::openai, 131072, 1000000, "opencode_go_glm_5_2+", ModelClass::full, false},
      {"qwencloud", "qwen3.8-max", "qwen3.8-max", ModelVariant::other, 131072, 983616, "qwen_3_8_max+", ModelClass::full, true},
      {"mistral", "mistral-large-latest", "mistral-large-latest", ModelVariant::openai, 8192, 262144, "none", ModelClass::full, false},
      {"fireworks", "deepseek-v3p1", "accounts/fireworks/models/deepseek-v3p1", ModelVariant::claude, 8192, 163840, "fireworks_deepseek_v3p1+", ModelClass::full, false, false},
      {"ollama-cloud", "deepseek-v4-flash:0731", "deepseek-v4-flash:0731", ModelVariant::other, 384000, 1000000, "deepseek_v4_flash+", ModelClass::mini, false, false},
  };
  for (const Row& row : rows) {
    const CatalogProvider* p = catalog_by_name(row.provider);
    ASSERT_NE(p, nullptr) << row.provider;
    auto m = std::ranges::find_if(p->models, [&](const CatalogModel& c) { return c.effective_name() == row.model; });
    ASSERT_NE(m, p->models.end()) << row.model;
    EXPECT_EQ(m->name, row.wire);
    EXPECT_EQ(m->variant, row.variant) << row.model;
    EXPECT_EQ(m->max_tokens, row.max_tokens) << row.model;
    EXPECT_EQ(m->context_window, row.context_window) << row.model;
    std::string reasoning = m->reasoning.kind == CatalogReasoning::Kind::none       ? "none"
                            : m->reasoning.kind == CatalogReasoning::Kind::thinking ? "thinking"
                                                                                    : std::string(m->reasoning.effort_set);
    if (m->reasoning.kind != CatalogReasoning::Kind::none && m->reasoning.can_disable) reasoning += "+";
    EXPECT_EQ(reasoning, row.reasoning) << row.model;
    EXPECT_EQ(m->class_, row.cls) << row.model;
    EXPECT_EQ(m->supports_vision, row.vision) << row.model;
    EXPECT_EQ(m->forced_tool_choice_supported, row.forced) << row.model;
  }
  EXPECT_EQ(catalog_cache_warming_interval_secs("codex", "gpt-5.6-sol-1m"), 1560u);
  EXPECT_EQ(catalog_cache_warming_interval_secs("codex", "gpt-5.6-sol"), 1560u);
  EXPECT_EQ(catalog_cache_warming_interval_secs("openai", "gpt-5.5"), std::nullopt);

  AuthoredProviderInstance router{AuthoredProviderKind{AuthoredProviderKind::Catalog{"openrouter"}}};
  EXPECT_TRUE(provider_is_active_dynamic(router));
  router.enabled = false;
  EXPECT_FALSE(provider_is_active_dynamic(router));
  EXPECT_FALSE(provider_is_dynamic(AuthoredProviderKind{AuthoredProviderKind::Catalog{"anthropic"}}));
}

TEST(Catalog, AuthenticationResolution) {
  using A = AuthoredProviderAuthConfig;
  using R = RuntimeProviderAuthConfig;
  struct Row {
    std::optional<A> authored;
    std::string catalog;   // empty: a custom provider
    ApiType api_type;
    std::optional<R> expected;
    std::string diagnostic;
  };
  const std::vector<Row> rows = {
      {A{A::StaticKey{"  k  ", std::nullopt}}, "anthropic", ApiType::Anthropic, R{R::StaticKey{"k", AuthFormat::anthropic_x_api_key}}, ""},
      {A{A::StaticKey{"k", std::nullopt}}, "deepinfra", ApiType::DeepInfraChatCompletions, R{R::StaticKey{"k", AuthFormat::bearer_token}}, ""},
      {A{A::StaticKey{"k", AuthFormat::anthropic_x_api_key}}, "", ApiType::OpenAiChatCompletions,
       R{R::StaticKey{"k", AuthFormat::anthropic_x_api_key}}, "providers.p.auth: auth configuration is not valid for api_type OpenAiChatCompletions"},
      {std::nullopt, "copilot", ApiType::Copilot, R{R::CopilotCliLogin{}}, ""},
      {std::nullopt, "openai", ApiType::OpenAi, std::nullopt, ""},
      {A{A::NoAuth{}}, "", ApiType::Test, R{R::NoAuth{}}, ""},
      {A{A::NoAuth{}}, "", ApiType::Anthropic, R{R::NoAuth{}}, "providers.p.auth: auth configuration is not valid for api_type Anthropic"},
  };
  for (const Row& row : rows) {
    std::vector<ConfigDiagnostic> found;
    auto auth = resolve_provider_auth(row.authored, row.catalog.empty() ? nullptr : catalog_by_name(row.catalog), row.api_type, "p", found);
    EXPECT_EQ(auth, row.expected) << row.catalog;
    EXPECT_EQ(found.empty() ? "" : found[0].display(), row.diagnostic) << row.catalog;
  }
}

}  // namespace
}  // namespace ow::config
