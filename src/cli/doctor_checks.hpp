// The doctor's check run: the session daemon's start-up load steps, repeated in this process
// against a throw-away session in a temporary directory, each step's outcome one Check. The
// steps call the daemon's own functions, so a verdict here is the one start-up would reach.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/doctor.hpp"
#include "config/effective_config.hpp"
#include "config/error.hpp"
#include "rt/task.hpp"

namespace ow::cli {

// The crash-reporting service as the readiness check sees it: both endpoint addresses parse,
// and the telemetry state file resolves (created when missing) and validates. Each answer is
// the service's error text, or none.
class CrashReadiness {
 public:
  virtual ~CrashReadiness() = default;
  virtual std::optional<std::string> tui_dsn_error() const = 0;
  virtual std::optional<std::string> daemon_dsn_error() const = 0;
  struct StateProblem {
    bool resolving = true;   // false: the file resolved but did not validate
    std::string text;
  };
  virtual std::optional<StateProblem> ensure_and_validate_state() = 0;
};

// What the checks need of the process around them; tests give their own.
struct DoctorEnvironment {
  // None: this build has no crash-reporting service, and an enabled policy is reported unprobed.
  std::shared_ptr<CrashReadiness> crash;
};
DoctorEnvironment production_doctor_environment();

// The first checks, a failure included, then the run's end when an END step failed.
rt::Task<std::vector<Check>> run_doctor_checks(DoctorInputs inputs, DoctorEnvironment environment);

// The configuration load as the daemon's dynamic-aware load reports it.
struct DynamicLoadOutcome {
  std::expected<config::EffectiveConfig, config::Error> loaded;
  std::optional<config::EffectiveConfig> static_fallback;   // on an error, when the static layers loaded
  bool error_unrecoverable = false;     // the static configuration cannot stand in for the error
  std::set<std::string> dynamic_providers;   // the providers the loader resolved as dynamic
  bool served_from_stale_cache = false;
  std::vector<std::string> discovery_warning_lines;
};
struct DoctorEffective {
  config::EffectiveConfig config;
  std::vector<Check> dynamic_models;
};
// The configuration error (which ends the run), or the configuration the run goes on with and
// its "dynamic models" checks.
std::expected<DoctorEffective, config::Error> doctor_effective_from_dynamic_outcome(DynamicLoadOutcome outcome);

// The group routes the routing catalog published and its warnings about routes dropped or withheld.
struct RoutingPublication {
  std::size_t published_routes = 0;
  std::vector<std::string> warnings;
};
RoutingPublication routing_publication(const config::EffectiveConfig& config);
Check model_group_check(const RoutingPublication& publication);

Check check_crash_reporting_readiness(const config::EffectiveConfig& config, CrashReadiness* crash);
Check check_disabled_tools_reserved(const config::EffectiveConfig& config);
// Where the MCP step starts its servers and which launch approvals it honours.
struct McpCheckPlace {
  std::filesystem::path project_root;
  std::filesystem::path session_dir;   // stdio servers log to `__mcp_{server}.log` there
  std::optional<std::filesystem::path> approvals_config_dir;   // none: no project-defined server runs
};
// Each configured server connected once, in name order, its status read, then shut down: a
// server never fails the run, and a project-defined command the approvals do not allow is not started.
rt::Task<std::vector<Check>> check_mcp_servers(std::map<std::string, config::McpServerConfig> servers, McpCheckPlace place);
// The project's plugin packages as a daemon would judge them, offline.
std::vector<Check> check_plugins(const config::EffectiveConfig& config, const DoctorInputs& inputs,
                                 const std::filesystem::path& project_root);

}  // namespace ow::cli
