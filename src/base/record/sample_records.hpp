// Small records used by the record layer's own tests: one of each declaration shape.
// Their field tables are in sample_records_test.cpp (compiled into the test binary only).
#pragma once

#include <filesystem>
#include <map>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::rl::sample {

struct ThinkingRunDuration {
  std::uint32_t first_block_index = 0;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ThinkingRunDuration&, const ThinkingRunDuration&) = default;
};
OW_RL_DECLARE(ThinkingRunDuration);

enum class UserKind { human, harness };
OW_RL_DECLARE(UserKind);

enum class TurnOutcome { completed, cancelled, errored };
OW_RL_DECLARE(Open<TurnOutcome>);

// One member per presence policy.
struct Policies {
  std::string id;
  std::optional<std::string> note;                // left out when absent
  std::optional<std::int32_t> exit_code;          // written as null when absent
  bool non_interactive = false;                   // written only when true
  std::uint32_t max_denials = 3;                  // defaulted on read
  std::vector<std::string> surfaces;              // left out when empty
  std::optional<boost::json::value> metadata;     // left out when absent or JSON null
  UserKind kind = UserKind::human;                // left out when "human"
  Timestamp emitted_at;                           // defaulted on read (the epoch)
  Open<TurnOutcome> outcome = TurnOutcome::completed;
  friend bool operator==(const Policies&, const Policies&) = default;
};
OW_RL_DECLARE(Policies);

// Internally tagged, with a unit variant, a read alias and a catch-all.
struct Event {
  struct ReloadQueued {
    friend bool operator==(const ReloadQueued&, const ReloadQueued&) = default;
  };
  struct PluginRegistered {
    std::string name;
    std::uint16_t port = 0;
    friend bool operator==(const PluginRegistered&, const PluginRegistered&) = default;
  };
  struct Notification {
    std::vector<std::string> notifications;
    Timestamp emitted_at;
    friend bool operator==(const Notification&, const Notification&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<ReloadQueued, PluginRegistered, Notification, Unknown> v;
  friend bool operator==(const Event&, const Event&) = default;
};
OW_RL_DECLARE(Event);

// A closed record with field aliases, also readable in array form.
struct Decision {
  std::string explanation;
  std::optional<std::string> user_permissiveness_level;
  std::uint32_t priority = 0;   // defaulted, so it may be left off the array form
  friend bool operator==(const Decision&, const Decision&) = default;
};
OW_RL_DECLARE(Decision);

// Optionals in the array form: `reason` has no declared default, so the array must give it
// (as null); `detail` and `code` have one, so trailing elements may be left off for them.
struct HookBlock {
  std::string hook_name;
  std::int32_t exit_code = 0;
  std::optional<std::string> reason;
  std::optional<std::string> detail;     // left out when absent
  std::optional<std::int32_t> code;      // written as null when absent
  friend bool operator==(const HookBlock&, const HookBlock&) = default;
};
OW_RL_DECLARE(HookBlock);

// Tagged by `kind`, closed: variants with no fields refuse members.
struct Monitor {
  struct Standard {
    friend bool operator==(const Standard&, const Standard&) = default;
  };
  struct Classifier {
    std::vector<std::string> classifier_rules;
    friend bool operator==(const Classifier&, const Classifier&) = default;
  };
  std::variant<Standard, Classifier> v;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};
OW_RL_DECLARE(Monitor);

// Externally tagged.
struct ToolError {
  struct FileNotFound {
    friend bool operator==(const FileNotFound&, const FileNotFound&) = default;
  };
  struct Unavailable {
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<FileNotFound, Unavailable, ThinkingRunDuration> v;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};
OW_RL_DECLARE(ToolError);

// Externally tagged with documented kinds, with and without fields.
struct HostError {
  struct Denied {
    friend bool operator==(const Denied&, const Denied&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct NetworkError {
    std::string message;
    friend bool operator==(const NetworkError&, const NetworkError&) = default;
  };
  struct HttpStatus {
    std::uint16_t status = 0;
    friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
  };
  std::variant<Denied, Timeout, NetworkError, HttpStatus> v;
  friend bool operator==(const HostError&, const HostError&) = default;
};
OW_RL_DECLARE(HostError);

// Untagged: a known level or any other text.
enum class RiskLevel { low, medium, high };
OW_RL_DECLARE(RiskLevel);
struct RiskTolerant {
  std::variant<RiskLevel, std::string> v;
  friend bool operator==(const RiskTolerant&, const RiskTolerant&) = default;
};
OW_RL_DECLARE(RiskTolerant);

// A union nested in another union's variant: there its tag may be the variant index.
struct FailureReason {
  struct Provider {
    std::string message;
    friend bool operator==(const Provider&, const Provider&) = default;
  };
  struct Timeout {
    std::uint64_t after_ms = 0;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Canceled {
    friend bool operator==(const Canceled&, const Canceled&) = default;
  };
  std::variant<Provider, Timeout, Canceled> v;
  friend bool operator==(const FailureReason&, const FailureReason&) = default;
};
OW_RL_DECLARE(FailureReason);

struct Big {
  std::string text;
  std::vector<std::uint64_t> numbers;
  friend bool operator==(const Big&, const Big&) = default;
};
OW_RL_DECLARE(Big);

struct DaemonEvent {
  struct TurnFailed {
    std::string session;
    FailureReason reason;
    friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
  };
  std::variant<TurnFailed, Box<Big>> v;
  friend bool operator==(const DaemonEvent&, const DaemonEvent&) = default;
};
OW_RL_DECLARE(DaemonEvent);

// Internally tagged kinds holding separately declared types: a record, and a union with a tag
// of its own that stands beside the outer one.
struct Wrapped {
  std::variant<Monitor, ThinkingRunDuration> v;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};
OW_RL_DECLARE(Wrapped);

// A record with a union flattened into it.
struct MonitorRequest {
  Monitor monitor;
  std::string operation_context;
  friend bool operator==(const MonitorRequest&, const MonitorRequest&) = default;
};
OW_RL_DECLARE(MonitorRequest);

// The special member types.
struct Everything {
  Bytes data;
  Timestamp at;
  Timestamp ts;   // written with "+00:00"
  RawJson event;
  ordered_map<std::string, std::uint32_t> providers;
  std::map<std::string, double> weights;
  std::filesystem::path project_path;
  boost::json::value input;
  float threshold = 0;
  std::int64_t retry = 0;
  std::uint8_t version = 0;
  std::uint64_t count = 0;   // documented as usize
  std::optional<Box<Big>> big;
  friend bool operator==(const Everything&, const Everything&) = default;
};
OW_RL_DECLARE(Everything);

}  // namespace ow::rl::sample
