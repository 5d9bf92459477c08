// The six hosted search services: each one's request (method, path, authentication, body) and
// the mapping of its answer into results. Stateless; one call is one request.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "daemon/web_search/search.hpp"
#include "httpc/transport_error.hpp"

namespace ow::daemon::web_search {

// The service's host as built (build_settings) followed by its fixed path.
std::string endpoint_url(SearchProviderKind kind);

rt::Task<std::expected<std::vector<WebSearchResult>, WebSearchError>> search_with_provider(
    const httpc::Client& client, const EnabledProviderConfig& provider, const SearchRequest& request);

// Timeout when the client reports one (connect or total), else its text and each cause after ": ".
WebSearchError map_http_client_error(const httpc::TransportError& error);

std::string you_search_body(const SearchRequest& request);
std::string parallel_search_body(const SearchRequest& request);

// ---- Answer records (keys not listed are ignored) ----
struct BraveProfile {
  std::optional<std::string> name;
};
struct BraveResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> description;
  std::optional<std::string> age;
  std::optional<BraveProfile> profile;
};
struct BraveWeb {
  std::vector<BraveResult> results;
};
struct BraveResponse {
  std::optional<BraveWeb> web;
};
struct TavilyResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> content;
  std::optional<double> score;
  std::optional<std::string> favicon;
};
struct TavilyResponse {
  std::vector<TavilyResult> results;
};
struct ExaResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> published_date;
  std::optional<std::string> author;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> highlights;
  std::optional<std::string> summary;
  std::optional<std::string> favicon;
  std::optional<double> score;
};
struct ExaResponse {
  std::vector<ExaResult> results;
};
struct KagiResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> snippet;
  std::optional<std::string> time;
};
struct KagiData {
  std::vector<KagiResult> search;
};
struct KagiResponse {
  KagiData data;
};
struct ParallelResult {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> publish_date;
  std::vector<std::string> excerpts;
};
struct ParallelResponse {
  std::vector<ParallelResult> results;
};
struct YouResult {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> snippets;
  std::optional<std::string> page_age;
};
struct YouResults {
  std::vector<YouResult> web;
};
struct YouResponse {
  YouResults results;
};
OW_RL_DECLARE(BraveProfile);
OW_RL_DECLARE(BraveResult);
OW_RL_DECLARE(BraveWeb);
OW_RL_DECLARE(BraveResponse);
OW_RL_DECLARE(TavilyResult);
OW_RL_DECLARE(TavilyResponse);
OW_RL_DECLARE(ExaResult);
OW_RL_DECLARE(ExaResponse);
OW_RL_DECLARE(KagiResult);
OW_RL_DECLARE(KagiData);
OW_RL_DECLARE(KagiResponse);
OW_RL_DECLARE(ParallelResult);
OW_RL_DECLARE(ParallelResponse);
OW_RL_DECLARE(YouResult);
OW_RL_DECLARE(YouResults);
OW_RL_DECLARE(YouResponse);

// "highlights" (when present and not empty), then "favicon" (when present); none when neither.
std::optional<boost::json::value> exa_result_metadata(const ExaResult& result);
std::vector<WebSearchResult> parse_you_results(const std::vector<YouResult>& entries, std::size_t max_results);
std::vector<WebSearchResult> parse_kagi_results(const std::vector<KagiResult>& entries, std::size_t max_results);
std::vector<WebSearchResult> parse_parallel_results(const std::vector<ParallelResult>& entries, std::size_t max_results);

}  // namespace ow::daemon::web_search
