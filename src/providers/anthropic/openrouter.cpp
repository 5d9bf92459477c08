#include "providers/anthropic/openrouter.hpp"

#include "base/ascii.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "providers/dynamic_catalog/catalog.hpp"
#include "providers/dynamic_catalog/fetch.hpp"
#include "providers/dynamic_catalog/wire.hpp"

namespace ow::providers::anthropic {

namespace openrouter {

namespace {

constexpr MessagesVendorTexts kOpenRouterTexts{"OpenRouter", "starting OpenRouter streaming turn", "openrouter-messages",
                                               "anthropic_messages"};
constexpr std::string_view kOpenRouterTitle = "Ostrawind";
constexpr std::string_view kOpenRouterService = "OpenRouter";

bool names_tool(const TurnRequest& request) {
  return request.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(request.tool_choice->v);
}

struct OpenRouterReasoning {
  ThinkingPlan plan;
  std::optional<std::string> effort;
};

std::expected<OpenRouterReasoning, core::ProviderError> openrouter_reasoning(const TurnRequest& request) {
  OpenRouterReasoning out;
  if (!request.reasoning_effort) return out;
  const config::ModelReasoningCapability* capability = request.model.reasoning ? &*request.model.reasoning : nullptr;
  if (request.reasoning_effort->is_none_level()) {
    const auto* thinking = capability ? capability->thinking() : nullptr;
    if (names_tool(request) || !thinking) return out;
    if (!thinking->can_disable)
      return std::unexpected(other_error("thinking_disable_unsupported",
                                         "model " + request.model.provider_name +
                                             " has mandatory Thinking reasoning and cannot disable it"));
    out.plan.type = "disabled";
    return out;
  }
  if (!capability || capability->is_no_reasoning()) return out;
  if (const auto* effort = capability->effort()) {
    if (effort->levels.empty()) return out;
    out.effort = std::string(request.reasoning_effort->as_str());
  }
  out.plan = ThinkingPlan{"adaptive", "summarized", std::nullopt};
  return out;
}

}  // namespace

std::expected<MessagesRequest, core::ProviderError> build_messages_request(const OpenRouterMessagesProvider& provider,
                                                                           const TurnRequest& request) {
  auto lowered = lowering::lower_request_options(request, lowering::Route::openrouter_messages,
                                                 config::ApiType::OpenRouterMessages);
  if (!lowered) return std::unexpected(lowering::lowering_error(lowered.error()));
  auto reasoning = OW_TRY(openrouter_reasoning(request));
  const bool markers = provider.cache_breakpoints() && request.model.variant == config::ModelVariant::claude;
  return anthropic::build_messages_request(request, reasoning.plan, std::move(reasoning.effort), false, markers, *lowered);
}

core::ProviderError map_openrouter_catalog_error(const httpc::Response& response) {
  return dynamic_catalog::map_catalog_status(kOpenRouterService, response, true);
}

}  // namespace openrouter

std::expected<std::shared_ptr<OpenRouterMessagesProvider>, core::ProviderError> OpenRouterMessagesProvider::new_with_roots(
    const config::ProviderConfig& config, const transport::ExtraTrustRoots& extra_roots) {
  auto key = OW_TRY(auth::bearer_vendor_key(config, openrouter::kOpenRouterTexts.display_name));
  bool send_title = true;
  rl::ordered_map<std::string, std::string> catalog_headers;
  for (const auto& [name, value] : config.headers) {
    if (base::ascii_iequal(name, "x-title")) send_title = false;
    if (!base::ascii_iequal(name, "anthropic-version")) catalog_headers.insert_or_assign(name, value);
  }
  auto client = OW_TRY(transport::build_provider_client(extra_roots, config.headers));
  auto catalog_client = OW_TRY(transport::build_provider_client(extra_roots, catalog_headers));
  std::shared_ptr<OpenRouterMessagesProvider> provider(
      new OpenRouterMessagesProvider(openrouter::kOpenRouterTexts, config.url, std::move(key), std::move(client)));
  provider->catalog_client_ = std::move(catalog_client);
  provider->send_title_ = send_title;
  provider->cache_breakpoints_ =
      !config.cache_control_strategy ||
      *config.cache_control_strategy == config::MessagesCacheControlStrategy::anthropic_breakpoints;
  return provider;
}

std::expected<MessagesRequest, core::ProviderError> OpenRouterMessagesProvider::build_request(const TurnRequest& request) const {
  auto built = openrouter::build_messages_request(*this, request);
  if (built && request.turn_identity) built->session_id = transport::compose_session_header_value(*request.turn_identity);
  return built;
}

void OpenRouterMessagesProvider::apply_auth(httpc::Request& request) const {
  transport::set_header(request, "Authorization", "Bearer " + api_key_);
  if (send_title_) transport::set_header(request, "X-Title", std::string(openrouter::kOpenRouterTitle));
}

void OpenRouterMessagesProvider::apply_vendor_headers(httpc::Request& request) const {
  apply_auth(request);
  transport::set_header(request, "anthropic-version", std::string(kAnthropicVersion));
}

Task<std::expected<httpc::Response, core::ProviderError>> OpenRouterMessagesProvider::send_openrouter_catalog_request() const {
  using Result = std::expected<httpc::Response, core::ProviderError>;
  auto url = transport::provider_endpoint_url(base_url_, "/v1/models");
  if (!url) co_return Result(std::unexpect, std::move(url.error()));
  httpc::Request get;
  get.url = std::move(*url);
  get.timeout = transport::kModelListTimeout;
  apply_auth(get);
  auto send = dynamic_catalog::send_catalog_request(catalog_client_, std::move(get),
                                                    std::string(openrouter::kOpenRouterService), true);
  co_return co_await std::move(send);
}

Task<std::expected<std::vector<std::string>, core::ProviderError>> OpenRouterMessagesProvider::list_models() {
  using Result = std::expected<std::vector<std::string>, core::ProviderError>;
  auto send = send_openrouter_catalog_request();
  OW_CO_TRY(auto response, co_await std::move(send));
  auto body = co_await response.body.read_all();
  const auto malformed = [](const std::string& text) {
    return core::ProviderError{core::ProviderError::ProtocolMalformed{"OpenRouter catalog response parse failed: " + text}};
  };
  if (!body) co_return Result(std::unexpect, malformed(body.error().display()));
  auto parsed = rl::try_from_json<dynamic_catalog::OpenRouterModelsListResponse>(*body);
  if (!parsed) co_return Result(std::unexpect, malformed(parsed.error().display()));
  std::vector<std::string> ids;
  ids.reserve(parsed->data.size());
  for (auto& entry : parsed->data) ids.push_back(std::move(entry.id));
  co_return ids;
}

Task<std::expected<DiscoveredCatalogListing, core::ProviderError>> OpenRouterMessagesProvider::discover_model_catalog() {
  auto send = send_openrouter_catalog_request();
  OW_CO_TRY(auto response, co_await std::move(send));
  auto read = dynamic_catalog::read_catalog_document(std::move(response), "openrouter_catalog_parse",
                                                     "OpenRouter /v1/models");
  OW_CO_TRY(auto document, co_await std::move(read));
  co_return dynamic_catalog::listing_of(dynamic_catalog::parse_openrouter_catalog("openrouter", document.root()), document.root());
}

}  // namespace ow::providers::anthropic
