#include "daemon/web_search/search.hpp"

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/utf8.hpp"
#include "daemon/web/http_client.hpp"
#include "daemon/web_search/providers.hpp"

namespace ow::daemon::web_search {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::web_search";

constexpr SearchProviderKind kOrder[] = {SearchProviderKind::Brave,    SearchProviderKind::Tavily,
                                         SearchProviderKind::Exa,      SearchProviderKind::Kagi,
                                         SearchProviderKind::Parallel, SearchProviderKind::You};

const std::optional<config::SearchApiKeyProviderConfig>& block_of(const config::SearchProvidersConfig& p,
                                                                  SearchProviderKind kind) {
  switch (kind) {
    case SearchProviderKind::Brave: return p.brave;
    case SearchProviderKind::Tavily: return p.tavily;
    case SearchProviderKind::Exa: return p.exa;
    case SearchProviderKind::Kagi: return p.kagi;
    case SearchProviderKind::Parallel: return p.parallel;
    case SearchProviderKind::You: return p.you;
  }
  return p.brave;
}

// A text in double quotes with the usual backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

std::string_view status_label(std::uint16_t status) {
  if (status == 401) return "unauthorized";
  if (status == 403) return "forbidden";
  if (status == 429) return "rate_limited";
  if (status >= 500 && status <= 599) return "server_error";
  return "upstream_error";
}

std::size_t random_start(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace

std::string_view debug_name(SearchProviderKind kind) {
  switch (kind) {
    case SearchProviderKind::Brave: return "Brave";
    case SearchProviderKind::Tavily: return "Tavily";
    case SearchProviderKind::Exa: return "Exa";
    case SearchProviderKind::Kagi: return "Kagi";
    case SearchProviderKind::Parallel: return "Parallel";
    case SearchProviderKind::You: return "You";
  }
  return "Brave";
}

std::string WebSearchError::debug() const {
  struct Visit {
    std::string operator()(const Transport& e) const { return "Transport { message: " + debug_quoted(e.message) + " }"; }
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const HttpStatus& e) const {
      return fmt::format("HttpStatus {{ provider: {}, status: {} }}", debug_name(e.provider), e.status);
    }
    std::string operator()(const MalformedResponse& e) const {
      return fmt::format("MalformedResponse {{ provider: {} }}", debug_name(e.provider));
    }
  };
  return std::visit(Visit{}, value);
}

std::set<SearchProviderKind> WebSearchProviderHealth::benched_kinds() const {
  std::lock_guard lock(mutex_);
  return benched_;
}
void WebSearchProviderHealth::bench(SearchProviderKind kind) {
  std::lock_guard lock(mutex_);
  benched_.insert(kind);
}
void WebSearchProviderHealth::clear() {
  std::lock_guard lock(mutex_);
  benched_.clear();
}

WebSearchRuntime WebSearchRuntime::from_config_snapshot(std::shared_ptr<const config::EffectiveConfig> config,
                                                        const TrustRoots& trust_store) {
  return WebSearchRuntime{[config = std::move(config)] { return config; },
                          std::make_shared<rt::Snapshot<httpc::Client>>(web::default_web_http_client(trust_store)),
                          std::make_shared<std::atomic<std::size_t>>(0),
                          std::make_shared<WebSearchProviderHealth>()};
}

std::vector<EnabledProviderConfig> enabled_provider_configs(const std::optional<config::SearchIntegrationConfig>& search) {
  std::vector<EnabledProviderConfig> out;
  if (!search) return out;
  for (const SearchProviderKind kind : kOrder) {
    const auto& block = block_of(search->providers, kind);
    if (!block || !block->enabled || base::trim_unicode_whitespace(block->key).empty()) continue;
    out.push_back(EnabledProviderConfig{block->key, kind});
  }
  return out;
}

bool has_enabled_providers(const config::Config& config) {
  return config.integrations && !enabled_provider_configs(config.integrations->search).empty();
}

std::vector<EnabledProviderConfig> select_candidates(const std::vector<EnabledProviderConfig>& enabled,
                                                     config::SearchStrategy strategy, std::atomic<std::size_t>& cursor,
                                                     const WebSearchProviderHealth& health) {
  const std::set<SearchProviderKind> benched = health.benched_kinds();
  std::vector<EnabledProviderConfig> available;
  for (const auto& provider : enabled)
    if (!benched.contains(provider.kind)) available.push_back(provider);
  const std::size_t n = available.size();
  if (n == 0) return available;
  const std::size_t start = strategy == config::SearchStrategy::random
                                ? random_start(n)
                                : cursor.fetch_add(1, std::memory_order_relaxed) % n;
  std::vector<EnabledProviderConfig> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(available[(start + i) % n]);
  return out;
}

core::ToolError map_web_search_error(const WebSearchError& error) {
  using core::ToolError;
  struct Visit {
    ToolError operator()(const WebSearchError::Timeout&) const { return ToolError{ToolError::NetworkTimeout{}}; }
    ToolError operator()(const WebSearchError::HttpStatus& e) const {
      return ToolError{ToolError::Unavailable{
          fmt::format("{} search failed with HTTP {} ({})", core::to_text(e.provider), e.status, status_label(e.status))}};
    }
    ToolError operator()(const WebSearchError::MalformedResponse& e) const {
      return ToolError{ToolError::Unavailable{fmt::format("{} search response was malformed", core::to_text(e.provider))}};
    }
    ToolError operator()(const WebSearchError::Transport& e) const { return ToolError{ToolError::NetworkError{e.message}}; }
  };
  return std::visit(Visit{}, error.value);
}

rt::Task<std::expected<SearchSuccess, core::ToolError>> attempt_candidates(std::vector<EnabledProviderConfig> candidates,
                                                                          std::shared_ptr<const httpc::Client> client,
                                                                          SearchRequest request,
                                                                          std::shared_ptr<WebSearchProviderHealth> health) {
  std::vector<std::pair<SearchProviderKind, WebSearchError>> failures;
  for (const auto& candidate : candidates) {
    auto answered = co_await search_with_provider(*client, candidate, request);
    if (answered) co_return SearchSuccess{candidate.kind, std::move(*answered)};
    const std::string debug = answered.error().debug();
    OW_LOG_WARN(kTarget, "benching failed web-search provider", {"provider", core::to_text(candidate.kind)},
                {"error", debug});
    health->bench(candidate.kind);
    failures.emplace_back(candidate.kind, std::move(answered.error()));
  }
  if (failures.size() == 1) co_return std::unexpected(map_web_search_error(failures.front().second));
  std::string list;
  for (const auto& [kind, error] : failures) {
    if (!list.empty()) list += "; ";
    list += fmt::format("{}: {}", core::to_text(kind), error.debug());
  }
  co_return std::unexpected(core::ToolError{core::ToolError::Unavailable{"all web search providers failed in this call: " + list}});
}

std::string results_json(const std::vector<WebSearchResult>& results) { return rl::to_json_pretty(results); }

}  // namespace ow::daemon::web_search
