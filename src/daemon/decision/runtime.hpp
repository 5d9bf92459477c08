// The decision service's front: which configured backend is active (exactly one, never rotated),
// the runtime that reads the configuration and the web client once per call, and one call from
// admission to the decoded answers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/effective_config.hpp"
#include "config/integrations.hpp"
#include "core/goal/decision.hpp"
#include "daemon/decision/transport.hpp"
#include "daemon/web/http_client.hpp"
#include "httpc/client.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"

namespace ow::daemon::decision {

inline constexpr std::string_view kTypesafeDefaultModel = "jev-latest";
inline constexpr std::string_view kSystemOnePath = "/v1/systemone";

struct DecisionBackendSettings {
  std::string instance;
  std::string key;   // a secret
  std::string model;
  std::string endpoint;
  void override_endpoint(std::string endpoint_url) { endpoint = std::move(endpoint_url); }
};

struct ActiveDecisionBackend {
  struct Typesafe {
    DecisionBackendSettings settings;
  };
  struct SystemOne {
    DecisionBackendSettings settings;
  };
  struct NotConfigured {};
  struct Misconfigured {
    std::string message;
  };
  std::variant<Typesafe, SystemOne, NotConfigured, Misconfigured> v;
};

struct AdmittedDecisionBackend {
  std::variant<ActiveDecisionBackend::Typesafe, ActiveDecisionBackend::SystemOne> backend;
  std::shared_ptr<const httpc::Client> client;
  bool send_session_header = true;
};
struct NotConfiguredBackend {};

// The pinned endpoint of the typesafe service: its built-in host followed by /v1/systemone.
std::string typesafe_endpoint();

namespace typesafe {
DecisionBackendSettings backend_settings(const config::DecisionBackendConfig& backend);
}
namespace system_one {
std::expected<DecisionBackendSettings, std::string> endpoint_url(const config::DecisionBackendConfig& backend);
}

ActiveDecisionBackend resolve_active_backend(const config::Config& config,
                                             const std::optional<std::string>& typesafe_endpoint_override);
// False only when no backend is selected; a misconfigured one counts as configured.
bool decision_backend_configured(const config::Config& config);
DecisionFailure unconfigured_failure();

// The family constants of a call.
DecisionTransportContext transport_context(const AdmittedDecisionBackend& admitted);

using ConfigSource = std::function<std::shared_ptr<const config::EffectiveConfig>()>;
using SharedWebClient = std::shared_ptr<rt::Snapshot<httpc::Client>>;

// Cheap to copy; copies share the configuration source and the client slot, so a reload
// reaches every copy on its next call.
struct DecisionRuntime {
  std::optional<std::string> typesafe_endpoint_override;   // unset in every construction
  ConfigSource config_slot;
  SharedWebClient client_slot;

  static DecisionRuntime from_config_snapshot(std::shared_ptr<const config::EffectiveConfig> config,
                                              const web::TrustRoots& trust_store);

  std::expected<std::variant<AdmittedDecisionBackend, NotConfiguredBackend>, DecisionFailure> admit() const;
  // Takes copies of everything it needs, so the task may outlive the caller's values.
  rt::Task<std::expected<core::DecisionResponseV1, DecisionFailure>> evaluate(core::DecisionRequestV1 request,
                                                                             Budget budget,
                                                                             std::string conversation_id) const;
};

}  // namespace ow::daemon::decision
