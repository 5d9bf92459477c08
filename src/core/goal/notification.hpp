// One entry of a session's notification queue: a short message from work beside the
// conversation (jobs, shell services, sub-agents, hooks, plugins), kept until the model can be
// told. Unknown kinds and streams degrade to catch-alls and lose their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/record/decl.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/state/subagent_result_kind.hpp"

namespace ow::core {

struct SubagentOutcome {
  SubagentResultKind kind = SubagentResultKind::success;
  std::optional<std::string> message;
  friend bool operator==(const SubagentOutcome&, const SubagentOutcome&) = default;
};
OW_RL_DECLARE(SubagentOutcome);

// "stdout", "stderr"; any other text reads as Unknown.
enum class ServiceOutputStream { Stdout, Stderr, Unknown };
OW_RL_DECLARE(ServiceOutputStream);

struct NotificationType {
  struct JobComplete {
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const JobComplete&, const JobComplete&) = default;
  };
  struct HookResult {
    friend bool operator==(const HookResult&, const HookResult&) = default;
  };
  struct SubagentComplete {
    std::string handle;
    SubagentOutcome outcome;
    friend bool operator==(const SubagentComplete&, const SubagentComplete&) = default;
  };
  struct ExtensionMessage {
    std::string extension_name;
    friend bool operator==(const ExtensionMessage&, const ExtensionMessage&) = default;
  };
  struct ServiceRestart {
    std::string service_name;
    std::uint8_t attempt;
    std::uint8_t max;
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const ServiceRestart&, const ServiceRestart&) = default;
  };
  struct ServiceFailed {
    std::string service_name;
    std::optional<std::int32_t> exit_code;
    friend bool operator==(const ServiceFailed&, const ServiceFailed&) = default;
  };
  struct ServiceHealthCheckPassed {
    std::string service_name;
    friend bool operator==(const ServiceHealthCheckPassed&, const ServiceHealthCheckPassed&) = default;
  };
  struct ServiceOutput {
    std::string service_name;
    ServiceOutputStream stream;
    std::string line;
    bool truncated;
    friend bool operator==(const ServiceOutput&, const ServiceOutput&) = default;
  };
  struct ServiceOutputSuppressed {
    std::string service_name;
    std::uint32_t count;
    friend bool operator==(const ServiceOutputSuppressed&, const ServiceOutputSuppressed&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<JobComplete, HookResult, SubagentComplete, ExtensionMessage, ServiceRestart, ServiceFailed,
               ServiceHealthCheckPassed, ServiceOutput, ServiceOutputSuppressed, Unknown>
      v;
  friend bool operator==(const NotificationType&, const NotificationType&) = default;
};
OW_RL_DECLARE(NotificationType);

struct Notification {
  NotificationId id;
  NotificationType notification_type;
  std::string source;
  std::string summary;
  std::optional<rl::RawJson> detail;   // one JSON value, written as it stands
  rl::Timestamp timestamp;
  friend bool operator==(const Notification&, const Notification&) = default;
};
OW_RL_DECLARE(Notification);

}  // namespace ow::core
