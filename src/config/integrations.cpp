#include "config/integrations.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/global_blocks.hpp"
#include "core/catalog/redirect_url.hpp"
#include "core/options/text_quote.hpp"

namespace ow::config {

namespace {

using core::debug_quote;

constexpr std::string_view kBaseUrlHint = "set `base_url` to the origin before `/v1`; the endpoint appends `/v1/systemone`";

bool blank(const std::optional<std::string>& s) { return !s || base::trim_unicode_whitespace(*s).empty(); }

std::unexpected<std::string> base_url_reason(std::string_view reason) {
  return std::unexpected(std::string(reason) + " — " + std::string(kBaseUrlHint));
}

struct BackendCheck {
  std::vector<ConfigDiagnostic>& out;
  bool active;
  // Errors on the active backend; warnings with the suffix on the others.
  void activation(std::string path, const std::string& message, std::string_view suffix) const {
    if (active) out.push_back(ConfigDiagnostic::make(std::move(path), message));
    else out.push_back(ConfigDiagnostic::warning(std::move(path), message + "; " + std::string(suffix)));
  }
};

void check_backend(const std::string& name, const DecisionBackendConfig& b, bool active, std::vector<ConfigDiagnostic>& out) {
  const std::string p = "integrations.decisions.backends." + name;
  auto error = [&](std::string path, std::string message) { out.push_back(ConfigDiagnostic::make(std::move(path), std::move(message))); };
  if (b.unknown_keys.contains("enabled"))
    error(p + ".enabled", fmt::format("decision backend {} has no `enabled` key; backends under integrations.decisions.backends "
                                      "are always eligible and the single `active` key on integrations.decisions selects the "
                                      "one that serves decision_agent",
                                      debug_quote(name)));
  if (b.unknown_keys.contains("active"))
    error(p + ".active", fmt::format("decision backend {} has no `active` key; set `active` on integrations.decisions, not "
                                     "inside a backend entry",
                                     debug_quote(name)));
  for (const auto& [key, value] : b.unknown_keys) {
    if (key == "enabled" || key == "active") continue;
    error(p + "." + key, fmt::format("unknown key {} in decision backend {}; expected `type`, `key`, `model`, or `base_url`",
                                     debug_quote(key), debug_quote(name)));
  }
  const BackendCheck check{out, active};
  if (b.type == "typesafe") {
    if (b.base_url)
      error(p + ".base_url", fmt::format("decision backend {} has a `base_url`, but `typesafe` backends use a pinned endpoint; "
                                         "`base_url` only applies to `systemone` backends",
                                         debug_quote(name)));
    if (blank(b.key))
      check.activation(p + ".key",
                       fmt::format("decision backend {} has an empty `key`; set it to an environment reference such as "
                                   "${{TYPESAFE_API_KEY}}",
                                   debug_quote(name)),
                       "it cannot be activated until the key is set");
  } else if (b.type == "systemone") {
    if (blank(b.key))
      check.activation(p + ".key",
                       fmt::format("decision backend {} has an empty `key`; set it to an environment reference such as "
                                   "${{NEURALWATT_API_KEY}}",
                                   debug_quote(name)),
                       "it cannot be activated until the key is set");
    if (blank(b.model))
      check.activation(p + ".model",
                       fmt::format("decision backend {} has an empty `model`; the `systemone` family has no default model, "
                                   "so set `model` to the host's model name (for example `clef-flash`)",
                                   debug_quote(name)),
                       "it cannot be activated until the model is set");
    if (!blank(b.base_url)) {
      if (auto r = validate_systemone_base_url(*b.base_url); !r)
        check.activation(p + ".base_url",
                         fmt::format("decision backend {} has an invalid `base_url`: {}", debug_quote(name), r.error()),
                         "it cannot be activated until the base URL is fixed");
    } else {
      check.activation(p + ".base_url",
                       fmt::format("decision backend {} has no `base_url`; the `systemone` family requires it — set "
                                   "`base_url` to the host origin before `/v1` (the endpoint appends `/v1/systemone`), for "
                                   "example `https://systemone.example.com`",
                                   debug_quote(name)),
                       "it cannot be activated until the base URL is set");
    }
  } else if (b.type == "openai" || b.type == "liquid" || b.type == "cloudflare" || b.type == "openrouter" ||
             b.type == "jev_compat") {
    error(p + ".type", fmt::format("decision backend type {} was evaluated but is not implemented; v1 supports `typesafe` and "
                                   "`systemone`. See the wire-protocol mapping notes in "
                                   "rs/ostrawind-daemon/src/decision/AGENTS.md",
                                   debug_quote(b.type)));
  } else {
    error(p + ".type",
          fmt::format("unknown decision backend type {}; expected `typesafe` or `systemone`", debug_quote(b.type)));
  }
}

void check_decisions(const DecisionIntegrationConfig& d, std::vector<ConfigDiagnostic>& out) {
  for (const auto& [key, value] : d.unknown_keys)
    out.push_back(ConfigDiagnostic::make(
        "integrations.decisions." + key,
        fmt::format("unknown key {} under integrations.decisions; expected `active` or `backends`", debug_quote(key))));
  const std::string active(d.active ? base::trim_unicode_whitespace(*d.active) : std::string_view{});
  const std::string not_configured =
      fmt::format("active decision backend {} is not configured under integrations.decisions.backends", debug_quote(active));
  if (d.backends.empty()) {
    if (!active.empty()) out.push_back(ConfigDiagnostic::make("integrations.decisions.active", not_configured));
    return;
  }
  if (active.empty()) {
    out.push_back(ConfigDiagnostic::make(
        "integrations.decisions.active",
        "decision backends are configured but integrations.decisions.active does not name one; exactly one backend must "
        "be active (there is no rotation or failover between decision backends)"));
    return;
  }
  if (!d.backends.contains(active)) out.push_back(ConfigDiagnostic::make("integrations.decisions.active", not_configured));
  for (const auto& [name, backend] : d.backends) check_backend(name, backend, name == active, out);
}

}  // namespace

bool SearchProvidersConfig::is_empty() const { return *this == SearchProvidersConfig{}; }

std::expected<void, std::string> validate_systemone_base_url(std::string_view base_url) {
  const std::string_view text = base::trim_unicode_whitespace(base_url);
  auto url = core::parse_url(text);
  if (!url) return base_url_reason("it must be a valid URL");
  if (url->scheme != "http" && url->scheme != "https") return base_url_reason("it must use http:// or https://");
  if (url->host.empty()) return base_url_reason("it must include a host");
  if (url_has_credentials(text)) return base_url_reason("it must not embed credentials");
  if (url->query) return base_url_reason("it must not include a query string");
  if (url->fragment) return base_url_reason("it must not include a fragment");
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if ((slash == std::string_view::npos ? path : path.substr(slash + 1)) == "v1")
    return base_url_reason(
        "its path must not already end in a `/v1` segment (the endpoint appends `/v1/systemone`, so that would double "
        "the segment)");
  return {};
}

void validate_integrations_config(const IntegrationsConfig& c, std::vector<ConfigDiagnostic>& out) {
  if (c.search) {
    const SearchProvidersConfig& p = c.search->providers;
    for (const auto& [name, entry] : std::array{std::pair{"brave", &p.brave}, std::pair{"tavily", &p.tavily},
                                                std::pair{"exa", &p.exa}, std::pair{"kagi", &p.kagi},
                                                std::pair{"parallel", &p.parallel}, std::pair{"you", &p.you}})
      if (*entry && (*entry)->enabled && blank((*entry)->key))
        out.push_back(ConfigDiagnostic::make(std::string("integrations.search.providers.") + name + ".key",
                                             "enabled search provider must configure an API key"));
  }
  if (c.decisions) check_decisions(*c.decisions, out);
}

}  // namespace ow::config
