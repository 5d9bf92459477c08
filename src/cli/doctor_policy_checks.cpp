// The doctor's checks that read only the configuration: dynamic models, model groups, crash
// reporting and disabled tools.
#include <string>

#include "cli/doctor_checks.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/serve/state_assembly.hpp"

namespace ow::cli {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

bool has_dynamic_provider(const config::EffectiveConfig& config) {
  for (const config::ProviderConfig& provider : config.config.providers)
    if (provider.dynamic) return true;
  return false;
}

}  // namespace

std::expected<DoctorEffective, config::Error> doctor_effective_from_dynamic_outcome(DynamicLoadOutcome outcome) {
  constexpr std::string_view kName = "dynamic models";
  std::vector<Check> checks;
  if (!outcome.loaded) {
    const bool dynamic = outcome.static_fallback && has_dynamic_provider(*outcome.static_fallback);
    if (!dynamic || outcome.error_unrecoverable) return std::unexpected(std::move(outcome.loaded.error()));
    checks.push_back(
        Check::warn(kName, "dynamic catalog resolution failed, using static config: " + outcome.loaded.error().display()));
    for (std::string& line : outcome.discovery_warning_lines) checks.push_back(Check::warn(kName, std::move(line)));
    return DoctorEffective{std::move(*outcome.static_fallback), std::move(checks)};
  }
  config::EffectiveConfig& config = *outcome.loaded;
  if (!has_dynamic_provider(config)) {
    checks.push_back(Check::pass(kName, "no dynamic providers configured"));
    return DoctorEffective{std::move(config), std::move(checks)};
  }
  std::size_t n = 0;
  for (const auto& [name, model] : config.config.models)
    if (outcome.dynamic_providers.contains(model.provider)) ++n;
  if (outcome.served_from_stale_cache) {
    checks.push_back(Check::warn(kName, std::to_string(n) + " dynamic model(s) resolved from stale cache (live fetch failed)"));
  } else if (n == 0) {
    checks.push_back(Check::warn(kName, "dynamic provider(s) configured but no models discovered"));
  } else {
    checks.push_back(Check::pass(kName, std::to_string(n) + " dynamic model(s) resolved"));
  }
  for (std::string& line : outcome.discovery_warning_lines) checks.push_back(Check::warn(kName, std::move(line)));
  return DoctorEffective{std::move(config), std::move(checks)};
}

RoutingPublication routing_publication(const config::EffectiveConfig& config) {
  RoutingPublication out;
  out.published_routes = config.model_group_routes.size();
  // The loader's warnings about the groups it skipped selectors of or withheld.
  for (const config::ConfigDiagnostic& d : config.diagnostics) {
    if (!d.is_error() && (d.path == "modelgroups" || d.path.starts_with("modelgroups."))) out.warnings.push_back(d.message);
  }
  return out;
}

Check model_group_check(const RoutingPublication& publication) {
  if (!publication.warnings.empty()) return Check::warn("model groups", joined(publication.warnings, "; "));
  return Check::pass("model groups", std::to_string(publication.published_routes) + " published route(s)");
}

Check check_crash_reporting_readiness(const config::EffectiveConfig& config, CrashReadiness* crash) {
  constexpr std::string_view kName = "crash reporting";
  if (crash) {
    if (auto error = crash->tui_dsn_error()) return Check::fail(kName, "TUI crash reporting DSN is malformed: " + *error);
    if (auto error = crash->daemon_dsn_error()) return Check::fail(kName, "daemon crash reporting DSN is malformed: " + *error);
  }
  if (!config.config.automatic_crash_reporting)
    return Check::pass(kName, "automatic crash reporting disabled by policy; readiness not probed");
  if (!crash) return Check::pass(kName, "automatic crash reporting enabled; telemetry state not checked by this build");
  if (auto problem = crash->ensure_and_validate_state()) {
    if (problem->resolving)
      return Check::fail(kName, "could not resolve telemetry state at the expected path (" + problem->text +
                                    "); check ownership/permissions or recreate via the supported flow");
    return Check::fail(kName, "telemetry state file is invalid (" + problem->text +
                                  "); check ownership/permissions or recreate via the supported flow");
  }
  return Check::pass(kName, "automatic crash reporting enabled; telemetry state valid");
}

Check check_disabled_tools_reserved(const config::EffectiveConfig& config) {
  constexpr std::string_view kName = "disabled tools";
  const auto& daemon = config.config.daemon;
  if (!daemon || daemon->disabled_tools.empty()) return Check::pass(kName, "no disabled tools configured");
  const std::vector<std::string> reserved = daemon::serve::reserved_disabled_tools(daemon->disabled_tools);
  if (!reserved.empty()) return Check::warn(kName, "reserved tool(s) in disabled_tools will be ignored: " + joined(reserved, ", "));
  return Check::pass(kName, std::to_string(daemon->disabled_tools.size()) + " tool(s) disabled, none reserved");
}

}  // namespace ow::cli
