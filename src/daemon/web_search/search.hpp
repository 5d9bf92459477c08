// The runtime behind web_search: which configured services may be tried, in which order for
// one call, the attempts one after another until one answers, and the record of services that
// failed earlier in the daemon's life (benched until a reload clears it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/effective_config.hpp"
#include "config/integrations.hpp"
#include "core/error/tool_error.hpp"
#include "core/tool/search_provider.hpp"
#include "httpc/client.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::web_search {

using core::SearchProviderKind;

inline constexpr std::uint64_t kDefaultMaxResults = 5;
inline constexpr std::uint64_t kMaxResults = 20;

// The kind's Debug text: "Brave", ..., "You".
std::string_view debug_name(SearchProviderKind kind);

// One service that may be tried; `key` is a secret and goes only to its own service.
struct EnabledProviderConfig {
  std::string key;
  SearchProviderKind kind = SearchProviderKind::Brave;
  friend bool operator==(const EnabledProviderConfig&, const EnabledProviderConfig&) = default;
};

struct SearchRequest {
  std::string query;             // trimmed, never empty
  std::uint64_t max_results = 5; // 1 to 20
};

// One result as the model reads it, written in this key order with absent values left out.
struct WebSearchResult {
  std::optional<std::string> title;
  std::string url;
  std::optional<std::string> snippet;
  std::optional<std::string> published_at;
  std::optional<std::string> source;
  std::optional<double> score;   // a non-finite score is written as null
  std::optional<boost::json::value> metadata;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};
OW_RL_DECLARE(WebSearchResult);

// The failure of one attempt.
struct WebSearchError {
  struct Transport {
    std::string message;
    friend bool operator==(const Transport&, const Transport&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct HttpStatus {
    SearchProviderKind provider = SearchProviderKind::Brave;
    std::uint16_t status = 0;
    friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
  };
  struct MalformedResponse {
    SearchProviderKind provider = SearchProviderKind::Brave;
    friend bool operator==(const MalformedResponse&, const MalformedResponse&) = default;
  };
  std::variant<Transport, Timeout, HttpStatus, MalformedResponse> value;

  // `HttpStatus { provider: Brave, status: 429 }`, `Timeout`, `Transport { message: "..." }`.
  std::string debug() const;
  friend bool operator==(const WebSearchError&, const WebSearchError&) = default;
};

// The services benched this daemon session; a kind is benched or not, nothing more.
class WebSearchProviderHealth {
 public:
  std::set<SearchProviderKind> benched_kinds() const;
  void bench(SearchProviderKind kind);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<SearchProviderKind> benched_;
};

using TrustRoots = std::shared_ptr<const std::vector<std::string>>;
using ConfigSource = std::function<std::shared_ptr<const config::EffectiveConfig>()>;
using SharedWebClient = std::shared_ptr<rt::Snapshot<httpc::Client>>;
using RoundRobinCursor = std::shared_ptr<std::atomic<std::size_t>>;

// Cheap to copy; copies share the configuration source, the client slot, the cursor and the
// health set, so that a reload reaches every copy.
struct WebSearchRuntime {
  ConfigSource config_slot;
  SharedWebClient client_slot;
  RoundRobinCursor round_robin_cursor;
  std::shared_ptr<WebSearchProviderHealth> health;

  // A runtime of its own: the snapshot, the default shared client over `trust_store`, the
  // cursor at 0 and nothing benched.
  static WebSearchRuntime from_config_snapshot(std::shared_ptr<const config::EffectiveConfig> config,
                                               const TrustRoots& trust_store);
};

// The block's services that may be tried, in the fixed order: enabled, with a key that is not
// blank. An absent block gives none.
std::vector<EnabledProviderConfig> enabled_provider_configs(const std::optional<config::SearchIntegrationConfig>& search);
bool has_enabled_providers(const config::Config& config);

// The services not benched, rotated to this call's start (the cursor's value for round robin,
// a uniform draw for random); empty when all are benched, and then the cursor stays.
std::vector<EnabledProviderConfig> select_candidates(const std::vector<EnabledProviderConfig>& enabled,
                                                     config::SearchStrategy strategy, std::atomic<std::size_t>& cursor,
                                                     const WebSearchProviderHealth& health);

core::ToolError map_web_search_error(const WebSearchError& error);

struct SearchSuccess {
  SearchProviderKind kind = SearchProviderKind::Brave;
  std::vector<WebSearchResult> results;
};

// Tries the candidates in order until one answers; every failure benches its service.
rt::Task<std::expected<SearchSuccess, core::ToolError>> attempt_candidates(std::vector<EnabledProviderConfig> candidates,
                                                                          std::shared_ptr<const httpc::Client> client,
                                                                          SearchRequest request,
                                                                          std::shared_ptr<WebSearchProviderHealth> health);

// The answer text: a JSON array indented by two spaces, "[]" when empty.
std::string results_json(const std::vector<WebSearchResult>& results);

}  // namespace ow::daemon::web_search
