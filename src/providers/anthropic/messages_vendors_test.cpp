// The Messages providers of other vendors against the real client and a fake server on
// 127.0.0.1: what each refuses at construction, the reasoning fields each vendor's table sends,
// the exact headers of a turn, the recorded streams, and OpenRouter's and Umans' catalogs.
#include <gtest/gtest.h>

#include <atomic>

#include "base/record/api.hpp"
#include "providers/anthropic/openrouter.hpp"
#include "providers/anthropic/umans.hpp"
#include "providers/anthropic/vendor.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers::anthropic {
namespace {

using config::ApiType;
using config::AuthFormat;
using config::ModelReasoningCapability;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using providers::testing::plain_answer;
using providers::testing::provider_entry;
using providers::testing::user_turn;

std::expected<ProviderHandle, ProviderError> construct(const config::ProviderConfig& entry) {
  return DefaultProviderFactory().construct(entry);
}

std::shared_ptr<MessagesVendorProvider> vendor_at(ApiType api_type, std::string url,
                                                  AuthFormat format = AuthFormat::bearer_token,
                                                  rl::ordered_map<std::string, std::string> headers = {},
                                                  std::optional<config::MessagesCacheControlStrategy> strategy = std::nullopt) {
  auto entry = provider_entry(api_type, std::move(url), std::pair{std::string("sk-vendor"), format});
  entry.headers = std::move(headers);
  entry.cache_control_strategy = strategy;
  auto built = construct(entry);
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return built ? std::dynamic_pointer_cast<MessagesVendorProvider>(*built) : nullptr;
}

ModelReasoningCapability no_reasoning() { return {ModelReasoningCapability::NoReasoning{}}; }
ModelReasoningCapability thinking(bool can_disable) { return {ModelReasoningCapability::Thinking{can_disable}}; }
ModelReasoningCapability effort(bool can_disable, std::vector<std::string> levels = {"low", "high"}) {
  return {ModelReasoningCapability::Effort{"custom", can_disable, std::move(levels), std::nullopt}};
}

// A turn at `model` with the level, or "forced" for a turn that forces the grep tool.
TurnRequest vendor_turn(std::string model, std::optional<ModelReasoningCapability> capability, std::string level) {
  TurnRequest request = user_turn({"hello"}, std::move(model));
  request.model.reasoning = std::move(capability);
  if (level == "forced") {
    request.reasoning_effort = core::ReasoningEffort::from_wire("high");
    request.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{"grep"}});
  } else if (!level.empty()) {
    request.reasoning_effort = core::ReasoningEffort::from_wire(level);
  }
  return request;
}

// The body's reasoning fields: thinking, then output_config, "-" for an absent one.
std::string reasoning_fields(const MessagesRequest& body) {
  return (body.thinking ? rl::to_json(*body.thinking) : "-") + " " + (body.output_config ? rl::to_json(*body.output_config) : "-");
}

TEST(MessagesVendors, ConstructionRefusals) {
  struct Row {
    ApiType api_type;
    std::optional<AuthFormat> format;   // absent: no authentication
    std::string expected;
  };
  const std::vector<Row> rows = {
      {ApiType::DeepseekMessages, std::nullopt, "auth_kind_mismatch: DeepSeek provider requires static_key auth"},
      {ApiType::DeepseekMessages, AuthFormat::anthropic_x_api_key, "auth_format_mismatch: DeepSeek provider expected BearerToken, got AnthropicXApiKey"},
      {ApiType::DeepseekMessages, AuthFormat::azure_api_key, "auth_format_mismatch: DeepSeek provider expected BearerToken, got AzureApiKey"},
      {ApiType::ZaiMessages, std::nullopt, "auth_kind_mismatch: Zai provider requires static_key auth"},
      {ApiType::ZaiMessages, AuthFormat::anthropic_x_api_key, "auth_format_mismatch: Zai provider expected BearerToken, got AnthropicXApiKey"},
      {ApiType::ZaiMessages, AuthFormat::azure_api_key, "auth_format_mismatch: Zai provider expected BearerToken, got AzureApiKey"},
      {ApiType::OllamaMessages, std::nullopt, "auth_kind_mismatch: Ollama Cloud provider requires static_key auth"},
      {ApiType::OllamaMessages, AuthFormat::anthropic_x_api_key, "auth_format_mismatch: Ollama Cloud provider expected BearerToken, got AnthropicXApiKey"},
      {ApiType::OllamaMessages, AuthFormat::azure_api_key, "auth_format_mismatch: Ollama Cloud provider expected BearerToken, got AzureApiKey"},
      {ApiType::FireworksMessages, std::nullopt, "auth_kind_mismatch: Fireworks provider requires static_key auth"},
      {ApiType::FireworksMessages, AuthFormat::anthropic_x_api_key, "auth_format_mismatch: Fireworks provider expected BearerToken, got AnthropicXApiKey"},
      {ApiType::FireworksMessages, AuthFormat::azure_api_key, "auth_format_mismatch: Fireworks provider expected BearerToken, got AzureApiKey"},
      {ApiType::OpenRouterMessages, std::nullopt, "auth_kind_mismatch: OpenRouter provider requires static_key auth"},
      {ApiType::OpenRouterMessages, AuthFormat::anthropic_x_api_key, "auth_format_mismatch: OpenRouter provider expected BearerToken, got AnthropicXApiKey"},
      {ApiType::OpenRouterMessages, AuthFormat::azure_api_key, "auth_format_mismatch: OpenRouter provider expected BearerToken, got AzureApiKey"},
      {ApiType::UmansMessages, std::nullopt, "auth_kind_mismatch: Umans provider requires static_key auth"},
      {ApiType::UmansMessages, AuthFormat::azure_api_key, "auth_format_mismatch: Umans provider expected AnthropicXApiKey or BearerToken, got AzureApiKey"},
  };
  for (const Row& row : rows) {
    std::optional<std::pair<std::string, AuthFormat>> key;
    if (row.format) key = std::pair{std::string("k"), *row.format};
    auto built = construct(provider_entry(row.api_type, "https://vendor.example", key));
    ASSERT_FALSE(built) << row.expected;
    EXPECT_EQ(built.error().display(), "provider error " + row.expected);
  }
  // Umans takes both key schemes; a bad custom header is the client's refusal, unchanged.
  EXPECT_TRUE(construct(provider_entry(ApiType::UmansMessages, "https://u.example", std::pair{std::string("k"), AuthFormat::anthropic_x_api_key})));
  auto entry = provider_entry(ApiType::OpenRouterMessages, "https://o.example", std::pair{std::string("k"), AuthFormat::bearer_token});
  entry.headers = {{"bad header", "v"}};
  EXPECT_EQ(construct(entry).error().display(),
            "provider error invalid_custom_header: invalid custom header name \"bad header\": invalid HTTP header name");
}

TEST(MessagesVendors, ReasoningTables) {
  struct Row {
    ApiType api_type;
    std::string model;
    std::optional<ModelReasoningCapability> capability;
    std::string level;      // "" for none given, "forced" for a forced tool
    std::string expected;   // reasoning_fields
  };
  const std::string disabled = R"({"type":"disabled"})";
  const std::string adaptive = R"({"type":"adaptive","display":"summarized"})";
  const auto eff = [](std::string level) { return R"({"effort":")" + level + R"("})"; };
  const std::vector<Row> rows = {
      {ApiType::DeepseekMessages, "deepseek-v4-pro", effort(true), "", "- -"},
      {ApiType::DeepseekMessages, "deepseek-v4-pro", effort(true), "none", disabled + " -"},
      {ApiType::DeepseekMessages, "deepseek-v4-pro", effort(true), "low", "- " + eff("high")},
      {ApiType::DeepseekMessages, "deepseek-v4-pro", effort(true), "xhigh", "- " + eff("max")},
      {ApiType::DeepseekMessages, "deepseek-v4-pro", effort(true), "max", "- " + eff("max")},
      {ApiType::DeepseekMessages, "deepseek-flash", effort(true), "xhigh", "- " + eff("high")},
      {ApiType::DeepseekMessages, "deepseek-flash", effort(true), "low", "- " + eff("low")},
      {ApiType::DeepseekMessages, "deepseek-v4-flash", effort(true), "max", "- " + eff("max")},
      {ApiType::DeepseekMessages, "DeepSeek-Flash", effort(true), "low", "- " + eff("high")},
      {ApiType::DeepseekMessages, "deepseek-v4-pro", thinking(false), "forced", disabled + " -"},
      {ApiType::ZaiMessages, "glm-5.4", effort(false), "none", disabled + " -"},
      {ApiType::ZaiMessages, "glm-5.4", effort(false), "low", adaptive + " " + eff("low")},
      {ApiType::ZaiMessages, "glm-5.2", effort(false), "low", "- -"},
      {ApiType::ZaiMessages, "glm-5.2", effort(false), "max", adaptive + " " + eff("max")},
      {ApiType::ZaiMessages, "glm-5.3-flashx", effort(false), "high", adaptive + " " + eff("high")},
      {ApiType::ZaiMessages, "glm-5.4", effort(false), "medium", "- -"},
      {ApiType::ZaiMessages, "glm-5.4", effort(false), "xhigh", "- -"},
      {ApiType::ZaiMessages, "glm-6", effort(false), "high", "- -"},
      {ApiType::ZaiMessages, "glm-5.4", effort(true), "forced", "- -"},
      {ApiType::OllamaMessages, "kimi-k3", thinking(false), "none", "- -"},
      {ApiType::OllamaMessages, "kimi-k3", no_reasoning(), "none", disabled + " -"},
      {ApiType::OllamaMessages, "kimi-k3", thinking(true), "none", disabled + " -"},
      {ApiType::OllamaMessages, "kimi-k3", effort(false), "low", "- " + eff("low")},
      {ApiType::OllamaMessages, "kimi-k3", effort(false), "xhigh", "- " + eff("xhigh")},
      {ApiType::OllamaMessages, "kimi-k3", effort(true), "forced", disabled + " -"},
      {ApiType::OllamaMessages, "kimi-k3", effort(false), "forced", "- -"},
      {ApiType::FireworksMessages, "glm-5p3", effort(true), "xhigh", "- " + eff("high")},
      {ApiType::FireworksMessages, "glm-5p3", effort(true), "medium", "- " + eff("medium")},
      {ApiType::FireworksMessages, "glm-5p3", effort(true), "low", "- " + eff("low")},
      {ApiType::FireworksMessages, "glm-5p3", effort(true), "none", disabled + " -"},
      {ApiType::FireworksMessages, "kimi-k3", effort(false), "none", "- -"},
      {ApiType::FireworksMessages, "glm-5p3", std::nullopt, "forced", disabled + " -"},
      {ApiType::OpenRouterMessages, "m", thinking(true), "none", disabled + " -"},
      {ApiType::OpenRouterMessages, "m", effort(false), "none", "- -"},
      {ApiType::OpenRouterMessages, "m", thinking(false), "forced", "- -"},
      {ApiType::OpenRouterMessages, "m", effort(false), "low", adaptive + " " + eff("low")},
      {ApiType::OpenRouterMessages, "m", effort(false, {}), "high", "- -"},
      {ApiType::OpenRouterMessages, "m", thinking(false), "low", adaptive + " -"},
      {ApiType::OpenRouterMessages, "m", no_reasoning(), "xhigh", "- -"},
      {ApiType::UmansMessages, "u", effort(true), "none", "- -"},
      {ApiType::UmansMessages, "u", effort(true), "xhigh", adaptive + " " + eff("xhigh")},
      {ApiType::UmansMessages, "u", no_reasoning(), "low", adaptive + " " + eff("low")},
      {ApiType::UmansMessages, "u", effort(true), "forced", "- -"},
  };
  for (const Row& row : rows) {
    auto p = vendor_at(row.api_type, "https://vendor.example");
    ASSERT_TRUE(p);
    auto built = p->build_request(vendor_turn(row.model, row.capability, row.level));
    ASSERT_TRUE(built) << row.model << " " << row.level << ": " << built.error().display();
    EXPECT_EQ(reasoning_fields(*built), row.expected) << p->texts().display_name << " " << row.model << " " << row.level;
    if (row.level == "forced") {
      EXPECT_EQ(rl::to_json(*built->tool_choice), R"({"type":"tool","name":"grep"})");
    }
  }
  // OpenRouter refuses to switch mandatory thinking off, unless a tool is named.
  auto router = vendor_at(ApiType::OpenRouterMessages, "https://openrouter.example");
  const auto refused = router->build_request(vendor_turn("anthropic/claude-x", thinking(false), "none"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "provider error thinking_disable_unsupported: model anthropic/claude-x has mandatory Thinking reasoning and "
            "cannot disable it");
  EXPECT_EQ(router->request_diagnostics(vendor_turn("anthropic/claude-x", thinking(false), "none")).collection_status,
            RequestDiagnosticsCollectionStatus::unsupported);
  TurnRequest named = vendor_turn("anthropic/claude-x", thinking(false), "");
  named.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"grep"}};
  named.reasoning_effort = core::ReasoningEffort::from_wire("none");
  EXPECT_EQ(reasoning_fields(*router->build_request(named)), "- -");
}

TEST(MessagesVendors, DiagnosticsFamilies) {
  const std::vector<std::pair<ApiType, std::string>> rows = {
      {ApiType::DeepseekMessages, "anthropic_messages"}, {ApiType::ZaiMessages, "anthropic_messages"},
      {ApiType::OllamaMessages, "anthropic-ollama"},     {ApiType::FireworksMessages, "anthropic_messages"},
      {ApiType::OpenRouterMessages, "anthropic_messages"}, {ApiType::UmansMessages, "anthropic_messages"},
  };
  TurnRequest warp = user_turn({"hi"});
  warp.resolved_selection->effective_options.map.insert(*core::RequestOptionKey::make("speed"),
                                                        core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("warp")));
  for (const auto& [api_type, family] : rows) {
    auto p = vendor_at(api_type, "https://vendor.example");
    const auto collected = p->request_diagnostics(user_turn({"hi"}));
    EXPECT_EQ(collected.provider_family, family);
    EXPECT_EQ(collected.collection_status, RequestDiagnosticsCollectionStatus::collected);
    const auto refused = p->request_diagnostics(warp);
    EXPECT_EQ(refused.provider_family, family);
    EXPECT_EQ(refused.collection_status, RequestDiagnosticsCollectionStatus::unsupported);
  }
}

// The headers a vendor chose, in order, without those the client adds to every request.
std::vector<std::string> vendor_headers(const Recorded& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host" || lower == "user-agent" || lower == "accept" || lower == "accept-encoding" ||
        lower == "content-length" || lower == "expect" || lower == "connection" || lower == "transfer-encoding")
      continue;
    out.push_back(name + ": " + value);
  }
  return out;
}

TEST(MessagesVendors, TurnsOverHttpSendTheVendorsHeadersAndReplayTheStream) {
  struct Row {
    ApiType api_type;
    AuthFormat format;
    std::vector<std::string> headers;
  };
  const std::vector<std::string> bearer = {"Content-Type: application/json", "anthropic-version: 2023-06-01",
                                           "Authorization: Bearer sk-vendor", "X-Ostrawind-Session: s-1",
                                           "X-Ostrawind-Conversation: c-1"};
  const std::vector<Row> rows = {
      {ApiType::DeepseekMessages, AuthFormat::bearer_token, bearer},
      {ApiType::ZaiMessages, AuthFormat::bearer_token, bearer},
      {ApiType::OllamaMessages, AuthFormat::bearer_token, bearer},
      {ApiType::FireworksMessages, AuthFormat::bearer_token, bearer},
      {ApiType::OpenRouterMessages, AuthFormat::bearer_token,
       {"Content-Type: application/json", "Authorization: Bearer sk-vendor", "X-Title: Ostrawind",
        "anthropic-version: 2023-06-01", "X-Ostrawind-Session: s-1", "X-Ostrawind-Conversation: c-1"}},
      {ApiType::UmansMessages, AuthFormat::bearer_token,
       {"Content-Type: application/json", "anthropic-version: 2023-06-01", "X-Umans-Websearch-Provider: none",
        "Authorization: Bearer sk-vendor", "X-Ostrawind-Session: s-1", "X-Ostrawind-Conversation: c-1"}},
      {ApiType::UmansMessages, AuthFormat::anthropic_x_api_key,
       {"Content-Type: application/json", "anthropic-version: 2023-06-01", "X-Umans-Websearch-Provider: none",
        "x-api-key: sk-vendor", "X-Ostrawind-Session: s-1", "X-Ostrawind-Conversation: c-1"}},
  };
  TurnRequest request = user_turn({"hello"}, "m-captures");
  request.send_session_header = true;
  request.set_turn_identity(ProviderTurnIdentity{"s-1", "t-1", "c-1", "", {}, std::nullopt});
  rt::Runtime runtime({.worker_threads = 2});
  const auto reference = providers::testing::replay_capture(runtime, "messages_text.sse", request, [](const FakeServer& s) {
    return *construct(provider_entry(ApiType::Anthropic, s.url(""), std::pair{std::string("k"), AuthFormat::bearer_token}));
  });
  for (const Row& row : rows) {
    std::vector<Recorded> seen;
    const auto replays = providers::testing::replay_capture(runtime, "messages_text.sse", request, [&](const FakeServer& s) {
      return ProviderHandle(vendor_at(row.api_type, s.url(""), row.format));
    });
    ASSERT_EQ(replays.size(), reference.size());
    for (std::size_t i = 0; i < replays.size(); ++i) EXPECT_EQ(replays[i].second, reference[i].second);
    // One more turn to look at what the server saw.
    FakeServer server([](const Recorded&) {
      return providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"),
                                            providers::testing::Delivery::whole);
    });
    auto items = runtime.block_on(providers::testing::run_turn(vendor_at(row.api_type, server.url(""), row.format), request));
    ASSERT_TRUE(items);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(vendor_headers(requests[0]), row.headers) << static_cast<int>(row.api_type);
  }
  // The reference is the recorded reply itself, not an error.
  ASSERT_FALSE(reference.empty());
  const auto& lines = reference[0].second;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Hello") != std::string::npos; }));
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("error"); }));
}

TEST(MessagesVendors, ModelListsCarryTheTurnHeaders) {
  FakeServer server([](const Recorded&) { return plain_answer(200, {}, R"({"data":[{"id":"b"},{"id":"a"}]})"); });
  rt::Runtime runtime({.worker_threads = 1});
  for (ApiType api_type : {ApiType::DeepseekMessages, ApiType::ZaiMessages, ApiType::OllamaMessages,
                           ApiType::FireworksMessages, ApiType::UmansMessages, ApiType::OpenRouterMessages}) {
    auto ids = runtime.block_on(vendor_at(api_type, server.url(""))->list_models());
    EXPECT_EQ(ids.value_or(std::vector<std::string>{}), (std::vector<std::string>{"b", "a"}));
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(vendor_headers(seen[i]),
              (std::vector<std::string>{"anthropic-version: 2023-06-01", "Authorization: Bearer sk-vendor"}));
  EXPECT_EQ(vendor_headers(seen[4]), (std::vector<std::string>{"anthropic-version: 2023-06-01", "X-Umans-Websearch-Provider: none",
                                                               "Authorization: Bearer sk-vendor"}));
  EXPECT_EQ(vendor_headers(seen[5]), (std::vector<std::string>{"Authorization: Bearer sk-vendor", "X-Title: Ostrawind"}));
  for (const auto& request : seen) EXPECT_EQ(request.target, "/v1/models");
}

TEST(OpenRouterMessages, HeadersSessionAndCacheMarkers) {
  FakeServer server([](const Recorded& r) {
    if (r.method == "GET") return plain_answer(200, {}, R"({"data":[]})");
    return providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"), providers::testing::Delivery::whole);
  });
  rt::Runtime runtime({.worker_threads = 2});
  // A custom X-TITLE replaces the provider's own; a custom anthropic-version never reaches the catalog.
  auto custom = vendor_at(ApiType::OpenRouterMessages, server.url(""), AuthFormat::bearer_token,
                          {{"X-TITLE", "My Tool"}, {"Anthropic-Version", "1999-01-01"}});
  auto router = std::dynamic_pointer_cast<OpenRouterMessagesProvider>(custom);
  EXPECT_FALSE(router->send_title());
  TurnRequest request = user_turn({"hello"}, "anthropic/claude-fable-5");
  request.model.variant = config::ModelVariant::claude;
  request.set_turn_identity(ProviderTurnIdentity{std::string(300, 's'), "t", "c", "", {}, std::nullopt});
  ASSERT_TRUE(runtime.block_on(providers::testing::run_turn(custom, request)));
  ASSERT_TRUE(runtime.block_on(custom->list_models()));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto posted = vendor_headers(seen[0]);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), "X-TITLE: My Tool"), 1);
  EXPECT_EQ(std::count_if(posted.begin(), posted.end(), [](const std::string& h) { return h.starts_with("X-Title"); }), 0);
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[1].header("anthropic-version"), "");
  EXPECT_EQ(seen[1].header("x-title"), "My Tool");
  // session_id: the session and thread, bounded like a header value.
  const auto body = providers::testing::parse_json(seen[0].body);
  const std::string session(body.as_object().at("session_id").as_string());
  EXPECT_EQ(session.size(), 256u);
  EXPECT_EQ(session, transport::bound_header_value(std::string(300, 's') + "-t"));
  EXPECT_NE(seen[0].body.find("cache_control"), std::string::npos);

  // Markers only for Claude models, and not with provider-managed caching.
  auto plain = vendor_at(ApiType::OpenRouterMessages, "https://openrouter.example");
  TurnRequest openai = user_turn({"hello"}, "openai/gpt-6");
  openai.model.variant = config::ModelVariant::openai;
  openai.instructions = "system";
  EXPECT_EQ(rl::to_json(*plain->build_request(openai)).find("cache_control"), std::string::npos);
  EXPECT_EQ(plain->build_request(openai)->session_id, std::nullopt);
  auto managed = vendor_at(ApiType::OpenRouterMessages, "https://openrouter.example", AuthFormat::bearer_token, {},
                           config::MessagesCacheControlStrategy::provider_managed);
  request.instructions = "system";
  EXPECT_EQ(rl::to_json(*managed->build_request(request)).find("cache_control"), std::string::npos);
  EXPECT_NE(rl::to_json(*plain->build_request(request)).find("cache_control"), std::string::npos);
}

TEST(OpenRouterMessages, CatalogStatusesAndBodies) {
  struct Row {
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string list;       // list_models: the ids or the error
    std::string catalog;    // discover_model_catalog: the model count or the error
  };
  const std::string two = R"({"data":[{"id":"b/m","supported_parameters":["tools","reasoning"]},{"id":"a/m"}]})";
  const std::vector<Row> rows = {
      {200, {}, two, "b/m a/m", "1 model(s)"},
      {401, {}, "", "provider auth failed", "provider auth failed"},
      {403, {}, "", "provider auth failed", "provider auth failed"},
      {404, {}, "", "model_not_found", "model_not_found"},
      {429, {"Retry-After: 7"}, "", "rate_limited 7", "rate_limited 7"},
      {429, {"Retry-After: soon"}, "", "rate_limited -", "rate_limited -"},
      {500, {}, "oops", "transport other: OpenRouter catalog endpoint returned HTTP 500 Internal Server Error",
       "transport other: OpenRouter catalog endpoint returned HTTP 500 Internal Server Error"},
      {200, {}, R"({"data":[{"name":"no id"}]})", "protocol_malformed: OpenRouter catalog response parse failed: ",
       "0 model(s)"},
      {200, {}, "not json", "protocol_malformed: OpenRouter catalog response parse failed: ",
       "openrouter_catalog_parse: failed to parse OpenRouter /v1/models response: "},
      {200, {}, R"({"data":[{"id":"a","id":"b"}]})", "protocol_malformed: OpenRouter catalog response parse failed: ",
       "openrouter_catalog_parse: failed to parse OpenRouter /api/v1/models response: "},
  };
  const auto describe = [](const ProviderError& e) -> std::string {
    if (auto* r = std::get_if<ProviderError::RateLimited>(&e.v))
      return "rate_limited " + (r->retry_after_seconds ? std::to_string(*r->retry_after_seconds) : std::string("-"));
    if (std::holds_alternative<ProviderError::ModelNotFound>(e.v)) {
      EXPECT_EQ(std::get<ProviderError::ModelNotFound>(e.v).detail, std::nullopt);
      return "model_not_found";
    }
    if (auto* t = std::get_if<ProviderError::Transport>(&e.v))
      return "transport " + std::string(t->kind == core::TransportKind::other ? "other" : "?") + ": " + t->message;
    if (auto* m = std::get_if<ProviderError::ProtocolMalformed>(&e.v)) return "protocol_malformed: " + m->detail;
    if (auto* o = std::get_if<ProviderError::Other>(&e.v)) return o->code + ": " + o->message;
    return e.display();
  };
  rt::Runtime runtime({.worker_threads = 1});
  for (const Row& row : rows) {
    FakeServer server([&](const Recorded&) { return plain_answer(row.status, row.headers, row.body); });
    auto p = vendor_at(ApiType::OpenRouterMessages, server.url(""));
    auto list = runtime.block_on(p->list_models());
    std::string got;
    if (list)
      for (const auto& id : *list) got += (got.empty() ? "" : " ") + id;
    else
      got = describe(list.error());
    EXPECT_TRUE(got.starts_with(row.list)) << row.status << " " << row.body << ": " << got;
    auto catalog = runtime.block_on(p->discover_model_catalog());
    got = catalog ? std::to_string(catalog->catalog.models.size()) + " model(s)" : describe(catalog.error());
    EXPECT_TRUE(got.starts_with(row.catalog)) << row.status << " " << row.body << ": " << got;
    for (const auto& seen : server.requests()) {
      EXPECT_EQ(seen.target, "/v1/models");
      EXPECT_EQ(vendor_headers(seen), (std::vector<std::string>{"Authorization: Bearer sk-vendor", "X-Title: Ostrawind"}));
    }
  }
  // A catalog that cannot be reached.
  auto gone = vendor_at(ApiType::OpenRouterMessages, "http://127.0.0.1:" + std::to_string(httpc::testing::free_port()));
  auto failed = runtime.block_on(gone->discover_model_catalog());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(describe(failed.error()).starts_with("transport other: OpenRouter catalog fetch failed: ")) << describe(failed.error());
}

TEST(UmansMessages, WebsearchHeaderOnEveryRequestAndTheCatalog) {
  std::atomic<int> catalog_status{200};
  FakeServer server([&](const Recorded& r) {
    if (r.target == "/v1/models/info")
      return plain_answer(catalog_status.load(), {"Retry-After: 9"},
                          R"({"umans-coder":{"display_name":"Coder","capabilities":{"supports_vision":true}}})");
    if (r.method == "GET") return plain_answer(200, {}, R"({"data":[{"id":"umans-coder"}]})");
    return providers::testing::sse_answer(providers::testing::read_capture("messages_text.sse"), providers::testing::Delivery::whole);
  });
  rt::Runtime runtime({.worker_threads = 2});
  auto p = vendor_at(ApiType::UmansMessages, server.url(""), AuthFormat::anthropic_x_api_key);
  ASSERT_TRUE(runtime.block_on(providers::testing::run_turn(p, user_turn({"hi"}))));
  ASSERT_TRUE(runtime.block_on(p->list_models()));
  auto catalog = runtime.block_on(p->discover_model_catalog());
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->catalog.models.size(), 1u);
  EXPECT_EQ(catalog->catalog.provider, "umans");
  EXPECT_TRUE(catalog->catalog.models[0].config.supports_vision);
  catalog_status = 429;
  auto limited = runtime.block_on(p->discover_model_catalog());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), (ProviderError{ProviderError::RateLimited{std::nullopt}}));
  catalog_status = 502;
  EXPECT_EQ(std::get<ProviderError::Transport>(runtime.block_on(p->discover_model_catalog()).error().v).message,
            "Umans catalog endpoint returned HTTP 502 Bad Gateway");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("x-umans-websearch-provider"), "none") << request.target;
    EXPECT_EQ(request.header("x-api-key"), "sk-vendor") << request.target;
    EXPECT_EQ(request.header("authorization"), "") << request.target;
  }
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[1].target, "/v1/models");
  EXPECT_EQ(seen[2].target, "/v1/models/info");
}

}  // namespace
}  // namespace ow::providers::anthropic
