#include "daemon/web_search/web_search_tool.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/define.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/web_search/providers.hpp"

namespace ow::daemon::web_search {

OW_RL_DEFINE(WebSearchInput,
  record<WebSearchInput>("WebSearchInput",
    field<&WebSearchInput::query>("query"),
    field<&WebSearchInput::max_results>("max_results")))

namespace {

constexpr std::string_view kName = "web_search";
constexpr std::string_view kToolTarget = "ostrawind_daemon::tools::web_search";

core::ToolOutput unavailable(std::string reason) {
  return core::tool_error(core::ToolError{core::ToolError::Unavailable{std::move(reason)}});
}

}  // namespace

rt::Task<core::ToolDefinition> WebSearchTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"query":{"type":"string"},)"
      R"("max_results":{"type":"integer","minimum":1,"maximum":20,"default":5}},)"
      R"("required":["query"],"additionalProperties":false})");
  co_return core::ToolDefinition{std::string(kName),
                                 "Search the web for current information and return relevant results with URLs.", schema,
                                 std::nullopt, core::builtin_tool_examples(kName)};
}

rt::Task<core::ToolOutput> WebSearchTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<WebSearchInput>(prefix, kName, input);
  if (!parsed) co_return std::move(parsed.error());
  SearchRequest request;
  request.query = std::string(base::trim_unicode_whitespace(parsed->query));
  if (request.query.empty()) co_return core::invalid_tool_input(prefix, kName, "`query` must not be empty");
  const std::uint64_t wanted = parsed->max_results.value_or(kDefaultMaxResults);
  if (wanted == 0) co_return core::invalid_tool_input(prefix, kName, "`max_results` must be at least 1");
  request.max_results = std::min(wanted, kMaxResults);

  const std::shared_ptr<const config::EffectiveConfig> config = runtime_.config_slot ? runtime_.config_slot() : nullptr;
  const std::optional<config::SearchIntegrationConfig> none;
  const auto& search = config && config->config.integrations ? config->config.integrations->search : none;
  const config::SearchStrategy strategy = search ? search->strategy : config::SearchStrategy::round_robin;
  const std::vector<EnabledProviderConfig> enabled = enabled_provider_configs(search);
  if (enabled.empty()) co_return unavailable("no web search providers are configured");

  std::shared_ptr<const httpc::Client> client = runtime_.client_slot->load();
  std::vector<EnabledProviderConfig> candidates =
      select_candidates(enabled, strategy, *runtime_.round_robin_cursor, *runtime_.health);
  if (candidates.empty())
    co_return unavailable(
        "all configured web search providers failed earlier in this session; a daemon reload re-enables them");

  auto answered = co_await attempt_candidates(std::move(candidates), std::move(client), request, runtime_.health);
  if (!answered) co_return core::tool_error(answered.error());
  OW_LOG_INFO(kToolTarget, "web_search completed", {"provider", core::to_text(answered->kind)},
              {"query", request.query}, {"result_count", answered->results.size()});
  std::string text;
  try {
    text = results_json(answered->results);
  } catch (const std::exception& e) {
    co_return core::tool_error(
        core::ToolError{core::ToolError::InternalError{std::string("failed to serialize web search response: ") + e.what()}});
  }
  co_return core::ToolOutput::success(std::move(text));
}

}  // namespace ow::daemon::web_search
