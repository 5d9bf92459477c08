// The Chat Completions providers of other vendors: construction refusals, the bodies of the
// profile table against a golden file (testdata/chat_vendor_bodies.golden), the profiles' edge
// rows, and turns, model lists and the Neuralwatt catalog against the real client and a fake
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "providers/factory.hpp"
#include "providers/openai_chat/opencode_go.hpp"
#include "providers/openai_chat/vendor.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers::openai_chat {
namespace {

using config::ApiType;
using config::AuthFormat;
using config::ModelReasoningCapability;
using core::ContentBlock;
using core::Message;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using providers::testing::plain_answer;
using providers::testing::provider_entry;
using providers::testing::user_turn;

struct VendorRow {
  const char* key;   // the golden file's name for the vendor
  ApiType api_type;
  const char* name;
  const char* family;
};
const VendorRow kVendors[] = {
    {"deepinfra", ApiType::DeepInfraChatCompletions, "DeepInfra", "deepinfra_chat_completions"},
    {"xiaomi", ApiType::XiaomiChatCompletions, "Xiaomi", "openai_chat_completions"},
    {"moonshot", ApiType::MoonshotChatCompletions, "Moonshot", "moonshot_chat_completions"},
    {"neuralwatt", ApiType::NeuralwattChatCompletions, "Neuralwatt", "neuralwatt_chat_completions"},
    {"mistral", ApiType::MistralChatCompletions, "Mistral", "mistral_chat_completions"},
    {"qwen", ApiType::QwenCloudChatCompletions, "QwenCloud", "qwen_cloud_chat_completions"},
    {"google_ai", ApiType::GoogleAiChatCompletions, "Google AI", "openai_chat_completions"},
    {"opencode_go", ApiType::OpencodeGoChatCompletions, "OpenCode Go", "opencode_go_chat_completions"},
};

std::expected<ProviderHandle, ProviderError> construct_vendor(const config::ProviderConfig& entry) {
  return DefaultProviderFactory().construct(entry);
}

std::shared_ptr<ChatVendorProvider> chat_vendor(ApiType api_type, std::string url = "https://vendor.example/v1") {
  auto built = construct_vendor(provider_entry(api_type, std::move(url), std::pair{std::string("sk-chat"), AuthFormat::bearer_token}));
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return built ? std::dynamic_pointer_cast<ChatVendorProvider>(*built) : nullptr;
}

Message vendor_user(std::string text) { return Message{Message::User{std::move(text), {}, {}, {}}}; }
Message vendor_assistant(std::vector<ContentBlock> blocks) { return Message{Message::Assistant{std::move(blocks), {}, {}, {}, false}}; }
Message tool_image_result() {
  core::ToolResultContent::Image image{"image/png", rl::Bytes{{1, 2, 3}}, "a chart"};
  return Message{Message::ToolResult{
      {core::ToolResult{"call_1", core::ToolResultContent::image(image), std::nullopt, std::nullopt, std::nullopt}}, {}, {}}};
}

ModelReasoningCapability effort_levels() {
  return {ModelReasoningCapability::Effort{"custom", false, {"low", "medium", "high"}, std::nullopt}};
}

// A turn at `model` for one of the table's columns: "absent", "none", "t", "medium" or "forced".
TurnRequest column_turn(const std::string& column, std::string model = "kimi-k3") {
  TurnRequest request = user_turn({"hello"}, std::move(model));
  request.model.reasoning = effort_levels();
  request.model.max_tokens = 32000;
  request.model.max_output_tokens_per_turn = 4096;
  if (column == "forced") {
    request.reasoning_effort = core::ReasoningEffort::from_wire("medium");
    request.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{"grep"}});
  } else if (column != "absent") {
    request.reasoning_effort = core::ReasoningEffort::from_wire(column);
  }
  return request;
}

std::string golden_path() { return std::string(OW_SOURCE_DIR) + "/src/providers/testdata/chat_vendor_bodies.golden"; }

TEST(ChatVendors, ConstructionRefusals) {
  for (const VendorRow& v : kVendors) {
    auto none = construct_vendor(provider_entry(v.api_type, "https://vendor.example/v1"));
    ASSERT_FALSE(none) << v.name;
    EXPECT_EQ(none.error().display(), "provider error auth_kind_mismatch: " + std::string(v.name) + " provider requires static_key auth");
    for (const auto& [format, shown] : {std::pair{AuthFormat::anthropic_x_api_key, "AnthropicXApiKey"},
                                        std::pair{AuthFormat::azure_api_key, "AzureApiKey"}}) {
      auto refused = construct_vendor(provider_entry(v.api_type, "https://vendor.example/v1", std::pair{std::string("k"), format}));
      ASSERT_FALSE(refused) << v.name;
      EXPECT_EQ(refused.error().display(), "provider error auth_format_mismatch: " + std::string(v.name) +
                                               " provider expected BearerToken, got " + shown);
    }
  }
}

// Every vendor by every column of the reasoning table, against the golden file. With
// OW_WRITE_GOLDEN=1 the file is written instead (review the difference before committing it).
TEST(ChatVendors, ProfileTableBodies) {
  std::string got;
  for (const VendorRow& v : kVendors) {
    auto p = chat_vendor(v.api_type);
    for (const char* column : {"absent", "none", "t", "medium", "forced"}) {
      auto built = p->build_chat_request(column_turn(column));
      ASSERT_TRUE(built) << v.key << " " << column << ": " << built.error().display();
      got += std::string(v.key) + " " + column + " " + rl::to_json(*built) + "\n";
    }
  }
  if (std::getenv("OW_WRITE_GOLDEN")) {
    std::ofstream(golden_path()) << got;
    GTEST_SKIP() << "wrote " << golden_path();
  }
  std::ifstream in(golden_path());
  std::stringstream expected;
  expected << in.rdbuf();
  const auto want = expected.str();
  // Line by line, so that a failure names the row.
  std::istringstream got_lines(got), want_lines(want);
  std::string g, w;
  while (std::getline(want_lines, w)) {
    ASSERT_TRUE(std::getline(got_lines, g)) << "missing row: " << w;
    EXPECT_EQ(g, w);
  }
  EXPECT_FALSE(std::getline(got_lines, g)) << "extra row: " << g;
}

TEST(ChatVendors, ProfileEdgeRows) {
  const std::string neuralwatt_refusal =
      "provider error image_requires_vision: model 'kimi-k3' is configured with supports_vision: false, but its request "
      "history carries image content from a tool result. Ostrawind refuses to send it because the Neuralwatt endpoint "
      "silently drops images for text-only models. Switch to a vision-capable model or clear the image-bearing history.";
  std::string mistral_refusal = neuralwatt_refusal;
  mistral_refusal.replace(mistral_refusal.find("the Neuralwatt endpoint"), 23, "the Mistral endpoint");
  for (const auto& [api_type, refusal] : {std::pair{ApiType::NeuralwattChatCompletions, neuralwatt_refusal},
                                          std::pair{ApiType::MistralChatCompletions, mistral_refusal}}) {
    auto p = chat_vendor(api_type);
    TurnRequest image_in_user = column_turn("absent");
    image_in_user.messages.push_back(Message{Message::ImageReference{"/p.png", "image/png", rl::Bytes{{255}}, 1, {}, {}}});
    EXPECT_TRUE(p->build_chat_request(image_in_user));
    // An option no route takes: the image refusal comes first, before anything is lowered.
    TurnRequest image_in_tool = column_turn("absent");
    image_in_tool.messages.push_back(tool_image_result());
    image_in_tool.resolved_selection->effective_options.map.insert(
        *core::RequestOptionKey::make("colour"), core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("red")));
    EXPECT_EQ(p->build_chat_request(image_in_tool).error().display(), refusal);
    image_in_tool.model.supports_vision = true;
    EXPECT_EQ(std::get<ProviderError::Other>(p->build_chat_request(image_in_tool).error().v).code, "request_option_lowering");
  }

  // Reasoning in the history: Google AI and Mistral strip it with one warning each; Xiaomi sends it.
  for (const auto& [api_type, dialect] : {std::pair{ApiType::GoogleAiChatCompletions, "google_ai"},
                                          std::pair{ApiType::MistralChatCompletions, "mistral"},
                                          std::pair{ApiType::XiaomiChatCompletions, ""}}) {
    base::log::Capture capture;
    TurnRequest request = column_turn("absent");
    request.messages.push_back(vendor_assistant({ContentBlock{ContentBlock::Thinking{"pondering", "sig"}},
                                                 ContentBlock{ContentBlock::Text{"answer", std::nullopt}}}));
    request.messages.push_back(vendor_user("more"));
    const std::string body = rl::to_json(*chat_vendor(api_type)->build_chat_request(request));
    const auto warned = capture.lines_with_message("stripped thinking blocks from assistant chat history");
    if (std::string(dialect).empty()) {
      EXPECT_NE(body.find(R"("reasoning_content":"pondering")"), std::string::npos) << body;
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_EQ(body.find("pondering"), std::string::npos) << body;
    ASSERT_EQ(warned.size(), 1u) << dialect;
    EXPECT_NE(warned[0].find(std::string(R"("dialect":")") + dialect + "\""), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(R"("messages_considered":1)"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(R"("thinking_messages_stripped":1)"), std::string::npos) << warned[0];
  }

  // Neuralwatt takes the model's limit only.
  TurnRequest per_turn = column_turn("absent");
  per_turn.model.max_tokens.reset();
  EXPECT_EQ(chat_vendor(ApiType::NeuralwattChatCompletions)->build_chat_request(per_turn)->max_tokens, std::nullopt);
  EXPECT_EQ(chat_vendor(ApiType::XiaomiChatCompletions)->build_chat_request(per_turn)->max_tokens, 4096u);

  // Moonshot refuses to switch off thinking it cannot, before lowering; mandatory thinking builds bare.
  auto moonshot = chat_vendor(ApiType::MoonshotChatCompletions);
  TurnRequest mandatory = column_turn("none");
  mandatory.model.reasoning = ModelReasoningCapability{ModelReasoningCapability::Thinking{true}};
  mandatory.resolved_selection->effective_options.map.insert(
      *core::RequestOptionKey::make("colour"), core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("red")));
  EXPECT_EQ(std::get<ProviderError::Other>(moonshot->build_chat_request(mandatory).error().v).code, "thinking_disable_unsupported");
  TurnRequest fixed = column_turn("none");
  fixed.model.reasoning = ModelReasoningCapability{ModelReasoningCapability::Thinking{false}};
  auto bare = moonshot->build_chat_request(fixed);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->reasoning_effort, std::nullopt);
  EXPECT_EQ(bare->extra_body, ChatExtraBody{});

  // Mistral sends reasoning_effort for effort models only.
  TurnRequest thinking_model = column_turn("medium");
  thinking_model.model.reasoning = ModelReasoningCapability{ModelReasoningCapability::Thinking{true}};
  EXPECT_EQ(chat_vendor(ApiType::MistralChatCompletions)->build_chat_request(thinking_model)->reasoning_effort, std::nullopt);

  // OpenCode Go's GLM exceptions.
  struct GlmRow {
    std::string model, column, thinking, effort;
  };
  const std::vector<GlmRow> glm = {
      {"glm-5.3", "forced", "-", "-"},        {"glm-5.2", "forced", "-", "-"},
      {"glm-5.3-flash", "forced", "-", "-"},  {"glm-5.4", "forced", "disabled", "-"},
      {"glm-5.3-flash", "none", "-", "-"},    {"glm-5.3", "none", "disabled", "-"},
      {"glm-5.3-flash", "t", "-", "-"},       {"glm-5.3", "t", "enabled", "-"},
      {"glm-5.3-flash", "medium", "-", "medium"}, {"GLM-5.3-Flash", "medium", "enabled", "medium"},
  };
  auto go = chat_vendor(ApiType::OpencodeGoChatCompletions);
  for (const GlmRow& row : glm) {
    auto built = go->build_chat_request(column_turn(row.column, row.model));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->extra_body.thinking ? built->extra_body.thinking->type : "-", row.thinking) << row.model << " " << row.column;
    EXPECT_EQ(built->reasoning_effort.value_or("-"), row.effort) << row.model << " " << row.column;
  }
}

TEST(ChatVendors, DiagnosticsAreUnsupportedWithTheFamily) {
  for (const VendorRow& v : kVendors) {
    const auto d = chat_vendor(v.api_type)->request_diagnostics(column_turn("medium"));
    EXPECT_EQ(d.provider_family, v.family);
    EXPECT_EQ(d.collection_status, RequestDiagnosticsCollectionStatus::unsupported);
  }
}

// The headers a vendor chose, in order, without those the client adds to every request.
std::vector<std::string> chosen_chat_headers(const Recorded& request) {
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

TEST(ChatVendors, TurnsOverHttp) {
  TurnRequest request = user_turn({"hello"}, "m-captures");
  request.send_session_header = true;
  request.set_turn_identity(ProviderTurnIdentity{"s-1", "t-1", "c-1", "", {}, std::nullopt});
  rt::Runtime runtime({.worker_threads = 2});
  const auto reference = providers::testing::replay_capture(runtime, "chat_text.sse", request, [](const FakeServer& s) {
    return *construct_vendor(provider_entry(ApiType::OpenAiChatCompletions, s.url("/v1"), std::pair{std::string("k"), AuthFormat::bearer_token}));
  });
  ASSERT_FALSE(reference.empty());
  for (const VendorRow& v : kVendors) {
    const auto replays = providers::testing::replay_capture(runtime, "chat_text.sse", request, [&](const FakeServer& s) {
      return ProviderHandle(chat_vendor(v.api_type, s.url("/v1")));
    });
    ASSERT_EQ(replays.size(), reference.size());
    for (std::size_t i = 0; i < replays.size(); ++i) {
      // DeepInfra's form reports an inference outcome of its own at the end.
      if (v.api_type == ApiType::DeepInfraChatCompletions) {
        ASSERT_GE(replays[i].second.size(), reference[i].second.size() - 1) << v.key;
        EXPECT_EQ(std::vector<std::string>(replays[i].second.begin(), replays[i].second.begin() + 3),
                  std::vector<std::string>(reference[i].second.begin(), reference[i].second.begin() + 3)) << v.key;
        continue;
      }
      EXPECT_EQ(replays[i].second, reference[i].second) << v.key;
    }
    FakeServer server([](const Recorded&) {
      return providers::testing::sse_answer(providers::testing::read_capture("chat_text.sse"), providers::testing::Delivery::whole);
    });
    ASSERT_TRUE(runtime.block_on(providers::testing::run_turn(chat_vendor(v.api_type, server.url("/v1")), request)));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    std::vector<std::string> expected = {"Content-Type: application/json", "Authorization: Bearer sk-chat",
                                         "X-Ostrawind-Session: s-1", "X-Ostrawind-Conversation: c-1"};
    if (v.api_type == ApiType::OpencodeGoChatCompletions) expected.push_back("x-opencode-session: s-1-t-1");
    EXPECT_EQ(chosen_chat_headers(seen[0]), expected) << v.key;
  }
}

TEST(ChatVendors, OpencodeGoSessionHeader) {
  httpc::Request post;
  TurnRequest request = user_turn({"x"});
  OpencodeGoChatCompletionsProvider::apply_session_header(post, request);
  EXPECT_TRUE(post.headers.empty());   // no turn identity: no header
  request.set_turn_identity(ProviderTurnIdentity{std::string(200, 's'), std::string(100, 't'), "c", "", {}, std::nullopt});
  OpencodeGoChatCompletionsProvider::apply_session_header(post, request);
  ASSERT_EQ(post.headers.size(), 1u);
  EXPECT_EQ(post.headers[0].first, "x-opencode-session");
  const std::string& value = post.headers[0].second;
  EXPECT_EQ(value.size(), 256u);
  EXPECT_EQ(value.substr(0, 191), std::string(191, 's'));
  EXPECT_EQ(value[191], '-');
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef", 192), std::string::npos);
  // A value that cannot be a header is left out, with a warning.
  base::log::Capture capture;
  httpc::Request bad;
  request.set_turn_identity(ProviderTurnIdentity{"s\n1", "t", "c", "", {}, std::nullopt});
  OpencodeGoChatCompletionsProvider::apply_session_header(bad, request);
  EXPECT_TRUE(bad.headers.empty());
  EXPECT_EQ(capture.lines_with_message("could not apply OpenCode Go session header").size(), 1u);
}

TEST(ChatVendors, DeepInfraLowersBeforeTheTurnStarts) {
  base::log::Capture capture;
  rt::Runtime runtime({.worker_threads = 1});
  TurnRequest request = column_turn("medium");
  request.resolved_selection->effective_options.map.insert(
      *core::RequestOptionKey::make("speed"), core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("fast")));
  auto refused = runtime.block_on(providers::testing::run_turn(chat_vendor(ApiType::DeepInfraChatCompletions), request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<ProviderError::Other>(refused.error().v).code, "request_option_lowering");
  EXPECT_TRUE(capture.lines_with_message("starting DeepInfra chat-completions streaming turn").empty());
  // The others announce the turn before their builder refuses it.
  auto xiaomi = runtime.block_on(providers::testing::run_turn(chat_vendor(ApiType::XiaomiChatCompletions), request));
  ASSERT_FALSE(xiaomi);
  const auto started = capture.lines_with_message("starting Xiaomi chat-completions streaming turn");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("ostrawind_providers::openai_chat::xiaomi"), std::string::npos) << started[0];
}

// The keys of a captured line's "fields", in order.
std::vector<std::string> field_names(const std::string& line) {
  std::vector<std::string> out;
  const rl::Json parsed = providers::testing::parse_json(line);
  for (const auto& member : parsed.as_object().at("fields").as_object()) out.emplace_back(member.key());
  return out;
}

TEST(ChatVendors, TurnStartEventFields) {
  base::log::Capture capture;
  rt::Runtime runtime({.worker_threads = 2});
  FakeServer server([](const Recorded&) {
    return providers::testing::sse_answer(providers::testing::read_capture("chat_text.sse"), providers::testing::Delivery::whole);
  });
  const std::vector<std::string> fields = {"message", "provider", "provider_url", "model", "history_len", "has_tools", "has_tool_choice"};
  const char* starts[] = {"starting DeepInfra chat-completions streaming turn", "starting Xiaomi chat-completions streaming turn",
                          "starting Moonshot chat-completions streaming turn", "starting Neuralwatt chat-completions streaming turn",
                          "starting Mistral chat-completions streaming turn", "starting QwenCloud chat-completions streaming turn",
                          "starting Google AI chat-completions streaming turn", "starting OpenCode Go chat-completions streaming turn"};
  for (std::size_t i = 0; i < std::size(kVendors); ++i) {
    ASSERT_TRUE(runtime.block_on(providers::testing::run_turn(chat_vendor(kVendors[i].api_type, server.url("/v1")), column_turn("medium"))));
    const auto lines = capture.lines_with_message(starts[i]);
    ASSERT_EQ(lines.size(), 1u) << starts[i];
    EXPECT_EQ(field_names(lines[0]), fields) << lines[0];
  }
  // DeepInfra names the tier it asked for between history_len and has_tools.
  TurnRequest tiered = column_turn("medium", "deepseek-ai/DeepSeek-V4-Pro");
  tiered.catalog_model_name = "deepinfra";   // the catalog that declares the model's tiers
  tiered.resolved_selection->effective_options.map.insert(
      *core::RequestOptionKey::make("service_tier"), core::RequestOptionValue::open(*core::BoundedRequestOptionString::make("flex")));
  capture.clear();
  auto items = runtime.block_on(providers::testing::run_turn(chat_vendor(ApiType::DeepInfraChatCompletions, server.url("/v1")), tiered));
  ASSERT_TRUE(items) << items.error().display();
  const auto lines = capture.lines_with_message(starts[0]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field_names(lines[0]), (std::vector<std::string>{"message", "provider", "provider_url", "model", "history_len",
                                                             "requested_service_tier", "has_tools", "has_tool_choice"}));
  EXPECT_NE(lines[0].find(R"("requested_service_tier":"flex")"), std::string::npos) << lines[0];
  // The served tier of the stream ("default") comes back in the inference outcome.
  const auto shown = providers::testing::shown(*items);
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& l) {
    return l.find("inference_outcome") != std::string::npos && l.find("\"default\"") != std::string::npos;
  })) << shown.back();
  // Without a resolved selection the turn streams and reports no outcome.
  TurnRequest bare = column_turn("medium");
  bare.resolved_selection.reset();
  auto unreported = runtime.block_on(providers::testing::run_turn(chat_vendor(ApiType::DeepInfraChatCompletions, server.url("/v1")), bare));
  ASSERT_TRUE(unreported);
  const auto bare_shown = providers::testing::shown(*unreported);
  EXPECT_TRUE(std::none_of(bare_shown.begin(), bare_shown.end(), [](const std::string& l) { return l.find("inference_outcome") != std::string::npos; }));
  EXPECT_TRUE(std::any_of(bare_shown.begin(), bare_shown.end(), [](const std::string& l) { return l.find("text_delta") != std::string::npos || l.find("\"Hi") != std::string::npos; }));
}

TEST(ChatVendors, ModelListsAndTheNeuralwattCatalog) {
  FakeServer server([](const Recorded&) {
    return plain_answer(200, {}, R"({"data":[{"id":"models/gemini-4-pro"},{"id":"tuned/models/x"},{"id":"models/"}]})");
  });
  rt::Runtime runtime({.worker_threads = 1});
  auto google = runtime.block_on(chat_vendor(ApiType::GoogleAiChatCompletions, server.url("/v1"))->list_models());
  EXPECT_EQ(google.value_or(std::vector<std::string>{}), (std::vector<std::string>{"gemini-4-pro", "tuned/models/x", ""}));
  auto xiaomi = runtime.block_on(chat_vendor(ApiType::XiaomiChatCompletions, server.url("/v1"))->list_models());
  EXPECT_EQ(xiaomi.value_or(std::vector<std::string>{}).front(), "models/gemini-4-pro");
  auto qwen = runtime.block_on(chat_vendor(ApiType::QwenCloudChatCompletions, server.url("/v1"))->list_models());
  ASSERT_FALSE(qwen);
  EXPECT_EQ(std::get<ProviderError::Other>(qwen.error().v).code, "list_models_unsupported");
  const auto listed = server.requests();
  ASSERT_EQ(listed.size(), 2u);   // nothing for Qwen Cloud
  for (const auto& seen : listed) {
    EXPECT_EQ(seen.target, "/v1/models");
    EXPECT_EQ(chosen_chat_headers(seen), std::vector<std::string>{"Authorization: Bearer sk-chat"});
  }

  struct Row {
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {200, {}, providers::testing::read_capture("catalog_neuralwatt.json"), "3 models, 1 warning"},
      {429, {"Retry-After: 30"}, "", "rate_limited -"},
      {500, {}, "secret body", "transport: Neuralwatt catalog endpoint returned HTTP 500 Internal Server Error"},
      {403, {}, "", "provider auth failed"},
      {404, {}, "", "model_not_found"},
      {200, {}, "<html>", "neuralwatt_catalog_parse: failed to parse Neuralwatt /v1/models response: "},
  };
  for (const Row& row : rows) {
    FakeServer catalog([&](const Recorded&) { return plain_answer(row.status, row.headers, row.body); });
    auto got = runtime.block_on(chat_vendor(ApiType::NeuralwattChatCompletions, catalog.url("/v1"))->discover_model_catalog());
    std::string shown;
    if (got) {
      shown = std::to_string(got->catalog.models.size()) + " models, " + std::to_string(got->catalog.warnings.size()) + " warning";
      EXPECT_EQ(got->catalog.provider, "neuralwatt");
    } else if (auto* r = std::get_if<ProviderError::RateLimited>(&got.error().v)) {
      shown = "rate_limited " + (r->retry_after_seconds ? std::to_string(*r->retry_after_seconds) : std::string("-"));
    } else if (auto* t = std::get_if<ProviderError::Transport>(&got.error().v)) {
      shown = "transport: " + t->message;
      EXPECT_EQ(t->kind, core::TransportKind::other);
    } else if (auto* o = std::get_if<ProviderError::Other>(&got.error().v)) {
      shown = o->code + ": " + o->message;
    } else if (std::holds_alternative<ProviderError::ModelNotFound>(got.error().v)) {
      shown = "model_not_found";
    } else {
      shown = got.error().display();
    }
    EXPECT_TRUE(shown.starts_with(row.expected)) << row.status << ": " << shown;
    const auto seen = catalog.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-chat");
  }
}

}  // namespace
}  // namespace ow::providers::openai_chat
