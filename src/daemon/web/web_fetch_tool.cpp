#include "daemon/web/web_fetch_tool.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/define.hpp"
#include "base/utf8.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/web/http_client.hpp"

namespace ow::daemon::web {

OW_RL_DEFINE(WebFetchInput,
  record<WebFetchInput>("WebFetchInput",
    field<&WebFetchInput::url>("url"),
    field<&WebFetchInput::offset>("offset"),
    field<&WebFetchInput::length>("length"),
    field<&WebFetchInput::extract>("extract"),
    field<&WebFetchInput::no_cache>("no_cache")))

namespace {

constexpr std::string_view kName = "web_fetch";
constexpr std::string_view kToolTarget = "ostrawind_daemon::tools::web_fetch";

std::string shown_type(const std::optional<std::string>& content_type) { return content_type.value_or("<unknown>"); }

void log_success(const WebFetchToolResponse& response) {
  if (const auto* r = std::get_if<WebFetchReadResponse>(&response)) {
    OW_LOG_INFO(kToolTarget, "web_fetch completed", {"url", loggable_url(r->url)}, {"final_url", loggable_url(r->final_url)},
                {"content_type", shown_type(r->content_type)}, {"format", label(r->format)}, {"cached", r->cached},
                {"offset", r->offset}, {"length", r->length});
  } else if (const auto* e = std::get_if<WebFetchExtractResponse>(&response)) {
    OW_LOG_INFO(kToolTarget, "web_fetch extraction completed", {"url", loggable_url(e->url)},
                {"final_url", loggable_url(e->final_url)}, {"content_type", shown_type(e->content_type)},
                {"format", label(e->format)}, {"cached", e->cached});
  } else {
    const auto& d = std::get<WebFetchRedirectResponse>(response);
    OW_LOG_INFO(kToolTarget, "web_fetch redirect returned", {"url", loggable_url(d.url)}, {"status", d.status},
                {"location", loggable_url(d.location)});
  }
}

}  // namespace

rt::Task<core::ToolDefinition> WebFetchTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"url":{"type":"string"},)"
      R"("offset":{"type":"integer","minimum":0,"default":0},)"
      R"("length":{"type":"integer","minimum":1,"maximum":20000,"default":12000},)"
      R"("extract":{"type":"string","description":"Optional request for relevant information to extract from the fetched page."},)"
      R"("no_cache":{"type":"boolean","default":false}},"required":["url"],"additionalProperties":false})");
  co_return core::ToolDefinition{
      std::string(kName),
      "Fetch a specific HTTP or HTTPS URL and return text-like content. Redirects are returned with their status and "
      "resolved destination; Ostrawind does not follow them.",
      schema, std::nullopt, core::builtin_tool_examples(kName)};
}

rt::Task<core::ToolOutput> WebFetchTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<WebFetchInput>(prefix, kName, input);
  if (!parsed) co_return std::move(parsed.error());
  WebFetchRequest request;
  request.url = std::string(base::trim_unicode_whitespace(parsed->url));
  if (request.url.empty()) co_return core::invalid_tool_input(prefix, kName, "`url` must not be empty");
  if (parsed->extract) {
    std::string extract(base::trim_unicode_whitespace(*parsed->extract));
    if (!extract.empty()) request.extract = std::move(extract);
  }
  const std::uint64_t length = parsed->length.value_or(kDefaultPageChars);
  if (length == 0) co_return core::invalid_tool_input(prefix, kName, "`length` must be at least 1");
  request.length = std::min(length, kMaxPageChars);
  request.offset = parsed->offset.value_or(0);
  request.no_cache = parsed->no_cache.value_or(false);

  auto answered = co_await runtime_->extract(std::move(request));
  if (!answered) co_return core::tool_error(answered.error());
  log_success(*answered);
  co_return core::ToolOutput::success(response_json(*answered));
}

std::shared_ptr<const WebFetchRuntime> standalone_web_fetch_runtime(std::shared_ptr<const config::Config> config) {
  TrustRoots roots;
  if (config && config->daemon && config->daemon->tls && config->daemon->tls->trust_store) {
    auto loaded = providers::transport::load_trust_store(*config->daemon->tls->trust_store);
    if (loaded) {
      roots = std::make_shared<const std::vector<std::string>>(std::move(*loaded));
    } else {
      OW_LOG_WARN(kToolTarget, "trust store failed to load during web_fetch client construction",
                  {"error", loaded.error().display()});
    }
  }
  WebFetchClientSlot slot;
  auto built = fetch_http_client_or_default(config ? *config : config::Config{}, roots);
  if (built) slot.client = std::move(*built);
  else slot.construction_failure = std::move(built.error());
  auto shared_slot = std::make_shared<rt::Snapshot<WebFetchClientSlot>>(std::move(slot));
  return std::make_shared<const WebFetchRuntime>([config] { return config; }, std::move(shared_slot),
                                                 new_web_fetch_cache());
}

}  // namespace ow::daemon::web
