#include "daemon/web_search/providers.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "build_settings/build_settings.hpp"

namespace ow::daemon::web_search {
namespace {

// An answer larger than this is treated as unreadable rather than held in memory.
constexpr std::size_t kMaxAnswerBytes = 8u << 20;

std::string_view host_of(SearchProviderKind kind) {
  switch (kind) {
    case SearchProviderKind::Brave: return build_settings::web_search_brave_url();
    case SearchProviderKind::Tavily: return build_settings::web_search_tavily_url();
    case SearchProviderKind::Exa: return build_settings::web_search_exa_url();
    case SearchProviderKind::Kagi: return build_settings::web_search_kagi_url();
    case SearchProviderKind::Parallel: return build_settings::web_search_parallel_url();
    case SearchProviderKind::You: return build_settings::web_search_you_url();
  }
  return {};
}

std::string_view path_of(SearchProviderKind kind) {
  switch (kind) {
    case SearchProviderKind::Brave: return "/res/v1/web/search";
    case SearchProviderKind::Tavily: return "/search";
    case SearchProviderKind::Exa: return "/search";
    case SearchProviderKind::Kagi: return "/api/v1/search";
    case SearchProviderKind::Parallel: return "/v1/search";
    case SearchProviderKind::You: return "/v1/search";
  }
  return {};
}

std::string compact(const boost::json::object& body) { return boost::json::serialize(body); }

std::uint64_t count_of(const SearchRequest& request) { return std::min(request.max_results, kMaxResults); }

// The request of the candidate's kind, key included.
httpc::Request request_for(const EnabledProviderConfig& provider, const SearchRequest& request) {
  const std::string url = endpoint_url(provider.kind);
  const std::uint64_t n = count_of(request);
  switch (provider.kind) {
    case SearchProviderKind::Brave: {
      boost::urls::url target(url);
      target.params().append({"q", request.query});
      target.params().append({"count", std::to_string(n)});
      httpc::Request r;
      r.method = "GET";
      r.url = std::string(target.buffer());
      r.headers.emplace_back("X-Subscription-Token", provider.key);
      return r;
    }
    case SearchProviderKind::Tavily: {
      auto r = httpc::Request::json("POST", url, compact({{"query", request.query}, {"max_results", n}}));
      r.headers.emplace_back("Authorization", "Bearer " + provider.key);
      return r;
    }
    case SearchProviderKind::Exa: {
      boost::json::object contents{{"text", true}, {"highlights", true}, {"summary", true}};
      auto r = httpc::Request::json("POST", url,
                                    compact({{"query", request.query}, {"numResults", n}, {"contents", std::move(contents)}}));
      r.headers.emplace_back("x-api-key", provider.key);
      return r;
    }
    case SearchProviderKind::Kagi: {
      auto r = httpc::Request::json("POST", url,
                                    compact({{"query", request.query}, {"workflow", "search"}, {"limit", n}}));
      r.headers.emplace_back("Authorization", "Bearer " + provider.key);
      return r;
    }
    case SearchProviderKind::Parallel: {
      auto r = httpc::Request::json("POST", url, parallel_search_body(request));
      r.headers.emplace_back("x-api-key", provider.key);
      return r;
    }
    case SearchProviderKind::You: {
      auto r = httpc::Request::json("POST", url, you_search_body(request));
      r.headers.emplace_back("X-API-Key", provider.key);
      return r;
    }
  }
  return {};
}

// A key that would end its header line early (and so add headers of its own) is refused.
bool fits_one_header_line(std::string_view key) {
  return key.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> first_of(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}
std::optional<std::string> first_of(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list.front();
}

template <class Entry, class Map>
std::vector<WebSearchResult> map_entries(const std::vector<Entry>& entries, std::size_t max_results, Map map) {
  std::vector<WebSearchResult> out;
  for (const Entry& entry : entries) {
    if (out.size() >= max_results) break;
    out.push_back(map(entry));
  }
  return out;
}

std::optional<std::vector<WebSearchResult>> map_answer(SearchProviderKind kind, std::string_view body, std::size_t limit) {
  switch (kind) {
    case SearchProviderKind::Brave: {
      auto read = rl::try_from_json<BraveResponse>(body);
      if (!read) return std::nullopt;
      if (!read->web) return std::vector<WebSearchResult>{};
      return map_entries(read->web->results, limit, [](const BraveResult& r) {
        WebSearchResult out;
        out.title = r.title;
        out.url = r.url;
        out.snippet = r.description;
        out.published_at = r.age;
        if (r.profile) out.source = r.profile->name;
        return out;
      });
    }
    case SearchProviderKind::Tavily: {
      auto read = rl::try_from_json<TavilyResponse>(body);
      if (!read) return std::nullopt;
      return map_entries(read->results, limit, [](const TavilyResult& r) {
        WebSearchResult out;
        out.title = r.title;
        out.url = r.url;
        out.snippet = r.content;
        out.score = r.score;
        if (r.favicon) out.metadata = boost::json::object{{"favicon", *r.favicon}};
        return out;
      });
    }
    case SearchProviderKind::Exa: {
      auto read = rl::try_from_json<ExaResponse>(body);
      if (!read) return std::nullopt;
      return map_entries(read->results, limit, [](const ExaResult& r) {
        WebSearchResult out;
        out.title = r.title;
        out.url = r.url;
        out.snippet = r.summary ? r.summary : r.text ? r.text : first_of(r.highlights);
        out.published_at = r.published_date;
        out.source = r.author;
        out.score = r.score;
        out.metadata = exa_result_metadata(r);
        return out;
      });
    }
    case SearchProviderKind::Kagi: {
      auto read = rl::try_from_json<KagiResponse>(body);
      if (!read) return std::nullopt;
      return parse_kagi_results(read->data.search, limit);
    }
    case SearchProviderKind::Parallel: {
      auto read = rl::try_from_json<ParallelResponse>(body);
      if (!read) return std::nullopt;
      return parse_parallel_results(read->results, limit);
    }
    case SearchProviderKind::You: {
      auto read = rl::try_from_json<YouResponse>(body);
      if (!read) return std::nullopt;
      return parse_you_results(read->results.web, limit);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string endpoint_url(SearchProviderKind kind) {
  std::string host(host_of(kind));
  while (host.ends_with('/')) host.pop_back();
  return host + std::string(path_of(kind));
}

std::string you_search_body(const SearchRequest& request) {
  return compact({{"query", request.query}, {"count", count_of(request)}});
}

std::string parallel_search_body(const SearchRequest& request) {
  return compact({{"search_queries", boost::json::array{boost::json::value(request.query)}}, {"mode", "basic"}});
}

WebSearchError map_http_client_error(const httpc::TransportError& error) {
  if (error.is_timeout) return WebSearchError{WebSearchError::Timeout{}};
  std::string message = error.message;
  for (const auto& cause : error.causes) message += ": " + cause;
  return WebSearchError{WebSearchError::Transport{std::move(message)}};
}

std::optional<boost::json::value> exa_result_metadata(const ExaResult& result) {
  boost::json::object out;
  if (result.highlights && !result.highlights->empty()) {
    boost::json::array list;
    for (const auto& h : *result.highlights) list.emplace_back(h);
    out["highlights"] = std::move(list);
  }
  if (result.favicon) out["favicon"] = *result.favicon;
  if (out.empty()) return std::nullopt;
  return boost::json::value(std::move(out));
}

std::vector<WebSearchResult> parse_you_results(const std::vector<YouResult>& entries, std::size_t max_results) {
  return map_entries(entries, max_results, [](const YouResult& r) {
    WebSearchResult out;
    out.title = r.title;
    out.url = r.url;
    out.snippet = r.snippets.empty() ? r.description : first_of(r.snippets);
    out.published_at = r.page_age;
    return out;
  });
}

std::vector<WebSearchResult> parse_kagi_results(const std::vector<KagiResult>& entries, std::size_t max_results) {
  return map_entries(entries, max_results, [](const KagiResult& r) {
    WebSearchResult out;
    out.title = r.title;
    out.url = r.url;
    out.snippet = r.snippet;
    out.published_at = r.time;
    return out;
  });
}

std::vector<WebSearchResult> parse_parallel_results(const std::vector<ParallelResult>& entries, std::size_t max_results) {
  return map_entries(entries, max_results, [](const ParallelResult& r) {
    WebSearchResult out;
    out.title = r.title;
    out.url = r.url;
    out.snippet = first_of(r.excerpts);
    out.published_at = r.publish_date;
    return out;
  });
}

rt::Task<std::expected<std::vector<WebSearchResult>, WebSearchError>> search_with_provider(
    const httpc::Client& client, const EnabledProviderConfig& provider, const SearchRequest& request) {
  if (!fits_one_header_line(provider.key))
    co_return std::unexpected(WebSearchError{WebSearchError::Transport{
        fmt::format("the {} API key holds a line break or NUL and cannot be sent in a header", core::to_text(provider.kind))}});
  auto sent = co_await client.send(request_for(provider, request));
  if (!sent) co_return std::unexpected(map_http_client_error(sent.error()));
  httpc::Response response = std::move(*sent);
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected(
        WebSearchError{WebSearchError::HttpStatus{provider.kind, static_cast<std::uint16_t>(response.status)}});
  auto body = co_await response.body.read_all(kMaxAnswerBytes);
  if (!body) co_return std::unexpected(WebSearchError{WebSearchError::MalformedResponse{provider.kind}});
  auto mapped = map_answer(provider.kind, *body, static_cast<std::size_t>(count_of(request)));
  if (!mapped) co_return std::unexpected(WebSearchError{WebSearchError::MalformedResponse{provider.kind}});
  co_return std::move(*mapped);
}

}  // namespace ow::daemon::web_search
