// Field tables of web_search's results and of the six services' answers. An absent list, an
// absent object or an absent "url" reads as empty; null counts as absent only for the optional
// fields, and anywhere else (and any wrong type) fails the read.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/web_search/providers.hpp"
#include "daemon/web_search/search.hpp"

namespace ow::daemon::web_search {

OW_RL_DEFINE(WebSearchResult,
  record<WebSearchResult>("WebSearchResult",
    field<&WebSearchResult::title>("title"),
    field<&WebSearchResult::url>("url"),
    field<&WebSearchResult::snippet>("snippet"),
    field<&WebSearchResult::published_at>("published_at"),
    field<&WebSearchResult::source>("source"),
    field<&WebSearchResult::score>("score"),
    field<&WebSearchResult::metadata>("metadata")))

OW_RL_DEFINE(BraveProfile, record<BraveProfile>("BraveProfile", field<&BraveProfile::name>("name")))
OW_RL_DEFINE(BraveResult,
  record<BraveResult>("BraveResult",
    field<&BraveResult::title>("title"),
    field<&BraveResult::url>("url", default_on_read),
    field<&BraveResult::description>("description"),
    field<&BraveResult::age>("age"),
    field<&BraveResult::profile>("profile")))
OW_RL_DEFINE(BraveWeb, record<BraveWeb>("BraveWeb", field<&BraveWeb::results>("results", default_on_read)))
OW_RL_DEFINE(BraveResponse, record<BraveResponse>("BraveResponse", field<&BraveResponse::web>("web")))

OW_RL_DEFINE(TavilyResult,
  record<TavilyResult>("TavilyResult",
    field<&TavilyResult::title>("title"),
    field<&TavilyResult::url>("url", default_on_read),
    field<&TavilyResult::content>("content"),
    field<&TavilyResult::score>("score"),
    field<&TavilyResult::favicon>("favicon")))
OW_RL_DEFINE(TavilyResponse,
  record<TavilyResponse>("TavilyResponse", field<&TavilyResponse::results>("results", default_on_read)))

OW_RL_DEFINE(ExaResult,
  record<ExaResult>("ExaResult",
    field<&ExaResult::title>("title"),
    field<&ExaResult::url>("url", default_on_read),
    field<&ExaResult::published_date>("publishedDate"),
    field<&ExaResult::author>("author"),
    field<&ExaResult::text>("text"),
    field<&ExaResult::highlights>("highlights"),
    field<&ExaResult::summary>("summary"),
    field<&ExaResult::favicon>("favicon"),
    field<&ExaResult::score>("score")))
OW_RL_DEFINE(ExaResponse, record<ExaResponse>("ExaResponse", field<&ExaResponse::results>("results", default_on_read)))

OW_RL_DEFINE(KagiResult,
  record<KagiResult>("KagiResult",
    field<&KagiResult::title>("title"),
    field<&KagiResult::url>("url", default_on_read),
    field<&KagiResult::snippet>("snippet"),
    field<&KagiResult::time>("time")))
OW_RL_DEFINE(KagiData, record<KagiData>("KagiData", field<&KagiData::search>("search", default_on_read)))
OW_RL_DEFINE(KagiResponse, record<KagiResponse>("KagiResponse", field<&KagiResponse::data>("data", default_on_read)))

OW_RL_DEFINE(ParallelResult,
  record<ParallelResult>("ParallelResult",
    field<&ParallelResult::url>("url", default_on_read),
    field<&ParallelResult::title>("title"),
    field<&ParallelResult::publish_date>("publish_date"),
    field<&ParallelResult::excerpts>("excerpts", default_on_read)))
OW_RL_DEFINE(ParallelResponse,
  record<ParallelResponse>("ParallelResponse", field<&ParallelResponse::results>("results", default_on_read)))

OW_RL_DEFINE(YouResult,
  record<YouResult>("YouResult",
    field<&YouResult::url>("url", default_on_read),
    field<&YouResult::title>("title"),
    field<&YouResult::description>("description"),
    field<&YouResult::snippets>("snippets", default_on_read),
    field<&YouResult::page_age>("page_age")))
OW_RL_DEFINE(YouResults, record<YouResults>("YouResults", field<&YouResults::web>("web", default_on_read)))
OW_RL_DEFINE(YouResponse, record<YouResponse>("YouResponse", field<&YouResponse::results>("results", default_on_read)))

}  // namespace ow::daemon::web_search
